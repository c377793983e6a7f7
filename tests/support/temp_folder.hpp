// A fresh folder under /tmp for one test, with the XDG base folders pointed
// into it; removed again afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace velto::testing {

class TempFolder {
 public:
  // The XDG variables belong to the whole process, so code reading them sees the folder made last.
  // The folders they name are not created here.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the real path is known only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~TempFolder() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_folder() const { return root_ / "config" / "Velto"; }

 private:
  std::filesystem::path root_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders and replaces earlier content.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Drops the file type bits: 0100600 becomes 0600. When stat fails the zeroed record gives 0.
inline unsigned permissions_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Files of a folder other than the named ones (left-over temporary files).
inline std::vector<std::string> other_files(const std::filesystem::path& folder,
                                            std::initializer_list<std::string> expected) {
  // Compares bare names and does not descend into subfolders, though their names are listed too.
  // An expected file that is absent goes unreported, and the order is unspecified.
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) others.push_back(name);
  }
  return others;
}

}  // namespace velto::testing
