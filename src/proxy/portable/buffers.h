// The buffers of the portable relay, which a direction borrows instead of owning one: each
// thread has one scratch chunk, which a read fills and the write that follows empties before
// the coroutine waits again, and a few spare chunks, lent to a direction only while its
// destination has not taken what was read. Per thread, so no lock; the count of chunks lent
// is kept for the whole process.
#pragma once

#include <cstddef>
#include <span>

#include "proxy/socket.h"

namespace vantor::proxy {

// A chunk of kRelayChunk bytes lent to one direction. Dropping it gives it back to the spares
// of the thread that drops it. Move-only; used by one thread at a time.
class LentChunk {
 public:
  LentChunk() = default;
  LentChunk(LentChunk&& other) noexcept;
  LentChunk& operator=(LentChunk&& other) noexcept;
  ~LentChunk();

  char* data() const { return data_; }

 private:
  friend LentChunk lend_chunk(std::span<const char> bytes);
  explicit LentChunk(char* data) : data_(data) {}
  void give_back();

  char* data_ = nullptr;
};

// The calling thread's scratch chunk, made on the thread's first use and freed as it ends. The
// next read of any connection of the thread reuses it: the caller must be done with it before
// it suspends.
std::span<char, kRelayChunk> scratch_chunk();

// A chunk from the calling thread's spares (a new one when there is none) holding a copy of
// `bytes`, at most kRelayChunk of them.
LentChunk lend_chunk(std::span<const char> bytes);

// Chunks lent and not yet given back, over all threads.
std::size_t chunks_lent();

}  // namespace vantor::proxy
