#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "platform/sockets.h"
#include "platform/threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/network_interface.h"
#include "platform/temp_dir_testing.h"

namespace vantor::platform {
namespace {

using testing::TempDir;

// Sets HOME for the life of the object.
class HomeSwap {
 public:
  // The initializer reads the old HOME before the body overwrites it. An empty optional removes
  // the variable rather than setting it to "".
  explicit HomeSwap(std::optional<std::string> home) : saved_(env_text("HOME")) {
    set_env("HOME", home);
  }
  ~HomeSwap() { set_env("HOME", saved_); }

 private:
  // Empty when HOME was not set, so that the destructor removes it again.
  std::optional<std::string> saved_;
};

// Follows symbolic links, and counts a path that can't be examined as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error is read only when the check fails, since gtest evaluates the streamed message only
// then.
void append(AppendFile& file, std::string_view bytes) {
  auto written = file.write_all(bytes);
  EXPECT_TRUE(written.has_value()) << error_text(written.error());
}

TEST(PosixInterfaceIndex, IsTheKernelsIndexOfTheNamedInterface) {
  // Every network namespace has its loopback interface.
  EXPECT_EQ(interface_index("lo"), std::optional<std::uint32_t>(::if_nametoindex("lo")));
  // if_nametoindex answers 0 for an unknown name, which must come back as no value and not as
  // index 0.
  EXPECT_EQ(interface_index("no-such-interface"), std::nullopt);
  EXPECT_EQ(interface_index(""), std::nullopt);
  // The length 4 is given because a view made from the literal alone would stop at the NUL and
  // hold just "lo", a name that exists.
  EXPECT_EQ(interface_index(std::string_view("lo\0x", 4)), std::nullopt);
}

TEST(PosixErrorText, IsSystemTextThenCode) {
  EXPECT_EQ(error_text(OsError{ENOENT}), "No such file or directory (os error 2)");
  // 111 is Linux's number for ECONNREFUSED; other systems use other numbers.
  EXPECT_EQ(error_text(OsError{ECONNREFUSED}), "Connection refused (os error 111)");
}

TEST(PosixPathFileName, TakesLastComponent) {
  struct Case {
    std::string_view program;
    std::optional<std::string> name;
  };
  // A trailing slash is dropped before the last component is taken, so "build/dev/" gives "dev".
  // The root, an empty path and ".." name no file, and a name that is not UTF-8 gives nothing.
  const Case kCases[] = {
      {"/usr/local/bin/vantor", "vantor"},
      {"./vantor", "vantor"},
      {"vantor", "vantor"},
      {"build/dev/", "dev"},
      {"C:\\tools\\vantor.exe", "C:\\tools\\vantor.exe"},  // a backslash is no separator here
      {"/", std::nullopt},
      {"", std::nullopt},
      {"bin/..", std::nullopt},
      {"bin/v\xFF", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(path_file_name(c.program), c.name) << c.program;
}

TEST(PosixJoinPath, JoinsWithOneSlash) {
  struct Case {
    std::string_view directory;
    std::string want;
  };
  // A slash is added only where the directory lacks one: "logs" gains it, "/" keeps its own. An
  // empty directory gains none, because "/vantor.log" would move the file to the root.
  const Case kCases[] = {
      {"/var/log/vantor", "/var/log/vantor/vantor.log"},
      {"/var/log/vantor/", "/var/log/vantor/vantor.log"},
      {"logs", "logs/vantor.log"},
      {"/", "/vantor.log"},
      {"C:\\logs", "C:\\logs/vantor.log"},  // a backslash is no separator here
      {"", "vantor.log"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(join_path(c.directory, "vantor.log"), c.want) << c.directory;
}

TEST(PosixProfilePath, JoinsHomeWithOneSlash) {
  struct Case {
    std::string home;
    std::string want;
  };
  const Case kCases[] = {
      {"/home/ada", "/home/ada/.config/vantor.toml"},
      {"/home/ada/", "/home/ada/.config/vantor.toml"},
      {"/", "/.config/vantor.toml"},
  };
  for (const Case& c : kCases) {
    // Lives for one pass of the loop, so HOME is restored before the next case saves it.
    HomeSwap swap(c.home);
    EXPECT_EQ(profile_path(".config/vantor.toml"), c.want) << c.home;
  }
}

TEST(PosixProfilePath, EmptyOrMissingHomeFallsBackToTheAccountsHome) {
  // The first value sets HOME to an empty string, the second removes it; both must lead to the
  // same fallback.
  for (std::optional<std::string> home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    HomeSwap swap(home);
    auto path = profile_path(".config/vantor.toml");
    ASSERT_TRUE(path.has_value());
    // The account's home differs between machines, so only the shape is checked: an absolute path,
    // the wanted ending and no doubled slash.
    EXPECT_EQ(path->front(), '/') << *path;
    // The suffix with its leading slash is 20 characters long.
    EXPECT_EQ(path->substr(path->size() - 20), "/.config/vantor.toml");
    EXPECT_EQ(path->find("//"), std::string::npos) << *path;
  }
}

TEST(PosixProfilePath, HomeThatIsNotUtf8GivesNothing) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  HomeSwap swap(std::string("/home/\xFF"));
  // Unlike an empty or missing HOME, an unreadable one does not fall back to the account's home.
  EXPECT_EQ(profile_path(".config/vantor.toml"), std::nullopt);
}

TEST(PosixEnvText, RoundTripsAndRejectsInvalidUtf8) {
  const char* kName = "VANTOR_PLATFORM_TEST";
  // C3 A4 is a complete two-byte UTF-8 sequence, so the value must come back byte for byte.
  set_env(kName, "v\xC3\xA4lue");
  EXPECT_EQ(env_text(kName), "v\xC3\xA4lue");
  set_env(kName, "");
  // A variable set to nothing still has a value, which differs from one that is not set.
  EXPECT_EQ(env_text(kName), "");
  // C3 opens a two-byte sequence, but "(" can't continue it, so the value is invalid although the
  // variable is set.
  set_env(kName, std::string("\xC3("));
  EXPECT_EQ(env_text(kName), std::nullopt);
  // Removes the variable, which also leaves the environment clean for later tests.
  set_env(kName, std::nullopt);
  EXPECT_EQ(env_text(kName), std::nullopt);
}

TEST(PosixReadFile, MissingFileIsErrnoTwo) {
  TempDir dir;
  auto text = read_file(dir.file("missing.toml"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(error_text(text.error()), "No such file or directory (os error 2)");
}

TEST(PosixAppendFile, CreatesThenAppendsWithoutTruncating) {
  TempDir dir;
  std::string path = dir.file("vantor.log.2025-03-01");
  {
    // The inner scope closes this file before the path is opened again, so the later opens meet a
    // file that already has content.
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file.has_value()) << error_text(file.error());
    append(*file, "one\n");
  }
  // Two open files on one path show that every write goes to the current end. With separate
  // offsets, both starting at 4, "bb" would overwrite "a" and the result would be "one\nbc\n"
  // instead of "one\nabbc\n".
  auto first = AppendFile::open(path);
  auto second = AppendFile::open(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  append(*first, "a");
  append(*second, "bb");
  append(*first, "c\n");
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "one\nabbc\n");
}

TEST(PosixCreateDirectories, CreatesEveryMissingLevel) {
  TempDir dir;
  // None of the three levels exists yet in the fresh directory.
  std::string path = dir.file("logs/2025/march");
  ASSERT_TRUE(create_directories(path).has_value());
  EXPECT_TRUE(is_directory(path));
  // A directory that already exists counts as success, so callers need not check first.
  EXPECT_TRUE(create_directories(path).has_value()) << "already there";
  EXPECT_TRUE(create_directories(path + "/").has_value()) << "trailing slash";
}

TEST(PosixCreateDirectories, FailsWhereAFileStands) {
  TempDir dir;
  std::string file_path = dir.file("plain");
  { ASSERT_TRUE(AppendFile::open(file_path).has_value()); }
  auto same = create_directories(file_path);
  ASSERT_FALSE(same.has_value());
  // mkdir(2) itself reports EEXIST for a path taken by a file; callers get ENOTDIR here, the same
  // code as for a path below the file.
  EXPECT_EQ(same.error().code, ENOTDIR);
  auto below = create_directories(file_path + "/below");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().code, ENOTDIR);
}

TEST(PosixProcessors, CountsAtLeastOne) { EXPECT_GE(logical_processors(), 1U); }

#ifdef __linux__
TEST(PosixProcessors, CountsOnlyThoseTheProcessMayRunOn) {
  // Holds the thread's original mask, needed both to choose a processor and to restore the mask
  // afterwards.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Takes the lowest processor the thread may use. Processor 0 can't be assumed, since a container
  // or cpuset may exclude it, and asking for a forbidden one alone would fail.
  const int first = [&] {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) return c;
    }
    return -1;
  }();
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Taken while the thread is confined but compared only once the mask is back, so a failed
  // comparison leaves nothing confined.
  const unsigned confined = logical_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1U);
  // The count follows the restored mask, so it must not be remembered from the earlier call.
  EXPECT_EQ(logical_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
}
#endif

TEST(PosixResolverText, IsTheCLibrarysTextThenItsCode) {
  // NotFound maps to EAI_NONAME, which is -2 in glibc, and TryAgain to EAI_AGAIN, which is -3. The
  // words come from gai_strerror.
  EXPECT_EQ(resolver_error_text(ResolverFailure::NotFound),
            "Name or service not known (os error -2)");
  EXPECT_EQ(resolver_error_text(ResolverFailure::TryAgain),
            "Temporary failure in name resolution (os error -3)");
}

TEST(PosixDescriptorLimitDeathTest, SoftLimitIsRaisedToTheHardLimit) {
  // The statement runs in a child process, so lowering the limit to 64 does not touch the other
  // tests. A hard limit under 128 exits with 3, which guarantees that 64 is really below it. With
  // a hard limit of 4096, the soft limit goes from 64 to 4096 and the child exits with 0; codes 4
  // to 7 tell which later step failed.
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 128) std::_Exit(3);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
        if (!raise_descriptor_limit()) std::_Exit(5);
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) != 0) std::_Exit(6);
        std::_Exit(now.rlim_cur == limit.rlim_max ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

// A listening TCP socket on 127.0.0.1:`port` (0: any), with prepare_listener() when asked; -1
// when the bind fails.
int listen_on(std::uint16_t port, bool rebind) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order matters: prepare_listener must act before bind, which is where the kernel decides
  // whether the address may be reused. The first failing step ends the chain, and the socket is
  // closed.
  if ((rebind && !prepare_listener(static_cast<NativeSocket>(s))) ||
      ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    // A failed socket, prepare_listener or listen gives the same result as a failed bind.
    return -1;
  }
  return s;
}

// Finds the port the kernel chose when a socket was bound to port 0. It returns a value, so it
// can't use ASSERT; on failure the zeroed address gives port 0.
std::uint16_t port_of(int s) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len), 0);
  return ntohs(at.sin_port);
}

TEST(PosixPrepareListener, BindsOverTimeWaitButNotBesideAListener) {
  int listener = listen_on(0, true);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The listening side closes first, so its end of the connection waits in TIME_WAIT.
  ::close(accepted);
  char byte;
  // Waits for the end of the stream, so the client closes only after the listening side's close
  // has reached it. Were the client first, TIME_WAIT would fall on its own port instead.
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);

  EXPECT_LT(listen_on(port, true), 0) << "a second listener on the same address";
  ::close(listener);
  // The check needs the TIME_WAIT entry; a system whose table of them is full keeps none.
  if (int plain = listen_on(port, false); plain >= 0) {
    ::close(plain);
    // A plain bind that succeeds proves that nothing holds the port, so rebinding would show
    // nothing.
    GTEST_SKIP() << "the system kept no TIME_WAIT entry for the closed connection";
  }
  // The plain bind has just failed on this port, so success here is due to prepare_listener alone.
  int again = listen_on(port, true);
  EXPECT_GE(again, 0) << "rebinding over TIME_WAIT failed";
  if (again >= 0) ::close(again);
}

// A listening socket about to close refuses new handshakes but keeps its queue: a client that
// connected before is accepted, one that tries after gets no answer to its first packet (its
// connect is still under way after a wait well below the system's first retry, 1 s).
TEST(PosixRefuseNewHandshakes, KeepsTheQueueAndAnswersNoNewClient) {
  int listener = listen_on(0, false);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port_of(listener));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake without an accept, so this client now waits in the
  // listener's queue.
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  if (!refuse_new_handshakes(static_cast<NativeSocket>(listener))) {
    ::close(queued);
    ::close(listener);
    GTEST_SKIP() << "this system cannot refuse new handshakes";
  }
  // Non-blocking, because a blocking connect would hang while its first packet goes unanswered.
  int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  EXPECT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&at), sizeof at), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd waiting{late, POLLOUT, 0};
  // Zero means the time ran out with no event. A refusal would also wake the poll, so this tells
  // silence from a reset.
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "the late client was answered";
  // Lets the second accept below return at once on an empty queue instead of blocking the test.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(taken, 0) << "the queued client was lost";
  // The late client must not have entered the queue behind the first one.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  for (int s : {taken, late, queued, listener}) {
    if (s >= 0) ::close(s);
  }
}

// What the relay engine counts on when it accepts: the new socket is non-blocking, has the
// peer's address, and, on Linux, inherits Nagle's setting and urgent data in line from the
// listening socket, so that neither needs a call per connection.
TEST(PosixAcceptConnection, IsNonBlockingAndInheritsTheListenersOptions) {
  int listener = listen_on(0, true);
  ASSERT_GE(listener, 0);
  int on = 1;
  // Both options are set before the client connects, since the new socket takes them from the
  // listener as it is created.
  ASSERT_EQ(::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
  // Keeps the other status flags. Without O_NONBLOCK the last accept of this test would wait
  // forever.
  ASSERT_EQ(::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port_of(listener));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in client_at{};
  socklen_t client_size = sizeof client_at;
  // connect gave the client a port of the kernel's choice; it is read here to compare with the
  // peer address that accept reports.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_at), &client_size), 0);

  sockaddr_storage peer{};
  // Goes in as the room available and comes out as the length of the address: 128 in and 16 out
  // for IPv4 on Linux.
  std::size_t size = sizeof peer;
  auto got = accept_connection(static_cast<NativeSocket>(listener), &peer, &size);
  ASSERT_TRUE(got.has_value()) << error_text(got.error());
  const int s = static_cast<int>(*got);
  EXPECT_EQ(size, sizeof(sockaddr_in));
  const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
  // Both ports are in network byte order, so they compare without conversion.
  EXPECT_EQ(p->sin_port, client_at.sin_port);
  EXPECT_NE(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  // Close-on-exec is a descriptor flag, read with F_GETFD, while O_NONBLOCK is a status flag, read
  // with F_GETFL.
  EXPECT_NE(::fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
#ifdef __linux__
  auto no_delay = no_delay_is_on(*got);
  ASSERT_TRUE(no_delay.has_value());
  EXPECT_TRUE(*no_delay);
  int inline_urgent = 0;
  socklen_t len = sizeof inline_urgent;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, &len), 0);
  EXPECT_NE(inline_urgent, 0);
#endif
  // Nothing more waits: the next accept would block rather than wait.
  size = sizeof peer;
  // The room had to be set again because the first call shrank `size` to that of an IPv4 address.
  auto none = accept_connection(static_cast<NativeSocket>(listener), &peer, &size);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(would_block(none.error()));
  ::close(s);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace vantor::platform
