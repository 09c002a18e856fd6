// The process as a Windows service: the connection to the service manager, the service's
// thread that runs the program, the control handler, and the event-log entry of a service that
// stopped before it ran.
#include "platform/windows/service.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/windows/event_messages.h"
#include "platform/windows/event_source.h"
#include "platform/windows/service_status.h"
#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

// The manager ignores the name of a service that has its process to itself, but the event
// log's source is named after it.
wchar_t kServiceName[] = L"vantor";
// Start-up text is a usage error or a failure report with a few log lines. An event's text
// may hold at most 31839 characters, and one byte of UTF-8 is at most one of them.
constexpr std::size_t kKeptOutputLimit = 31839;

struct Service {
  explicit Service(std::function<int()> p) : program(std::move(p)), keeper(report_status) {}
  static void report_status(const ServiceStatus& s);

  std::function<int()> program;
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  ServiceStatusKeeper keeper;
  std::atomic<bool> keeping_output{true};
  std::mutex output_mu;
  std::string output;
  std::atomic<int> exit_code{1};
  std::atomic<bool> finished{false};
  std::mutex ticker_mu;
  std::condition_variable ticker_cv;
  bool ticker_done = false;
};

// Made before the dispatcher starts and, once it runs, never freed: the control handler and an
// exit from the program's thread may still use it while the entry thread ends the process.
Service* g_service = nullptr;
std::atomic<bool> g_is_service{false};

void Service::report_status(const ServiceStatus& s) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.state;
  status.dwControlsAccepted = s.controls_accepted;
  status.dwWin32ExitCode = s.exit_code;
  status.dwServiceSpecificExitCode = s.service_exit_code;
  status.dwCheckPoint = s.check_point;
  status.dwWaitHint = s.wait_hint_ms;
  if (SERVICE_STATUS_HANDLE h = g_service->handle.load()) SetServiceStatus(h, &status);
}

void write_event_log(const std::string& text, bool failed) {
  // Registered when first needed, with the program as the message file: Event Viewer then
  // shows the text as it is. Where the key cannot be written the event is still written, and
  // Event Viewer puts a preface of its own before the text.
  if (auto self = program_path()) (void)register_event_source(kServiceName, *self);
  HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;
  std::wstring wide = to_wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(source, failed ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
               VANTOR_EVENT_TEXT, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The exit code is stored before the stop is reported: the entry thread returns it as soon as
// the manager lets the dispatcher go.
void finish(int exit_code) {
  Service& s = *g_service;
  // The program's return and an exit from inside it (end_process) may both report the stop.
  if (s.finished.exchange(true)) return;
  if (s.keeping_output.exchange(false)) {
    std::string text;
    {
      std::lock_guard lock(s.output_mu);
      text.swap(s.output);
    }
    if (!text.empty()) write_event_log(text, exit_code != 0);
  }
  s.exit_code = exit_code;
  s.keeper.stopped(exit_code);
}

DWORD WINAPI on_control(DWORD code, DWORD, void*, void*) { return g_service->keeper.control(code); }

// Start-up reads the configuration and resolves every listen name one after another, which may
// take far longer than one wait hint, so the checkpoint goes up on a clock of its own while the
// service starts or stops.
void run_ticker(Service& s) {
  for (;;) {
    {
      std::unique_lock lock(s.ticker_mu);
      if (s.ticker_cv.wait_for(lock, kTickEvery, [&s] { return s.ticker_done; })) return;
    }
    s.keeper.tick();
  }
}

// The ticker's thread; none when the system has no thread to spare, and then the manager sees
// only the first checkpoint of each pending state.
std::optional<std::thread> start_ticker(Service& s) {
  try {
    return std::thread(run_ticker, std::ref(s));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void stop_ticker(Service& s, std::optional<std::thread>& ticker) {
  if (!ticker) return;
  {
    std::lock_guard lock(s.ticker_mu);
    s.ticker_done = true;
  }
  s.ticker_cv.notify_all();
  ticker->join();
}

void WINAPI service_main(DWORD, wchar_t**) {
  Service& s = *g_service;
  s.handle = RegisterServiceCtrlHandlerExW(kServiceName, on_control, nullptr);
  if (s.handle.load() == nullptr) {
    write_event_log(error_text(last_error()), true);
    return;
  }
  g_is_service = true;
  s.keeper.starting();
  std::optional<std::thread> ticker = start_ticker(s);
  finish(s.program());
  stop_ticker(s, ticker);
}

// The image of process `pid`, or nothing when it cannot be read; `denied` tells whether the
// process exists but may not be looked at.
std::optional<std::wstring> process_image(DWORD pid, bool& denied) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  denied = process == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
  if (process == nullptr) return std::nullopt;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  BOOL read = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (!read) return std::nullopt;
  return std::wstring(image, size);
}

// Whether the service manager (services.exe in the system folder) may have started this
// process. The manager's answer is the only proof, but asking it is not always cheap: Wine's
// dispatcher waits ten seconds for the control pipe of the service started last before it
// gives up, so a console start would pay that. Where the parent cannot be told, the manager
// is asked.
bool may_be_service() {
  PROCESS_BASIC_INFORMATION info{};
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info,
                                nullptr) != 0) {
    return true;
  }
  bool denied = false;
  auto parent = process_image(static_cast<DWORD>(info.InheritedFromUniqueProcessId), denied);
  if (!parent) return denied;
  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return true;
  std::wstring manager = std::wstring(system_dir, n) + L"\\services.exe";
  return CompareStringOrdinal(parent->c_str(), -1, manager.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<int> run_as_service(std::function<int()> program) {
  if (!may_be_service()) return std::nullopt;
  g_service = new Service(std::move(program));
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, service_main}, {nullptr, nullptr}};
  // Not started by the manager, this fails (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT); any
  // other failure leaves the process a console program as well.
  if (!StartServiceCtrlDispatcherW(table)) {
    delete g_service;
    g_service = nullptr;
    return std::nullopt;
  }
  return g_service->exit_code.load();
}

bool is_service() { return g_is_service.load(std::memory_order_relaxed); }

void report_service_stop(int exit_code) {
  if (is_service()) finish(exit_code);
}

void serve_stops(std::function<bool()> handler) {
  g_service->keeping_output = false;
  g_service->keeper.running(std::move(handler));
}

void serve_reloads(std::function<void()> handler) {
  g_service->keeper.serve_reloads(std::move(handler));
}

void keep_service_output(std::string_view text) {
  if (!is_service() || !g_service->keeping_output.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_service->output_mu);
  std::size_t room = kKeptOutputLimit - std::min(kKeptOutputLimit, g_service->output.size());
  g_service->output.append(text.substr(0, room));
}

}  // namespace vantor::platform
