// Error texts, environment, command line and paths on POSIX.
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/utf8.h"

namespace vantor::platform {

std::string error_text(OsError e) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(e.code, buf, sizeof buf);
  std::string_view view = text;
  while (!view.empty() && (view.back() == ' ' || view.back() == '\n' || view.back() == '\r' ||
                           view.back() == '\t')) {
    view.remove_suffix(1);
  }
  return fmt::format("{} (os error {})", view, e.code);
}

OsError last_error() { return OsError{errno}; }

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::vector<ArgWord> command_line(int argc, char** argv) {
  std::vector<ArgWord> words;
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string_view raw = argv[i];
    if (is_valid_utf8(raw)) {
      words.push_back({std::string(raw), true});
    } else {
      words.push_back({to_utf8_lossy(raw), false});
    }
  }
  return words;
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> path_file_name(std::string_view program) {
  while (!program.empty() && program.back() == '/') program.remove_suffix(1);
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> profile_path(std::string_view relative) {
  std::string folder;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folder = home;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    folder = found->pw_dir;
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += relative;
  if (!is_valid_utf8(folder)) return std::nullopt;
  return folder;
}

unsigned logical_processors() {
#ifdef __linux__
  // A process confined to some processors (taskset, a container's cpuset, systemd's
  // CPUAffinity=) runs on those alone: a worker for each of the others would only take turns
  // with the rest and wake for accepts it then loses.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

}  // namespace vantor::platform
