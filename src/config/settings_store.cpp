#include "config/settings_store.hpp"

#include <charconv>
#include <utility>
#include <variant>

#include "common/guarded.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::config {

struct SettingsRecord {
  explicit SettingsRecord(records::AppConfig config)
      : current(std::string(poisoned_message),
                std::make_shared<const records::AppConfig>(std::move(config))) {}

  Guarded<std::monostate> writer{std::string(poisoned_message)};  // one writer turn at a time
  Guarded<std::shared_ptr<const records::AppConfig>> current;     // held only to copy or swap
};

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

// Writes the new record and, only then, puts it in place. Runs in a writer turn.
Result<void> commit(const ConfigStore& store, records::AppConfig config) {
  if (auto folder = store.path.parent_path(); !folder.empty()) {
    if (auto made = platform::create_private_folders(folder); !made) return made;
  }
  auto text = records::write_app_config_pretty(config);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = platform::replace_file(store.path, *text, platform::private_file_mode); !written) return written;

  auto next = std::make_shared<const records::AppConfig>(std::move(config));
  auto current = store.record->current.lock();
  if (!current) return std::unexpected(current.error());
  std::swap(**current, next);  // the old record is released after the lock
  return {};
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
  auto current = store.record->current.lock();
  if (!current) return std::unexpected(current.error());
  return **current;
}

Result<records::AppConfig> settings_snapshot(const ConfigStore& store) {
  auto view = settings_view(store);  // the copy is made after the lock is released
  if (!view) return std::unexpected(std::move(view.error()));
  return **view;
}

Result<void> save_settings(const ConfigStore& store, records::AppConfig config) {
  auto turn = store.record->writer.lock();
  if (!turn) return std::unexpected(turn.error());
  return commit(store, std::move(config));
}

Result<void> update_settings(const ConfigStore& store,
                             const std::function<Change(records::AppConfig&)>& change) {
  auto turn = store.record->writer.lock();
  if (!turn) return std::unexpected(turn.error());
  auto config = settings_snapshot(store);
  if (!config) return std::unexpected(std::move(config.error()));
  if (change(*config) == Change::keep) return {};
  return commit(store, std::move(*config));
}

}  // namespace velto::config
