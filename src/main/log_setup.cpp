/*
 * Chooses the log folder and connects the process's log to a file in it. The folder and file come
 * first, so a failure returns before the filter or sink is replaced.
 */
#include "main/log_setup.hpp"

#include <cstdlib>

#include "log/file_sink.hpp"
#include "log/filter.hpp"
#include "platform/folders.hpp"

namespace velto::main {

std::filesystem::path log_folder(const std::optional<std::filesystem::path>& data_home) {
  return data_home.value_or(".") / platform::app_folder_name / "logs";
}

Result<> install_file_log(const std::filesystem::path& folder) {
  if (auto created = platform::create_private_folders(folder); !created) {
    // Only the root cause is carried over, so contexts added in between do not show in the report.
    return std::unexpected(Error(created.error().root_cause()).context("failed to create log directory: " + folder.string()));
  }
  auto sink = log::FileSink::open(folder / "velto.log");
  if (!sink) return std::unexpected(std::move(sink.error()).context("failed to open Velto log file"));
  auto filter = std::make_shared<log::LevelFilter>(log::LevelFilter::from_environment(std::getenv(log::filter_variable)));
  log::set_filter([filter](log::Level level, std::string_view target) { return filter->allows(level, target); });
  std::shared_ptr<log::FileSink> file = std::move(*sink);
  // Both callbacks share the one sink, which stays alive for as long as either is installed.
  log::set_sink([file](const log::Event& e) { file->write(e); }, [file] { file->flush(); });
  return {};
}

}  // namespace velto::main
