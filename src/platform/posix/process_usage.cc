// The process's usage from Linux's /proc: /proc/self/stat for times, sizes and threads,
// /proc/stat for the boot time its start counts from, /proc/self/fd for the descriptors.
#include "platform/process_usage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace vantor::platform {
namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses
// and ends at the last ')'; fields[0] is the state, the stat(5) field 3.
std::vector<std::string_view> stat_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  text.remove_prefix(close + 1);
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::size_t end = text.find_first_of(" \n");
    if (end == std::string_view::npos) end = text.size();
    if (end > 0) fields.push_back(text.substr(0, end));
    text.remove_prefix(end);
    if (!text.empty() && text.front() == '\n') break;
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> boot_time() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + 7);
  return number(rest.substr(0, rest.find('\n')));
}

// stat(5) numbers fields from 1; fields[0] is field 3.
std::optional<std::uint64_t> field(const std::vector<std::string_view>& f, std::size_t n) {
  if (n < 3 || n - 3 >= f.size()) return std::nullopt;
  return number(f[n - 3]);
}

}  // namespace

ProcessUsage process_usage() {
  ProcessUsage u;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto text = read_file("/proc/self/stat"); text && ticks > 0) {
    auto f = stat_fields(*text);
    auto utime = field(f, 14), stime = field(f, 15);
    if (utime && stime)
      u.cpu_seconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
    if (auto n = field(f, 20)) u.threads = *n;
    auto start = field(f, 22);
    auto boot = boot_time();
    if (start && boot) {
      u.start_time =
          static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks);
    }
    u.virtual_bytes = field(f, 23);
    if (auto rss = field(f, 24); rss && page > 0)
      u.resident_bytes = *rss * static_cast<std::uint64_t>(page);
  }
  if (auto open = open_descriptor_count()) u.open_fds = *open;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    u.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return u;
}

}  // namespace vantor::platform
