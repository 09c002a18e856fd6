// Readiness of many sockets at once, by edge, for a loop that does its own non-blocking I/O.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// Readiness of many sockets at once, reported by edge: a socket is registered once for both
// directions, and an event tells what became ready since the last report of that socket. A
// socket that was ready when it was added is reported too. Not thread-safe; movable; closed on
// destruction. Sockets leave it when they are closed.
class Poller {
 public:
  // What became ready on one socket. An error or hang-up sets the first three: the next read
  // or write reports what happened.
  struct Event {
    void* token = nullptr;  // as given to add()
    bool readable = false;
    bool writable = false;
    bool peer_closed = false;  // the peer ended its stream: reads go on until they return 0
    bool failed = false;       // an error is pending: socket_error() tells which
    bool urgent = false;       // the peer sent urgent data that has not been read yet
  };

  // A poller, or the system's error; "not supported" (an error) where the system has none.
  static Result<Poller, OsError> make();
  // Whether this system has such a poller at all.
  static bool supported();
  Poller(Poller&& other) noexcept;
  Poller& operator=(Poller&& other) noexcept;
  ~Poller();

  // A handle that is readable while events are waiting: an event loop waits on it.
  NativeSocket handle() const { return static_cast<NativeSocket>(fd_); }
  // Watches `s`, which must be non-blocking; its events carry `token`.
  Result<void, OsError> add(NativeSocket s, void* token);
  // Watches `s` for one event only, that it became writable (or failed), as a connect ends;
  // afterwards `s` stays registered but silent until watch_again().
  Result<void, OsError> add_once(NativeSocket s, void* token);
  // Watches a socket given to add_once() as add() does, with a new token.
  Result<void, OsError> watch_again(NativeSocket s, void* token);
  // Watches the listening socket `s` for connections waiting to be accepted, reported for as
  // long as some wait (not by edge). When several pollers watch one listening socket, a new
  // connection wakes one of them, not all.
  Result<void, OsError> add_listener(NativeSocket s, void* token);
  // Stops watching `s`.
  Result<void, OsError> remove(NativeSocket s);
  // The events waiting now, at most out.size() of them, without waiting for any.
  std::size_t poll(std::span<Event> out);

 private:
  explicit Poller(int fd) : fd_(fd) {}
  void close();

  int fd_ = -1;
};

}  // namespace vantor::platform
