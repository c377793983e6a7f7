// The settings store: settings.json and the one AppConfig every part of the
// system reads. Copies of a ConfigStore share the record.
//
// Readers take `settings_snapshot` (a short lock, no file work). Every change
// is one writer turn of common/record_store.hpp: writers queue, each sees the
// settings as the previous writer left them, the file is replaced atomically,
// and memory changes only after the write succeeded. A failed save leaves file
// and memory as they were.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "records/settings.hpp"

namespace velto::config {

inline constexpr std::string_view poisoned_message = "config store mutex poisoned";

struct SettingsRecord;  // the shared, locked record

struct ConfigStore {
  std::filesystem::path path;  // settings.json
  std::shared_ptr<SettingsRecord> record;
};

struct StartupSettings {
  ConfigStore store;             // exactly what settings.json holds, or the defaults
  records::AppConfig effective;  // with the command-line overrides; start-up only
};

// $XDG_CONFIG_HOME/Velto/settings.json (or the current directory's Velto
// folder). `args` are the command-line arguments after the program's name.
Result<StartupSettings> load_settings(std::span<const std::string> args);
Result<StartupSettings> load_settings_from(std::filesystem::path settings_path,
                                           std::span<const std::string> args);

// A port 1 to 65535 for the option ("--http-port" or "--https-port").
Result<std::uint16_t> parse_port_option(std::string_view value, std::string_view option);

Result<records::AppConfig> settings_snapshot(const ConfigStore& store);
// The stored record itself, shared and immutable: for readers of one field.
Result<std::shared_ptr<const records::AppConfig>> settings_view(const ConfigStore& store);

// One writer turn: `change` edits a copy of the current settings and says
// whether to save it. Use this for every read-change-save.
enum class Change { keep, save };
Result<void> update_settings(const ConfigStore& store,
                             const std::function<Change(records::AppConfig&)>& change);

// The same change, made together with the other changes of this kind that
// arrive while a write is going on: the next writer turn applies them all,
// in order, to one copy and writes it once. Each caller returns only when
// the write that holds its change has succeeded (or with its error, shared
// by all of that write); so a flood of such changes costs one write per
// turn, not one each. A change that answers `keep` must leave the copy as
// it found it, as the others' changes are in the same copy.
Result<void> update_settings_together(const ConfigStore& store,
                                      const std::function<Change(records::AppConfig&)>& change);
// How many such changes wait for the next writer turn.
std::size_t changes_waiting_together(const ConfigStore& store);


// A writer turn for counters that may lag the file (the connection
// history): memory changes at once, the file follows from the store's own
// thread, at most once per deferred_write_interval after its last write,
// and with any other save, `flush_settings` or the release of the last
// store copy. A kill loses at most the last interval of such changes. Each
// failed try of a deferred write goes to `on_failure` (on that thread), and
// the write is tried again by itself, backing off, until one succeeds.
inline constexpr std::chrono::milliseconds deferred_write_interval{1000};
using DeferredFailure = std::function<void(const Error&)>;
Result<void> update_settings_later(const ConfigStore& store,
                                   const std::function<Change(records::AppConfig&)>& change,
                                   DeferredFailure on_failure);
// Writes what deferred changes left unwritten now; nothing when there is none.
Result<void> flush_settings(const ConfigStore& store);

}  // namespace velto::config
