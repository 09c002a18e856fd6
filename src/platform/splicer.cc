// The parts of the splicer that every system shares: ownership of the pipe's two ends. Making,
// filling, draining and closing the pipe are each system's own (posix/, windows/).
#include <utility>

#include "platform/splicer.h"

namespace vantor::platform {

Splicer::Splicer(int read_end, int write_end, std::size_t capacity)
    : read_end_(read_end), write_end_(write_end), capacity_(capacity) {}

Splicer::Splicer(Splicer&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      capacity_(other.capacity_),
      held_(std::exchange(other.held_, 0)) {}

Splicer& Splicer::operator=(Splicer&& other) noexcept {
  if (this != &other) {
    close();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    capacity_ = other.capacity_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

Splicer::~Splicer() { close(); }

}  // namespace vantor::platform
