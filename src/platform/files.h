// Paths and files: joining and splitting paths, the profile folder, whole-file reads, directories
// and the shared append-only file of the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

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

}  // namespace vantor::platform
