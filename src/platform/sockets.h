// Sockets as the system knows them: listening sockets, connects and accepts, socket options and
// non-blocking I/O for callers that keep their own readiness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

// A socket as the system knows it (a descriptor or a SOCKET), widened to one integer type.
using NativeSocket = std::uintptr_t;

// A second handle for the listening socket `s`, which the caller owns, so that an event loop
// of another thread can accept from it too; nothing where the system does not allow that or
// is short of descriptors.
std::optional<NativeSocket> share_listener(NativeSocket s);
// Closes a handle from share_listener() that was not handed to a socket object.
void close_socket(NativeSocket s);

// Sets, before its bind, how the listening socket `s` shares its address: no other socket may
// take the address, nor a more specific one on its port, while `s` holds it, and a restart may
// take an address that connections of an earlier process hold in TIME_WAIT. POSIX: SO_REUSEADDR,
// which still refuses a second listener on the same address. Windows: SO_EXCLUSIVEADDRUSE, since
// its default lets another program bind a more specific address on the port and take its
// connections; there a bind is refused while connections that an earlier exclusive socket
// accepted on the port are open, and may be while they wait out TIME_WAIT.
Result<void, OsError> prepare_listener(NativeSocket s);

// Makes the listening socket `s`, which is about to close, take no new handshake: a client that
// sends its first packet from now on is told nothing, tries again a moment later and finds
// the address closed (or served by whatever listens there then), while handshakes under way
// still complete and queue, to be accepted before the close. Closing resets whatever is in
// the queue. Linux: a socket filter that drops every segment that opens a connection.
// Elsewhere nothing is done, and false is returned.
bool refuse_new_handshakes(NativeSocket s);

// True when `e` says the system ran short of descriptors, buffers or memory: an accept that
// failed so cannot succeed when retried at once.
bool out_of_resources(OsError e);

// The start of a connection to a socket address (the system's own form, as `address` and
// `length`): a new non-blocking stream socket that keeps urgent data in line, and whether it is
// connected already or still connecting (then it becomes writable when it is done;
// connect_outcome() tells how).
struct ConnectStart {
  NativeSocket socket;
  bool connected;
};
Result<ConnectStart, OsError> start_connect(const void* address, std::size_t length);
// How the connect of `s` ended, once `s` became writable: nothing, or the connect's error.
Result<void, OsError> connect_outcome(NativeSocket s);
// Switches Nagle's algorithm off on the connected socket `s`.
Result<void, OsError> set_no_delay(NativeSocket s);
// Whether Nagle's algorithm is off on `s`.
Result<bool, OsError> no_delay_is_on(NativeSocket s);
// Accepts a connection waiting on the non-blocking listening socket `s`: the new socket,
// non-blocking and not inherited by child processes, with the peer's socket address (the
// system's own form) in `address`, whose room `*length` gives and then holds the size used.
Result<NativeSocket, OsError> accept_connection(NativeSocket s, void* address,
                                                std::size_t* length);
// Keeps urgent data in the stream of `s`, where reads deliver it in its place like any other
// byte, instead of apart from it, where a plain read would skip it.
Result<void, OsError> keep_urgent_inline(NativeSocket s);
// Whether the next byte a read of `s` delivers is the peer's latest urgent byte. Reads that do
// not deliver urgent data apart stop short of that byte, a splice for good (POSIX).
Result<bool, OsError> at_urgent_mark(NativeSocket s);
// Takes the error pending on `s`: nothing when there is none.
Result<void, OsError> socket_error(NativeSocket s);
// Whether a wait for errors on a socket whose peer has ended its stream ends when that peer
// then resets the connection. Not on Windows, whose select() reports only urgent data and
// failed connects to such a wait, and there nothing but a write learns of the reset.
bool error_wait_sees_reset_after_end();

// Non-blocking socket I/O for a caller that keeps its own readiness. A read returns 0 at the end
// of the stream; a write to a peer that has gone fails with an error instead of a signal.
Result<std::size_t, OsError> read_some(NativeSocket s, std::span<char> into);
Result<std::size_t, OsError> write_some(NativeSocket s, std::span<const char> from);
// Ends the sending side of `s`: its peer reads the end of the stream.
Result<void, OsError> shutdown_send(NativeSocket s);
// Makes the close of the connected socket `s` abortive (SO_LINGER on, with a zero time): the
// close returns at once, bytes not yet sent are dropped, and the peer's next read fails with a
// reset instead of reading the end of the stream. For a connection whose relay failed, whose
// peer must not take what it received for the whole stream.
Result<void, OsError> reset_on_close(NativeSocket s);
// True when `e` says the socket is not ready: wait for its next event, then try again.
bool would_block(OsError e);
// True when `e` says the socket is no longer connected (its peer has gone entirely).
bool not_connected(OsError e);

}  // namespace vantor::platform
