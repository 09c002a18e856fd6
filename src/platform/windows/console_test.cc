/*
 * Checks how the standard streams behave when they are consoles, pipes, terminal pipes or absent.
 * One group of tests puts a real pipe or an invalid handle in the process's standard handle slot,
 * calls the public stream functions and restores the slot on scope exit. The last test replaces
 * the system's mode calls with a recording fake, so that console modes can be checked without a
 * console. The standard handles belong to the whole process, so a swap must end before the handle
 * it installed is closed.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/windows/console_modes.h"
#include "platform/windows/errors.h"

namespace vantor::platform {
namespace {

// Points a standard handle elsewhere for the life of the object. The C runtime keeps its own
// copies of the handles, so the test framework's output is not affected.
class StdHandleSwap {
 public:
  // The old handle is read in the initialiser list, before the body overwrites the slot. Neither
  // handle is owned: the destructor only puts the old one back.
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, h);
  }
  ~StdHandleSwap() { SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

// An anonymous pipe: the program writes to `write`, the test reads from `read`.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // The 1 MiB buffer lets a test write more than 100,000 bytes before anyone reads. The same
  // thread does both, so a write that waited for room would never return.
  Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 20)); }
  ~Pipe() {
    CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
  // Closing the write end first is what ends the loop: once the buffered bytes are taken, ReadFile
  // fails instead of waiting for more. The null then keeps the destructor from closing the handle
  // twice, and nothing can be written afterwards.
  std::string drain() {
    CloseHandle(write);
    write = nullptr;
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    return bytes;
  }
};

// A named pipe server end and a client end opened on it, as a terminal emulator would hand
// its programs.
struct NamedPipe {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  explicit NamedPipe(const std::wstring& name) {
    std::wstring path = L"\\\\.\\pipe\\" + name;
    // The server end must exist before CreateFileW can open the name. It is inbound, so the client
    // gets the writing end, as a program's output would.
    server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                              nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    client = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
  }
  ~NamedPipe() {
    CloseHandle(client);
    CloseHandle(server);
  }
};

TEST(WindowsStreams, RedirectedStreamReceivesUtf8BytesUnchanged) {
  Pipe pipe;
  const std::string line = "caf\xC3\xA9 \xF0\x9F\x98\x80 \x1B[1mbold\x1B[0m\n";
  {
    // The inner scope restores standard error before drain() closes the pipe's write end.
    StdHandleSwap swap(STD_ERROR_HANDLE, pipe.write);
    write_stream(Stream::Err, line);
    write_stream(Stream::Err, std::string(100000, 'x'));
  }
  EXPECT_EQ(pipe.drain(), line + std::string(100000, 'x'));
}

TEST(WindowsStreams, RedirectedStreamIsNoConsole) {
  Pipe pipe;
  StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write);
  EXPECT_FALSE(is_console(Stream::Out));
  EXPECT_FALSE(is_terminal(Stream::Out));
  EXPECT_EQ(console_width(Stream::Out), std::nullopt);
  // Having no console counts as success here, since there is no mode to change.
  EXPECT_TRUE(enable_console_escapes(Stream::Out).has_value());
}

TEST(WindowsStreams, MissingStreamIsNoConsoleAndWritesNothing) {
  StdHandleSwap swap(STD_ERROR_HANDLE, nullptr);
  EXPECT_FALSE(is_console(Stream::Err));
  EXPECT_FALSE(is_terminal(Stream::Err));
  // Nothing is expected of the output; the write only has to return without a handle to write to.
  write_stream(Stream::Err, "lost\n");
}

TEST(WindowsTerminal, MsysAndCygwinPtyPipesAreTerminals) {
  struct Case {
    std::wstring name;
    bool terminal;
  };
  // The process id keeps the names apart from other test runs on the same system.
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  // A terminal needs both parts: a last path component that begins with msys- or cygwin-, and
  // "-pty" somewhere in it. The third name lacks "-pty", the fourth has another prefix, and the
  // fifth has msys- but not at its start.
  const Case kCases[] = {
      {L"msys-1888ae32e00d56aa-" + pid + L"-pty0-to-master", true},
      {L"cygwin-e022582115c10879-" + pid + L"-pty3-from-master", true},
      {L"msys-1888ae32e00d56aa-" + pid + L"-pipe", false},
      {L"vantor-" + pid + L"-pty0", false},
      {L"xmsys-" + pid + L"-pty0", false},
  };
  for (const Case& c : kCases) {
    NamedPipe pipe(c.name);
    // Declared after the pipe, so it is destroyed first and the standard handle is restored before
    // the client end closes.
    StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.client);
    EXPECT_FALSE(is_console(Stream::Out));
    EXPECT_EQ(is_terminal(Stream::Out), c.terminal) << c.name;
  }
}

TEST(WindowsPrepareConsole, StandardOutputThatIsNoConsoleIsLeftAlone) {
  Pipe pipe;
  StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write);
  auto prepared = prepare_console();
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
}

TEST(WindowsPrepareConsole, MissingStandardOutputFails) {
  StdHandleSwap swap(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  // The error is planted after the swap, because the preparation reports the thread's last error
  // when it finds the invalid handle.
  SetLastError(ERROR_INVALID_HANDLE);
  auto prepared = prepare_console();
  ASSERT_FALSE(prepared.has_value());
  // The code is shown in its HRESULT form: 0x80070000 combined with ERROR_INVALID_HANDLE, which is
  // 6.
  EXPECT_EQ(prepared.error(), *system_message(ERROR_INVALID_HANDLE) + " (0x80070006)");
}

// What a standard stream is to the console preparation: no handle, a file or pipe, or a console
// in some mode.
struct FakeStream {
  enum Kind { Missing, NoConsole, Console } kind = NoConsole;
  std::uint32_t mode = 0;
  bool refuses = false;  // SetConsoleMode fails with ERROR_INVALID_PARAMETER
};

// The system's side of the console calls: it records every mode asked for. With `shared`,
// standard error is the same console as standard output, as when neither is redirected.
struct FakeConsoles {
  std::map<Stream, FakeStream> streams;
  bool shared = false;
  std::vector<std::pair<Stream, std::uint32_t>> sets;

  // When shared, both streams resolve to the output entry, so a mode set through one is seen
  // through the other.
  FakeStream& of(Stream s) { return streams[shared ? Stream::Out : s]; }
  // The returned functions hold a pointer to this object, which must outlive them.
  ConsoleModeCalls calls() {
    return {.get = [this](Stream s) -> Result<std::optional<std::uint32_t>, OsError> {
              const FakeStream& f = of(s);
              if (f.kind == FakeStream::Missing) return Err{OsError{ERROR_INVALID_HANDLE}};
              if (f.kind == FakeStream::NoConsole) return std::optional<std::uint32_t>();
              return std::optional<std::uint32_t>(f.mode);
            },
            .set = [this](Stream s, std::uint32_t mode) -> Result<void, OsError> {
              // Recorded before the refusal is decided, so a refused request still shows up in
              // `sets`.
              sets.emplace_back(s, mode);
              FakeStream& f = of(s);
              if (f.refuses) return Err{OsError{ERROR_INVALID_PARAMETER}};
              f.mode = mode;
              return {};
            }};
  }
};

TEST(WindowsPrepareConsole, AsksForEscapesOnEachConsoleOfOutputAndError) {
  constexpr std::uint32_t kWrap = 0x0002;  // ENABLE_WRAP_AT_EOL_OUTPUT, as a console starts
  // The start mode is 0x1 | 0x2 = 0x3, and adding 0x4 for escapes gives 0x7. The bare console
  // starts at 0x2 and becomes 0x7 on output but 0x6 on error.
  constexpr std::uint32_t kStart = kProcessedOutput | kWrap;
  constexpr std::uint32_t kOutWant = kStart | kVirtualTerminal;
  constexpr std::uint32_t kErrWant = kStart | kVirtualTerminal;
  const FakeStream console{FakeStream::Console, kStart};
  const FakeStream bare_console{FakeStream::Console, kWrap};
  const FakeStream escapes_on{FakeStream::Console, kStart | kVirtualTerminal};
  const FakeStream refusing{FakeStream::Console, kStart, true};
  const FakeStream file{FakeStream::NoConsole};
  const FakeStream missing{FakeStream::Missing};
  const std::string invalid_handle = console_error_text(ERROR_INVALID_HANDLE);
  const std::string invalid_parameter = console_error_text(ERROR_INVALID_PARAMETER);
  using Sets = std::vector<std::pair<Stream, std::uint32_t>>;
  struct Case {
    std::string name;
    FakeStream out, err;
    bool shared;
    Sets want_sets;
    std::optional<std::string> want_error;
  };
  // With one shared console, setting output to 0x7 already turns escapes on for error, so only one
  // request is expected. A failure on output returns before error is looked at, hence no request
  // for it in the last two cases.
  const Case kCases[] = {
      {"one console for both", console, console, true, {{Stream::Out, kOutWant}}, {}},
      {"output redirected, error on a console",
       file,
       console,
       false,
       {{Stream::Err, kErrWant}},
       {}},
      {"two consoles",
       console,
       console,
       false,
       {{Stream::Out, kOutWant}, {Stream::Err, kErrWant}},
       {}},
      {"processed output is asked for on output only",
       bare_console,
       bare_console,
       false,
       {{Stream::Out, kWrap | kProcessedOutput | kVirtualTerminal},
        {Stream::Err, kWrap | kVirtualTerminal}},
       {}},
      {"error's console has escapes already", file, escapes_on, false, {}, {}},
      {"error's console refuses escapes", file, refusing, false, {{Stream::Err, kErrWant}}, {}},
      {"error redirected", console, file, false, {{Stream::Out, kOutWant}}, {}},
      {"error missing", console, missing, false, {{Stream::Out, kOutWant}}, {}},
      {"both redirected", file, file, false, {}, {}},
      {"output missing", missing, console, false, {}, invalid_handle},
      {"output's console refuses",
       refusing,
       console,
       false,
       {{Stream::Out, kOutWant}},
       invalid_parameter},
  };
  for (const Case& c : kCases) {
    FakeConsoles fake;
    fake.shared = c.shared;
    fake.streams[Stream::Out] = c.out;
    if (!c.shared) fake.streams[Stream::Err] = c.err;
    auto prepared = prepare_console(fake.calls());
    EXPECT_EQ(fake.sets, c.want_sets) << c.name;
    if (c.want_error) {
      EXPECT_FALSE(prepared.has_value()) << c.name;
      // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
      if (!prepared) {
        EXPECT_EQ(prepared.error(), *c.want_error) << c.name;
      }
    } else {
      EXPECT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
    }
  }
}

}  // namespace
}  // namespace vantor::platform
