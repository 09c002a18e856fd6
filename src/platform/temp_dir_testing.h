// A fresh temporary directory for tests, on every system. Test code only.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace vantor::platform::testing {

// A new empty directory under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir() {
    // Random, so that test binaries running side by side never meet; counted, so that two
    // directories of one process differ even where the random device repeats itself.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("vantor-test-" + std::to_string(random()) + std::to_string(random()) + "-" +
             std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& native() const { return path_; }
  // The directory as the UTF-8 text the program uses for paths.
  std::string path() const { return utf8(path_); }
  // `name` (UTF-8, may hold '/') inside the directory, as UTF-8 text.
  std::string file(std::string_view name) const {
    return utf8(path_ / std::filesystem::path(std::u8string(name.begin(), name.end())));
  }
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  static std::string utf8(const std::filesystem::path& p) {
    std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  }

  std::filesystem::path path_;
};

}  // namespace vantor::platform::testing
