// OS services vantor needs beyond Asio and the standard library. One implementation per
// platform (posix/ and windows/); CMake compiles one set. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantor::platform {

// A system error code: errno on POSIX, GetLastError() or WSAGetLastError() on Windows.
struct OsError {
  int code;
};

// The system's text for `e` with trailing white space removed, a blank and "(os error N)".
std::string error_text(OsError e);

// The calling thread's last system error.
OsError last_error();

enum class Stream { Out, Err };

// True when `s` is an interactive console (Windows: its console mode can be read; POSIX: isatty).
bool is_console(Stream s);

// True when `s` is a console or, on Windows, an MSYS or Cygwin pseudo-terminal pipe.
bool is_terminal(Stream s);

// The visible width in columns of the console behind `s`, or nothing when it is not a console.
std::optional<int> console_width(Stream s);

// Writes all of `utf8` to `s` in one piece; a Windows console receives it as UTF-16.
// Write failures are ignored. Callers serialise their own lines.
void write_stream(Stream s, std::string_view utf8);

// Switches the console behind `s` to escape-sequence processing. Success when `s` is no console.
Result<void, OsError> enable_console_escapes(Stream s);

// How a piece of console text looks: attributes and a foreground colour.
enum class TextColor { Default, Red, Green, Yellow };
struct TextStyle {
  bool bold = false;
  bool underline = false;
  TextColor color = TextColor::Default;
};

// A piece of text and its look. Does not own the text.
struct StyledText {
  TextStyle style;
  std::string_view text;
};

// Writes `parts` to the console behind `s` in order, showing each style through the console's
// text attributes (for consoles that cannot process escape sequences) and restoring the previous
// attributes after each part. POSIX and non-consoles get the plain text. Failures are ignored.
void write_with_console_attributes(Stream s, std::span<const StyledText> parts);

// Start-up console preparation for standard output (processed output and virtual-terminal
// processing). Standard output that is not a console is left alone and counts as success.
// The error is the finished message text: system text and the result code "(0x8007XXXX)".
Result<void, std::string> prepare_console();

// The value of environment variable `name` when it is present and valid Unicode text.
std::optional<std::string> env_text(const char* name);

// Sets environment variable `name` to `value`, or removes it when `value` is nothing. Meant for
// tests and start-up; not safe while other threads read the environment.
void set_env(const char* name, const std::optional<std::string>& value);

// One command-line word as UTF-8. An invalid word (not valid text on this platform) has each
// invalid part replaced by U+FFFD and `valid` false.
struct ArgWord {
  std::string text;
  bool valid = true;
};

// The process's command line, program name first. POSIX reads `argv`; Windows ignores it and
// reads the process's UTF-16 command line.
std::vector<ArgWord> command_line(int argc, char** argv);

// The path of `name` inside `directory`, joined with the system's separator unless `directory`
// already ends in one: Windows does not translate '/' in a path that starts with \\?\. An empty
// `directory` gives `name`, and a Windows drive alone ("C:") gives the drive-relative "C:name".
std::string join_path(std::string_view directory, std::string_view name);

// The last component of `program` read as a path ("C:\\x\\vantor.exe" -> "vantor.exe"), or
// nothing when it has none.
std::optional<std::string> path_file_name(std::string_view program);

// The default configuration path: the user's profile folder joined with `relative`, or nothing
// when the profile folder cannot be found or the result is not valid text.
std::optional<std::string> profile_path(std::string_view relative);

// Reads the whole file at `path` (others may read, write and delete it meanwhile).
Result<std::string, OsError> read_file(const std::string& path);

// Creates `path` and every missing directory above it. Success when it already exists.
Result<void, OsError> create_directories(const std::string& path);

// A file opened for appending (created when missing, never truncated), shared so that other
// programs may read, write, rename or delete it meanwhile. Movable; closed on destruction.
class AppendFile {
 public:
  static Result<AppendFile, OsError> open(const std::string& path);
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();
  // Appends all of `bytes`, retrying short and interrupted writes.
  Result<void, OsError> write_all(std::string_view bytes);

  struct Handle;

 private:
  explicit AppendFile(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// Installs, once per process, the handler of Ctrl-C (POSIX: SIGINT and SIGTERM; a Windows
// service: the stop, shutdown and preshutdown controls, and the service counts as running from
// here on). `handler` runs on a thread of its own for each event and returns true when someone
// took the event; when it returns false the system's default handling ends the process (a
// service ignores the control instead).
Result<void, OsError> on_ctrl_c(std::function<bool()> handler);

// Installs, once per process, the handler of requests to reload the configuration: SIGHUP on
// POSIX; on a Windows service the paramchange control, which the service accepts from then on
// (from running on, when it does not run yet). A Windows console has no such request, and there
// this does nothing. Until it is called, such a request keeps the system's default meaning
// (POSIX: SIGHUP ends the process). `handler` runs on a thread of the system's or of its own,
// must return soon, and is called once per request, while requests that come close together
// may be delivered as one. A later call installs nothing and returns the first one's outcome.
Result<void, OsError> on_reload(std::function<void()> handler);

// Ends the process with `exit_code` at once: no static destructor and no exit handler runs, so
// none can race with threads that still run. Text written through write_stream has already
// reached the system and is not lost. A service first reports that it stopped, with this code,
// unless it has already done so.
[[noreturn]] void end_process(int exit_code);

// How many descriptors the process has open, where the system lists them (Linux); nothing
// elsewhere. For tests that check that nothing is left open.
std::optional<std::size_t> open_descriptor_count();

// Raises the process's soft limit on open descriptors to its hard limit, so that the number of
// connections is not capped by a login's low default. Nothing to do on Windows.
Result<void, OsError> raise_descriptor_limit();

// When the service manager started this process (Windows only; POSIX never does), runs
// `program` as the service under its control, blocks until it has stopped, and returns the
// exit code; otherwise returns nothing at once, and the caller goes on as a console program.
// As a service: start-pending is reported before `program` runs, running once it calls
// on_ctrl_c(), and stopped when it returns, with an exit code other than 0 as the service's own
// code. A service has no standard streams: until it runs, what the program writes to them is
// kept, and if it stops before it ran, that text goes to the system's event log.
std::optional<int> run_as_service(std::function<int()> program);

// True while the process runs as a service.
bool is_service();

// Logical processors the process may run on (fewer than the system has when it was started
// confined to some), at least 1.
unsigned logical_processors();

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (POSIX: SIGPIPE is ignored unless someone installed a handler). Idempotent.
void ignore_broken_pipes();

// A pointer of each thread's own, kept by the system's per-thread storage rather than the
// compiler's: it stays readable while a thread's exit cleanups run, which thread_local storage
// does not promise (mingw-w64 frees its emulated storage before them). When a thread ends with
// a value set, `cleanup` runs with that value, and from then on the thread reads nullptr: a
// later use on it, from another cleanup, makes a new value instead of reaching the freed one.
// Made once for the process's life (a function's static); safe from any thread.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*cleanup)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; nullptr until it sets one.
  void* get() const;
  // Sets the calling thread's value; false when the system has no room for it, and then the
  // value is not kept (and never cleaned up).
  bool set(void* value);

 private:
  std::uintptr_t key_ = 0;
  bool usable_ = false;
  // Windows hands it to each value's record; POSIX gives it to the key once.
  [[maybe_unused]] void (*cleanup_)(void*);
};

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

// Why the system resolver returned no address, in terms that every system has.
enum class ResolverFailure { NotFound, NoData, TryAgain, NoRecovery, UnknownService, SocketType };

// The resolver's own text for `f` in the frame of error_text: "{text} (os error N)", where N is
// the resolver's code for it (POSIX: the EAI_ value that getaddrinfo returns; Windows: the
// WSA code).
std::string resolver_error_text(ResolverFailure f);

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
  // Moves held bytes to `to`: the count moved. Call only while bytes are held.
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
