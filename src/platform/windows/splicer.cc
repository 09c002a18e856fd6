// Windows has no pipe between sockets: make() gives nothing and the relay copies through a
// buffer of its own. The other members exist only so that the interface links.
#include <winsock2.h>

#include <utility>

#include "platform/platform.h"

namespace vantor::platform {

Splicer::Splicer(int read_end, int write_end, std::size_t capacity)
    : read_end_(read_end), write_end_(write_end), capacity_(capacity) {}

Splicer::Splicer(Splicer&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      capacity_(other.capacity_),
      held_(std::exchange(other.held_, 0)) {}

Splicer& Splicer::operator=(Splicer&& other) noexcept {
  read_end_ = std::exchange(other.read_end_, -1);
  write_end_ = std::exchange(other.write_end_, -1);
  capacity_ = other.capacity_;
  held_ = std::exchange(other.held_, 0);
  return *this;
}

Splicer::~Splicer() = default;

bool Splicer::supported() { return false; }

void Splicer::close() {}

std::optional<Splicer> Splicer::make(std::size_t) { return std::nullopt; }

Result<std::size_t, OsError> Splicer::fill(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

Result<std::size_t, OsError> Splicer::drain(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

bool Splicer::would_block(OsError e) { return e.code == WSAEWOULDBLOCK; }

}  // namespace vantor::platform
