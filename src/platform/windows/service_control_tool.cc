// A test helper, built with the Windows tests only: sends one control to an installed service,
// as `sc.exe control NAME paramchange` would (Wine's sc.exe has no `control` command).
//   vantor_service_control NAME paramchange
// Exits 0 when the service manager delivered the control, 1 with the system's error otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
    std::fputs("usage: vantor_service_control NAME paramchange\n", stderr);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::fprintf(stderr, "OpenSCManager failed: %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
  if (service == nullptr) {
    std::fprintf(stderr, "OpenService %s failed: %lu\n", argv[1], GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  BOOL sent = ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status);
  DWORD error = sent ? 0 : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!sent) {
    std::fprintf(stderr, "ControlService failed: %lu\n", error);
    return 1;
  }
  return 0;
}
