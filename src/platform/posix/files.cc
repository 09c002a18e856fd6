// Paths, files and directories on POSIX.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace vantor::platform {

// Sole owner of the descriptor: a copy would close the same number twice, perhaps after another
// open had reused it.
struct AppendFile::Handle {
  explicit Handle(int f) : fd(f) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::close(fd); }
  int fd;
};

AppendFile::AppendFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// The moves and the destructor are defaulted here, where Handle is complete, because the owning
// pointer must be able to delete it. A moved-from file has no handle, so write_all() must not be
// called on it.
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

Result<AppendFile, OsError> AppendFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err{last_error()};
  return AppendFile(std::make_unique<Handle>(fd));
}

// One write may take only part of the bytes, so the loop goes on with the remainder. After an
// error, what was already written stays in the file.
Result<void, OsError> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(h_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{last_error()};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, OsError> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{last_error()};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may overwrite errno.
      OsError e = last_error();
      ::close(fd);
      return Err{e};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<void, OsError> create_directories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  // Creates each prefix that ends at a slash, then the whole path: "/a/b" gives an empty prefix,
  // which is skipped, then "/a" and "/a/b". A doubled slash only repeats a directory that already
  // exists.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Err{last_error()};
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory. An empty path creates nothing and fails here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{last_error()};
  if (!S_ISDIR(st.st_mode)) return Err{OsError{ENOTDIR}};
  return {};
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // An empty directory adds no slash, which would turn a relative name into one under the root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> path_file_name(std::string_view program) {
  while (!program.empty() && program.back() == '/') program.remove_suffix(1);
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // "/usr/bin/" gives "bin", while "/" is stripped to nothing and gives nullopt.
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
    // The entry's strings live in buf, so the path is copied out before this block ends.
    folder = found->pw_dir;
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += relative;
  if (!is_valid_utf8(folder)) return std::nullopt;
  return folder;
}

}  // namespace vantor::platform
