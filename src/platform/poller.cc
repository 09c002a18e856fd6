// The parts of the poller that every system shares: ownership of its handle. Making, watching,
// polling and closing are each system's own (posix/, windows/).
#include <utility>

#include "platform/poller.h"

namespace vantor::platform {

Poller::Poller(Poller&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Poller& Poller::operator=(Poller&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Poller::~Poller() { close(); }

}  // namespace vantor::platform
