#include "config/settings_store.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/record_store.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::config {

namespace {
Result<void> write_settings_file(const std::filesystem::path& path, const records::AppConfig& config);
}  // namespace

// The record, and the writer thread of deferred changes: started by the
// first one, it writes at most once per deferred_write_interval after the
// last write, and the record's release writes what is left.
struct SettingsRecord : RecordStore<records::AppConfig> {
  explicit SettingsRecord(records::AppConfig config)
      : RecordStore(std::string(poisoned_message), std::move(config)) {}
  ~SettingsRecord();

  // Writes the record when memory holds changes the file lacks.
  Result<void> write_unsaved();
  // A save of the whole record succeeded: nothing is left unsaved.
  void saved();
  void defer(const std::filesystem::path& path, DeferredFailure on_failure);

  std::mutex mutex;  // guards the members below; never held across a writer turn
  std::condition_variable wake;
  bool unsaved = false;    // memory holds deferred changes the file lacks
  bool scheduled = false;  // the writer thread has a write to make
  bool stopping = false;
  std::chrono::steady_clock::time_point last_write{};
  std::filesystem::path path;
  DeferredFailure on_failure;
  std::thread writer;

 private:
  void run_writer();
};

void SettingsRecord::saved() {
  std::lock_guard lock(mutex);
  unsaved = false;
  scheduled = false;
  last_write = std::chrono::steady_clock::now();
}

Result<void> SettingsRecord::write_unsaved() {
  std::filesystem::path target;
  {
    std::lock_guard lock(mutex);
    target = path;
  }
  return change(
      [&](records::AppConfig&) {
        std::lock_guard lock(mutex);
        return unsaved ? write() : keep();
      },
      [&](const records::AppConfig& config) -> Result<void> {
        auto written = write_settings_file(target, config);
        if (written) saved();
        return written;
      });
}

void SettingsRecord::defer(const std::filesystem::path& file, DeferredFailure failure) {
  std::lock_guard lock(mutex);
  path = file;
  on_failure = std::move(failure);
  unsaved = true;
  scheduled = true;
  if (!writer.joinable()) writer = std::thread([this] { run_writer(); });
  wake.notify_all();
}

void SettingsRecord::run_writer() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || scheduled; });
    if (stopping) return;
    while (!stopping && std::chrono::steady_clock::now() < last_write + deferred_write_interval) {
      wake.wait_until(lock, last_write + deferred_write_interval);
    }
    if (stopping) return;
    if (!scheduled) continue;  // a save of the whole record came first
    scheduled = false;
    last_write = std::chrono::steady_clock::now();  // a failed try waits its turn too
    DeferredFailure report = on_failure;
    lock.unlock();
    // Tried again with the next deferred change or the flush, not in a loop.
    if (auto written = write_unsaved(); !written && report) report(written.error());
    lock.lock();
  }
}

SettingsRecord::~SettingsRecord() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (writer.joinable()) writer.join();
  bool left;
  DeferredFailure report;
  {
    std::lock_guard lock(mutex);
    left = unsaved;
    report = on_failure;
  }
  if (!left) return;
  if (auto written = write_unsaved(); !written && report) report(written.error());
}

namespace {

Result<records::AppConfig> read_settings_file(const std::filesystem::path& path) {
  if (!platform::file_metadata_readable(path)) return records::AppConfig{};
  auto text = platform::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = records::read_app_config(*text);
  if (!config) {
    return std::unexpected(
        Error(config.error().to_string()).context("failed to parse " + path.string()));
  }
  return std::move(*config);
}

std::unexpected<Error> missing_value(std::string_view option) {
  return fail("missing value for --" + std::string(option.substr(2)));
}

Result<void> apply_overrides(records::AppConfig& config, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option != "--http-port" && option != "--https-port" && option != "--profile-file") continue;
    if (i + 1 >= args.size()) return missing_value(option);
    const std::string& value = args[++i];
    if (option == "--profile-file") {
      config.profile_file = std::filesystem::path(value);
      continue;
    }
    auto port = parse_port_option(value, option);
    if (!port) return std::unexpected(std::move(port.error()));
    (option == "--http-port" ? config.http_port : config.https_port) = *port;
  }
  return {};
}

// Stores the record in the file, creating its folder.
Result<void> write_settings_file(const std::filesystem::path& path, const records::AppConfig& config) {
  if (auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = platform::create_private_folders(folder); !made) return made;
  }
  auto text = records::write_app_config_pretty(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::replace_file(path, *text, platform::private_file_mode);
}

}  // namespace

Result<StartupSettings> load_settings(std::span<const std::string> args) {
  auto base = platform::config_home();
  if (!base) base = platform::current_folder();
  if (!base) return fail("failed to locate configuration directory");
  return load_settings_from(*base / platform::app_folder_name / "settings.json", args);
}

Result<StartupSettings> load_settings_from(std::filesystem::path settings_path,
                                           std::span<const std::string> args) {
  auto config = read_settings_file(settings_path);
  if (!config) return std::unexpected(std::move(config.error()));
  ConfigStore store{std::move(settings_path), std::make_shared<SettingsRecord>(std::move(*config))};
  auto effective = settings_snapshot(store);
  if (!effective) return std::unexpected(std::move(effective.error()));
  if (auto applied = apply_overrides(*effective, args); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return StartupSettings{std::move(store), std::move(*effective)};
}

Result<std::uint16_t> parse_port_option(std::string_view value, std::string_view option) {
  const std::string context = "invalid value for " + std::string(option);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto invalid = [&](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(context + ": " + std::string(value)));
  };
  if (digits.empty()) {
    return invalid(value.empty() ? "cannot parse integer from empty string"
                                 : "invalid digit found in string");
  }
  std::uint32_t number = 0;
  for (char c : digits) {  // left to right, so the first fault decides
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 0xFFFF) return invalid("number too large to fit in target type");
  }
  if (number == 0) return fail(context + ": port must be 1 through 65535");
  return static_cast<std::uint16_t>(number);
}

Result<std::shared_ptr<const records::AppConfig>> settings_view(const ConfigStore& store) {
  return store.record->view();
}

Result<records::AppConfig> settings_snapshot(const ConfigStore& store) {
  return store.record->snapshot();
}

Result<void> update_settings(const ConfigStore& store,
                             const std::function<Change(records::AppConfig&)>& change) {
  return store.record->change(
      [&](records::AppConfig& config) { return change(config) == Change::save ? write() : keep(); },
      [&](const records::AppConfig& config) -> Result<void> {
        auto written = write_settings_file(store.path, config);
        if (written) store.record->saved();  // the deferred changes went with it
        return written;
      });
}

Result<void> update_settings_later(const ConfigStore& store,
                                   const std::function<Change(records::AppConfig&)>& change,
                                   DeferredFailure on_failure) {
  return store.record->change(
      [&](records::AppConfig& config) { return change(config) == Change::save ? write() : keep(); },
      [&](const records::AppConfig&) -> Result<void> {
        store.record->defer(store.path, std::move(on_failure));
        return {};
      });
}

Result<void> flush_settings(const ConfigStore& store) { return store.record->write_unsaved(); }

}  // namespace velto::config
