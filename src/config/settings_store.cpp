/*
 * Keeps one settings record in memory and in step with its JSON file. Loading fills the record
 * from the file or from defaults, then applies command-line options to a separate copy. Later
 * changes run as writer turns of the record: immediate ones write the file before memory changes,
 * batched ones share one such turn, and deferred ones change memory and leave the file to a
 * background writer. Marking changes as deferred or saved happens inside a turn, so the two cannot
 * interleave.
 */
#include "config/settings_store.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "common/deferred_writer.hpp"
#include "common/record_store.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::config {

namespace {
Result<void> write_settings_file(const std::filesystem::path& path, const records::AppConfig& config);
}  // namespace

// The record, and the writer of deferred changes: it writes at most once
// per deferred_write_interval after the last write, and the record's
// release writes what is left.
struct SettingsRecord : RecordStore<records::AppConfig> {
  // The callback uses the record and the path, so both are initialised before the deferred writer.
  // The batch members come after it, and the callback does not touch them.
  SettingsRecord(std::filesystem::path file, records::AppConfig config)
      : RecordStore(std::string(poisoned_message), std::move(config)),
        path(std::move(file)),
        deferred(deferred_write_interval, [this] { return write_unsaved(); }) {}
  ~SettingsRecord();

  // Writes the record when memory holds changes the file lacks.
  Result<void> write_unsaved();

  const std::filesystem::path path;
  DeferredWriter deferred;

  // The changes that wait together for the next writer turn.
  struct Batch {
    // Pointers to the callers' own functions; they stay valid because each caller stays in
    // update_settings_together until the batch is done.
    std::vector<const std::function<Change(records::AppConfig&)>*> changes;
    bool done = false;
    Result<void> result;
  };
  std::mutex batch_mutex;  // guards the batches; never held across a writer turn
  std::condition_variable batch_done;
  std::shared_ptr<Batch> open_batch;  // still taking changes; its first caller writes it
};

Result<void> SettingsRecord::write_unsaved() {
  // Asked inside the turn, not before it: another save may have written the changes while this one
  // queued, and then there is nothing left to write.
  return change([&](records::AppConfig&) { return deferred.unsaved() ? write() : keep(); },
                [&](const records::AppConfig& config) -> Result<void> {
                  auto written = write_settings_file(path, config);
                  if (written) deferred.saved();
                  return written;
                });
}

SettingsRecord::~SettingsRecord() {
  deferred.stop();
  if (!deferred.unsaved()) return;
  // A destructor has no caller to answer, so a failed last write goes to the deferred writer's
  // report.
  if (auto written = write_unsaved(); !written) deferred.report(written.error());
}

namespace {

Result<records::AppConfig> read_settings_file(const std::filesystem::path& path) {
  // A failed metadata check gives the defaults, so a first start needs no file. Past this point a
  // failure to read or parse is an error; falling back to defaults there would let the next save
  // overwrite the user's file.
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

// The option must have at least two characters, as substr throws beyond the end; the caller passes
// only the options it knows.
std::unexpected<Error> missing_value(std::string_view option) {
  return fail("missing value for --" + std::string(option.substr(2)));
}

// Unknown arguments are skipped and a repeated option takes its last value. An error leaves
// earlier overrides in the config, so the caller must drop it then.
Result<void> apply_overrides(records::AppConfig& config, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option != "--http-port" && option != "--https-port" && option != "--profile-file") continue;
    if (i + 1 >= args.size()) return missing_value(option);
    // Stepping over the value keeps it from being read as an option: after "--profile-file", even
    // "--http-port" is a path.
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
  // The text is complete before the file is touched, so a record that cannot be written as JSON
  // leaves the old file alone.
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
  // The path is copied here and moved only on the next line. Both copies must name the same file:
  // deferred writes use the record's, update_settings the store's.
  auto record = std::make_shared<SettingsRecord>(settings_path, std::move(*config));
  ConfigStore store{std::move(settings_path), std::move(record)};
  // A copy of the record, so the overrides reach neither the record nor a later save.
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
  // One leading plus is accepted, so "+80" is 80, while "+" alone is an invalid digit, not an
  // empty string.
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
    // Checked after each digit, so the number is at most 65535 before the next one and cannot
    // overflow 32 bits. "70000" fails at its last digit, and "99999x" is too large before the "x"
    // is seen.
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

// The change runs while the writer turn is held, so it must not start another update of the same
// store. If the save fails, its edits are dropped with the copy.
Result<void> update_settings(const ConfigStore& store,
                             const std::function<Change(records::AppConfig&)>& change) {
  return store.record->change(
      [&](records::AppConfig& config) { return change(config) == Change::save ? write() : keep(); },
      [&](const records::AppConfig& config) -> Result<void> {
        auto written = write_settings_file(store.path, config);
        if (written) store.record->deferred.saved();  // the deferred changes went with it
        return written;
      });
}

std::size_t changes_waiting_together(const ConfigStore& store) {
  SettingsRecord& record = *store.record;
  std::lock_guard lock(record.batch_mutex);
  // Counts the leading caller's change too, and falls to 0 once the turn has taken the batch.
  return record.open_batch ? record.open_batch->changes.size() : 0;
}

Result<void> update_settings_together(const ConfigStore& store,
                                      const std::function<Change(records::AppConfig&)>& change) {
  SettingsRecord& record = *store.record;
  std::shared_ptr<SettingsRecord::Batch> batch;
  bool leads = false;
  {
    // Finding the batch and joining it under one lock means a change is either in the list the
    // leader takes or in a newer batch, not lost between them.
    std::lock_guard lock(record.batch_mutex);
    if (!record.open_batch) {
      record.open_batch = std::make_shared<SettingsRecord::Batch>();
      leads = true;
    }
    batch = record.open_batch;
    batch->changes.push_back(&change);
  }
  if (!leads) {
    std::unique_lock lock(record.batch_mutex);
    // The flag is set under this same mutex, so a batch that finished before the wait began is
    // noticed at once.
    record.batch_done.wait(lock, [&] { return batch->done; });
    return batch->result;
  }
  // The others' callers wait until this ends, however it ends.
  struct Finish {
    SettingsRecord& record;
    SettingsRecord::Batch& batch;
    // Stands if the update leaves by an exception, so the waiting callers get an error instead of
    // a success.
    Result<void> result = fail("settings batch left unfinished");
    ~Finish() {
      {
        std::lock_guard lock(record.batch_mutex);
        // Still open only if the edit below did not run, as when the turn could not be had. The
        // comparison spares a newer batch opened since.
        if (record.open_batch.get() == &batch) record.open_batch.reset();
        batch.result = std::move(result);
        batch.done = true;
      }
      record.batch_done.notify_all();
    }
  } finish{record, *batch};
  finish.result = update_settings(store, [&](records::AppConfig& config) {
    // Waiting for the turn, the batch took whatever came; from here on
    // later changes wait for the next one.
    std::vector<const std::function<Change(records::AppConfig&)>*> changes;
    {
      std::lock_guard lock(record.batch_mutex);
      record.open_batch.reset();
      changes = batch->changes;
    }
    bool save = false;
    // The call comes before the "||" so that each change runs even when an earlier one already
    // asked for a save.
    for (const auto* each : changes) save = ((*each)(config) == Change::save) || save;
    return save ? Change::save : Change::keep;
  });
  // Copied to the caller before the destructor of finish moves the result into the batch.
  return finish.result;
}

Result<void> update_settings_later(const ConfigStore& store,
                                   const std::function<Change(records::AppConfig&)>& change,
                                   DeferredFailure on_failure) {
  return store.record->change(
      [&](records::AppConfig& config) { return change(config) == Change::save ? write() : keep(); },
      [&](const records::AppConfig&) -> Result<void> {
        // This runs before the copy reaches memory, yet a background write cannot store the old
        // record: it needs the turn that is still held here.
        store.record->deferred.defer("deferred", std::move(on_failure));
        return {};
      });
}

Result<void> flush_settings(const ConfigStore& store) { return store.record->write_unsaved(); }

}  // namespace velto::config
