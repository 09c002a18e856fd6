#include "proxy/portable/buffers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "platform/threads.h"

namespace vantor::proxy {
namespace {

// Spare chunks a thread keeps for reuse after a burst of slow destinations; beyond that they
// are freed.
constexpr std::size_t kSpareChunks = 64;

struct ThreadChunks {
  ThreadChunks() { spares.reserve(kSpareChunks); }  // giving back never allocates
  std::array<char, kRelayChunk> scratch;
  std::vector<std::unique_ptr<char[]>> spares;
};

std::atomic<std::size_t> g_lent{0};

// Found through the system's per-thread slot, not a thread_local: it reads empty once the
// thread's chunks are freed, so a chunk given back later by a thread-exit cleanup (a copy's
// frame destroyed with its io_context) is freed instead of reaching freed spares.
ThreadChunks& thread_chunks() { return platform::PerThread<ThreadChunks>::mine(); }

}  // namespace

LentChunk::LentChunk(LentChunk&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

LentChunk& LentChunk::operator=(LentChunk&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

LentChunk::~LentChunk() { give_back(); }

void LentChunk::give_back() {
  if (data_ == nullptr) return;
  std::unique_ptr<char[]> chunk(std::exchange(data_, nullptr));
  g_lent.fetch_sub(1, std::memory_order_relaxed);
  auto* chunks = platform::PerThread<ThreadChunks>::mine_if_made();
  if (chunks != nullptr && chunks->spares.size() < kSpareChunks) {
    chunks->spares.push_back(std::move(chunk));
  }
}

std::span<char, kRelayChunk> scratch_chunk() { return thread_chunks().scratch; }

LentChunk lend_chunk(std::span<const char> bytes) {
  ThreadChunks& chunks = thread_chunks();
  std::unique_ptr<char[]> chunk;
  if (chunks.spares.empty()) {
    chunk = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  } else {
    chunk = std::move(chunks.spares.back());
    chunks.spares.pop_back();
  }
  std::copy_n(bytes.data(), std::min(bytes.size(), kRelayChunk), chunk.get());
  g_lent.fetch_add(1, std::memory_order_relaxed);
  return LentChunk(chunk.release());
}

std::size_t chunks_lent() { return g_lent.load(std::memory_order_relaxed); }

}  // namespace vantor::proxy
