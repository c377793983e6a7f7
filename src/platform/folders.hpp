// Where Velto keeps its files on Linux: the XDG base folders, and private
// folder creation for files that hold credentials.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace velto::platform {

// The folder of Velto's own inside a base folder.
inline constexpr std::string_view app_folder_name = "Velto";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none
// when neither is set. Holds settings.json and profiles.json.
std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none
// when neither is set. Holds the certificates and the log.
std::optional<std::filesystem::path> data_home();

// The process's current directory, or none when it cannot be read.
std::optional<std::filesystem::path> current_folder();

// Creates `folder` and every missing folder above it with mode 0700; folders
// that exist are left as they are. Fails with "failed to create {folder}".
Result<void> create_private_folders(const std::filesystem::path& folder);

}  // namespace velto::platform
