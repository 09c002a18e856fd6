#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {
namespace {

// Winsock for the life of one test.
struct Winsock {
  Winsock() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  ~Winsock() { WSACleanup(); }
};

// An IPv4 stream socket, closed on destruction.
class Sock {
 public:
  Sock() : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) { EXPECT_NE(s_, INVALID_SOCKET); }
  ~Sock() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

enum class Where { Wildcard, Specific };
enum class Option { None, ReuseAddr, ExclusiveAddrUse };

const char* name_of(Where w) { return w == Where::Wildcard ? "0.0.0.0" : "127.0.0.1"; }
const char* name_of(Option o) {
  switch (o) {
    case Option::None:
      return "no option";
    case Option::ReuseAddr:
      return "SO_REUSEADDR";
    case Option::ExclusiveAddrUse:
      return "SO_EXCLUSIVEADDRUSE";
  }
  return "?";
}

void set_option(const Sock& s, Option o) {
  if (o == Option::None) return;
  BOOL on = TRUE;
  int name = o == Option::ReuseAddr ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE;
  ASSERT_EQ(::setsockopt(s.get(), SOL_SOCKET, name, reinterpret_cast<const char*>(&on), sizeof on),
            0)
      << WSAGetLastError();
}

// Binds `s` to the wildcard or loopback address and `port`: 0, or the WSA error.
int bind_to(const Sock& s, Where where, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(where == Where::Wildcard ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return 0;
  return WSAGetLastError();
}

std::uint16_t port_of(const Sock& s) {
  sockaddr_in at{};
  int length = sizeof at;
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  return ntohs(at.sin_port);
}

int option_value(const Sock& s, int name) {
  BOOL value = -1;
  int length = sizeof value;
  EXPECT_EQ(::getsockopt(s.get(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length), 0)
      << WSAGetLastError();
  return value;
}

bool refused(int error) { return error == WSAEADDRINUSE || error == WSAEACCES; }

TEST(WindowsPrepareListener, AsksForExclusiveUseOfTheAddressOnly) {
  Winsock winsock;
  Sock s;
  ASSERT_TRUE(prepare_listener(static_cast<NativeSocket>(s.get())).has_value());
  EXPECT_EQ(option_value(s, SO_EXCLUSIVEADDRUSE), TRUE);
  EXPECT_EQ(option_value(s, SO_REUSEADDR), FALSE);
}

// No socket here listens, so the wildcard binds take no connection from anywhere. Every row
// is a bind that Windows refuses once vantor's socket asks for exclusive use, and many of them
// it allows without: a more specific bind beside vantor's wildcard one takes vantor's clients,
// and vantor's wildcard bind beside a more specific one serves only part of its address.
TEST(WindowsPrepareListener, NoOtherSocketTakesThePortOrAPartOfIt) {
  Winsock winsock;
  struct Case {
    bool vantor_first;
    Where vantor;
    Option other_option;
    Where other;
  };
  std::vector<Case> cases;
  for (Option o : {Option::None, Option::ReuseAddr, Option::ExclusiveAddrUse}) {
    // Vantor holds the wildcard address: nothing else may bind the port.
    cases.push_back({true, Where::Wildcard, o, Where::Wildcard});
    cases.push_back({true, Where::Wildcard, o, Where::Specific});
    // Vantor holds the specific address: nothing else may bind that address.
    cases.push_back({true, Where::Specific, o, Where::Specific});
  }
  // Another program holds a specific address: vantor's wildcard bind fails, as on Linux.
  cases.push_back({false, Where::Wildcard, Option::None, Where::Specific});
  cases.push_back({false, Where::Wildcard, Option::ReuseAddr, Where::Specific});
  for (const Case& c : cases) {
    std::string name = std::string(c.vantor_first ? "vantor " : "other ") + "first: vantor on " +
                       name_of(c.vantor) + ", other on " + name_of(c.other) + " with " +
                       name_of(c.other_option);
    Sock vantor;
    Sock other;
    ASSERT_TRUE(prepare_listener(static_cast<NativeSocket>(vantor.get())).has_value());
    set_option(other, c.other_option);
    const Sock& first = c.vantor_first ? vantor : other;
    const Sock& second = c.vantor_first ? other : vantor;
    ASSERT_EQ(bind_to(first, c.vantor_first ? c.vantor : c.other, 0), 0) << name;
    int error = bind_to(second, c.vantor_first ? c.other : c.vantor, port_of(first));
    EXPECT_TRUE(refused(error)) << name << ": the second bind gave " << error;
  }
}

TEST(WindowsOutOfResources, ShortagesOfTheSystemAndOfSockets) {
  struct Case {
    int code;
    bool want;
  };
  const Case kCases[] = {
      {ERROR_NO_SYSTEM_RESOURCES, true},  // 1450, from the completion port
      {ERROR_NOT_ENOUGH_MEMORY, true},    // 8
      {ERROR_OUTOFMEMORY, true},          // 14
      {ERROR_TOO_MANY_OPEN_FILES, true},  // 4
      {WSAENOBUFS, true},                 // 10055
      {WSAEMFILE, true},                  // 10024
      {ERROR_NETNAME_DELETED, false},     // 64, a client that left before the accept ended
      {ERROR_OPERATION_ABORTED, false},   // 995
      {WSAECONNRESET, false},
      {WSAECONNABORTED, false},
      {WSAEINVAL, false},
      {0, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(out_of_resources(OsError{c.code}), c.want) << c.code;
}

}  // namespace
}  // namespace vantor::platform
