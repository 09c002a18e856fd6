#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platform.h"

namespace vantor::platform {
namespace {

struct Record {
  std::vector<int>* order;
  int id;
};

void note(void* p) {
  auto* r = static_cast<Record*>(p);
  r->order->push_back(r->id);
}

TEST(AtThreadExit, RunsEachCleanupOnceAsTheThreadEndsLatestFirst) {
  std::vector<int> order;
  Record first{&order, 1};
  Record second{&order, 2};
  std::thread t([&] {
    at_thread_exit(note, &first);
    at_thread_exit(note, &second);
    EXPECT_TRUE(order.empty()) << "ran before the thread ended";
  });
  t.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(AtThreadExit, KeepsEachThreadsCleanupsApart) {
  std::vector<int> a_order;
  std::vector<int> b_order;
  Record a{&a_order, 1};
  Record b{&b_order, 2};
  std::thread ta([&] { at_thread_exit(note, &a); });
  std::thread tb([&] { at_thread_exit(note, &b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a_order, std::vector<int>{1});
  EXPECT_EQ(b_order, std::vector<int>{2});
}

}  // namespace
}  // namespace vantor::platform
