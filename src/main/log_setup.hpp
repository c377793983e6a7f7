// Opens the log file and installs it, with the filter, as the process's log.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace velto::main {

// {data}/Velto/logs, or ./Velto/logs when the data folder is unknown.
std::filesystem::path log_folder(const std::optional<std::filesystem::path>& data_home);

// Creates the folder, opens velto.log for appending and installs the filter
// from VELTO_LOG. Fails with "failed to create log directory: {dir}" or
// "failed to open Velto log file", the system's error as cause.
Result<> install_file_log(const std::filesystem::path& folder);

}  // namespace velto::main
