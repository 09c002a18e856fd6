#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace vantor::platform {
namespace {

// What the cleanups of one test saw, each with the slot's value at the time it ran.
struct Seen {
  std::vector<int> ids;
  std::vector<void*> slot_then;
};

struct Record {
  Seen* seen;
  int id;
};

ThreadSlot* g_slot = nullptr;

void note(void* p) {
  auto* r = static_cast<Record*>(p);
  r->seen->ids.push_back(r->id);
  r->seen->slot_then.push_back(g_slot->get());
}

ThreadSlot& slot() {
  static ThreadSlot s(note);
  g_slot = &s;
  return s;
}

TEST(ThreadSlot, KeepsEachThreadsValueAndCleansItUpAsTheThreadEnds) {
  ThreadSlot& s = slot();
  Seen a_seen, b_seen;
  Record a{&a_seen, 1}, b{&b_seen, 2};
  auto run = [&s](Record* r, void** got) {
    EXPECT_EQ(s.get(), nullptr) << "a new thread starts without a value";
    ASSERT_TRUE(s.set(r));
    *got = s.get();
    EXPECT_TRUE(r->seen->ids.empty()) << "cleaned up before the thread ended";
  };
  void* a_got = nullptr;
  void* b_got = nullptr;
  std::thread ta(run, &a, &a_got);
  std::thread tb(run, &b, &b_got);
  ta.join();
  tb.join();
  EXPECT_EQ(a_got, &a);
  EXPECT_EQ(b_got, &b);
  EXPECT_EQ(a_seen.ids, std::vector<int>{1});
  EXPECT_EQ(b_seen.ids, std::vector<int>{2});
  // The cleanup found the slot empty: a use of it after the cleanup makes a new value
  // instead of reaching the one being freed.
  EXPECT_EQ(a_seen.slot_then, std::vector<void*>{nullptr});
  EXPECT_EQ(b_seen.slot_then, std::vector<void*>{nullptr});
}

TEST(ThreadSlot, RunsNoCleanupForAThreadWithoutAValue) {
  ThreadSlot& s = slot();
  Seen seen;
  Record r{&seen, 3};
  std::thread untouched([] {});
  std::thread cleared([&] {
    ASSERT_TRUE(s.set(&r));
    ASSERT_TRUE(s.set(nullptr));
  });
  untouched.join();
  cleared.join();
  EXPECT_TRUE(seen.ids.empty());
}

// Counts the values made and deleted, so that a test sees each thread's value come and go.
struct Counted {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> deleted{0};
  Counted() { ++made; }
  ~Counted() { ++deleted; }
  int uses = 0;
};

TEST(PerThread, MakesOneValueForEachThreadAndDeletesItAsTheThreadEnds) {
  Counted::made = 0;
  Counted::deleted = 0;
  auto run = [] {
    EXPECT_EQ(PerThread<Counted>::mine_if_made(), nullptr) << "made before its first use";
    ++PerThread<Counted>::mine().uses;
    ++PerThread<Counted>::mine().uses;
    EXPECT_EQ(PerThread<Counted>::mine_if_made(), &PerThread<Counted>::mine());
    EXPECT_EQ(PerThread<Counted>::mine().uses, 2) << "a second value on one thread";
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_EQ(Counted::made, 2);
  EXPECT_EQ(Counted::deleted, 2);
}

}  // namespace
}  // namespace vantor::platform
