// Bytes moved from socket to socket through a kernel pipe, without copying them through vantor.
#pragma once

#include <cstddef>
#include <optional>

#include "base/result.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// A kernel pipe that moves bytes from one stream socket to another without copying them
// through the program, holding at most `capacity` bytes at any time. Both sockets must be in
// non-blocking mode. Not thread-safe; movable; the pipe is closed on destruction.
class Splicer {
 public:
  // A splicer, or nothing where the system has no such pipe or cannot make one now (out of
  // descriptors or memory): the caller then copies through a buffer of its own.
  static std::optional<Splicer> make(std::size_t capacity);
  // Whether this system has such pipes at all.
  static bool supported();
  Splicer(Splicer&& other) noexcept;
  Splicer& operator=(Splicer&& other) noexcept;
  ~Splicer();

  // Moves bytes from `from` into the pipe's free room: the count moved, 0 at the end of
  // `from`'s stream. Call only while there is room (held() < capacity).
  Result<std::size_t, OsError> fill(NativeSocket from);
  // Moves held bytes to `to`: the count moved, fewer than held only when `to` has no room
  // for more now. Call only while bytes are held.
  Result<std::size_t, OsError> drain(NativeSocket to);
  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }

  // True when `e` says the socket or the pipe is not ready: wait for it, then try again.
  static bool would_block(OsError e);

 private:
  Splicer(int read_end, int write_end, std::size_t capacity);
  void close();

  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

}  // namespace vantor::platform
