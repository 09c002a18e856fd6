/*
 * Checks the registration of an event source against the real registry, and the message table of
 * the test program itself. The registration test writes through register_event_source and reads
 * the values back with its own registry calls, so it does not rely on the code under test to judge
 * the result. It needs the right to write below HKEY_LOCAL_MACHINE and skips itself without it.
 * The message test needs no registration: it formats the message straight from the running module.
 */
#include "platform/windows/event_source.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/event_messages.h"
#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

// An event source of the test's own, removed before and after.
class ScratchSource {
 public:
  // The process id keeps concurrent runs apart. Ids are reused, so a key left by a run that died
  // is removed first; name_ is already set when the body runs.
  ScratchSource() : name_(L"vantor-test-" + std::to_wstring(GetCurrentProcessId())) { remove(); }
  ~ScratchSource() { remove(); }
  const std::wstring& name() const { return name_; }

 private:
  // The result is ignored because the key is often missing, as on the first call.
  void remove() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(name_).c_str()); }
  std::wstring name_;
};

struct Registered {
  std::wstring message_file;
  DWORD message_file_type = REG_NONE;
  DWORD types_supported = 0;
};

// NOEXPAND hands back the text and type as stored; without it a REG_EXPAND_SZ value would be
// expanded.
std::optional<Registered> read_registration(const std::wstring& source) {
  const std::wstring key = event_source_key(source);
  Registered r;
  std::vector<wchar_t> file(1024);
  DWORD size = static_cast<DWORD>(file.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &r.message_file_type,
                   file.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  r.message_file = file.data();
  // The first call left the byte length of the path in size, so it must be set again for the
  // DWORD.
  size = sizeof r.types_supported;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr,
                   &r.types_supported, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return r;
}

TEST(EventSource, NamesTheMessageFileUnlessItIsNamedAlready) {
  struct Step {
    std::wstring registered;
    std::wstring want;  // EventMessageFile afterwards
  };
  // The second path names the same file as the first: the file system ignores case.
  const Step kSteps[] = {
      {L"C:\\Program Files\\vantor\\vantor.exe", L"C:\\Program Files\\vantor\\vantor.exe"},
      {L"c:\\program files\\VANTOR\\VANTOR.EXE", L"C:\\Program Files\\vantor\\vantor.exe"},
      {L"D:\\tools\\vantor.exe", L"D:\\tools\\vantor.exe"},
  };
  // One source serves all steps, so each meets the registration left by the one before. Step two
  // differs only in case and must leave step one's spelling; step three names another file and
  // must replace it.
  ScratchSource source;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(from_wide(step.registered).value_or("?"));
    auto done = register_event_source(source.name(), step.registered);
    if (!done && done.error().code == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "the event log's keys need an administrator's rights";
    }
    ASSERT_TRUE(done) << error_text(done.error());
    auto r = read_registration(source.name());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(from_wide(r->message_file), from_wide(step.want));
    EXPECT_EQ(r->message_file_type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(r->types_supported, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                                     EVENTLOG_INFORMATION_TYPE));
  }
}

TEST(EventSource, KeyIsTheSourceOfTheApplicationLog) {
  EXPECT_EQ(from_wide(event_source_key(L"vantor")),
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vantor");
}

TEST(EventSource, ProgramPathNamesThisProgram) {
  auto path = program_path();
  ASSERT_TRUE(path.has_value());
  auto text = from_wide(*path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->ends_with("\\vantor_tests.exe")) << *text;
}

// What Event Viewer shows for an event: the message of its id in the program's message table,
// formatted with the event's inserted strings.
std::optional<std::wstring> format_event(const std::wstring& inserted) {
  wchar_t* buffer = nullptr;
  // ARGUMENT_ARRAY makes the call read this array in place of a va_list; its first element fills
  // %1.
  const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(inserted.c_str())};
  const DWORD flags =
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // With ALLOCATE_BUFFER the buffer argument really is a pointer to the pointer.
  const DWORD n = FormatMessageW(flags, GetModuleHandleW(nullptr), VANTOR_EVENT_TEXT, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0,
                                 reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
  if (n == 0 || buffer == nullptr) return std::nullopt;
  std::wstring text(buffer, n);
  LocalFree(buffer);
  return text;
}

// Inserted text is not searched for % sequences again, so "%1" and "%%" must survive. The
// comparison is exact: a line break added after the string by the message table would fail it too.
TEST(EventMessages, TheTextIsTheInsertedStringAsItIs) {
  const std::string kTexts[] = {
      "Error: No proxies defined in config",
      "Error: Config file not found\n  caused by: The system cannot find the file specified. "
      "(os error 2)\n\nhelp: Create the file\n",
      "error: invalid value 'loud' for '--log-level <LEVEL>'",
      "50% of %1, %n and %% stay as written",
      "Grüße, ✓",
      "x",
  };
  for (const std::string& text : kTexts) {
    auto shown = format_event(to_wide(text));
    ASSERT_TRUE(shown.has_value()) << text << ": " << error_text(last_error());
    EXPECT_EQ(from_wide(*shown), text);
  }
}

}  // namespace
}  // namespace vantor::platform
