/*
 * Resolves base folders from the environment and creates private folder chains. Both XDG lookups
 * go through xdg_folder, which falls back to HOME; the lookups only compute paths, so creating
 * them is left to create_private_folders.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace velto::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // relative XDG values are to be ignored
  return path;
}

// With XDG_CONFIG_HOME set to "cfg" and HOME to "/home/u", the relative value is skipped and the
// result is "/home/u/.config".
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* under_home) {
  if (auto path = absolute_env(variable)) return path;
  if (auto home = absolute_env("HOME")) return *home / under_home;
  return std::nullopt;
}

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> current_folder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  // For "/a/b" the prefix grows as "/", "/a", "/a/b", so each parent exists before its child is
  // made.
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved before stat, which may overwrite errno.
    int error = errno;
    // An existing folder is success whatever mkdir says (EACCES on a system folder).
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // Something other than a folder holds the name, so "Not a directory" tells more than "File
    // exists".
    if (error == EEXIST) error = ENOTDIR;
    return std::unexpected(
        Error(os_error_text(error)).context("failed to create " + folder.string()));
  }
  return {};
}

}  // namespace velto::platform
