/*
 * Checks how settings are loaded, overridden from the command line, saved and changed by several
 * threads at once. A load yields two things: a store, which holds the file's path and the shared
 * record, and an effective copy with the command line applied. Changes go through the store, which
 * writes the file before memory takes the new record, so most tests compare a snapshot with the
 * file or with a second load. The fixture gives each test its own temporary folder, where
 * load_settings is expected to find its file. Later tests cover failed writes, batched changes and
 * a change that throws.
 */
#include "config/settings_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/settings_overwrite.hpp"
#include "support/temp_folder.hpp"

namespace velto::config {
namespace {

using testing::TempFolder;

// The messages of a failed load, the outermost step first and its cause after it; empty when the
// load succeeded.
std::vector<std::string> chain(const Result<StartupSettings>& r) {
  return r.has_value() ? std::vector<std::string>{} : r.error().chain();
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path settings_path() const { return temp.config_folder() / "settings.json"; }

  Result<StartupSettings> load(std::vector<std::string> args = {}) { return load_settings(args); }

  // For tests where the load is a precondition: a failure is reported with its full text before
  // the value is taken.
  StartupSettings load_ok(std::vector<std::string> args = {}) {
    auto loaded = load(std::move(args));
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().to_string());
    return std::move(loaded.value());
  }

  // Lives as long as the test, so repeated loads within one test see the same folder, as a restart
  // would.
  TempFolder temp;
};

TEST_F(SettingsStoreTest, WithoutAFileEveryFieldHasItsDefaultAndNothingIsWritten) {
  auto loaded = load_ok();
  EXPECT_EQ(loaded.store.path, settings_path());
  auto config = settings_snapshot(loaded.store).value();
  EXPECT_EQ(config, records::AppConfig{});
  EXPECT_TRUE(config.network.mdns_enabled);
  EXPECT_TRUE(config.network.ipv4_enabled);
  // With no arguments there is nothing to override, so both copies agree.
  EXPECT_EQ(loaded.effective, config);
  // Not even the folder is made by a load.
  EXPECT_FALSE(std::filesystem::exists(temp.config_folder()));
}

TEST_F(SettingsStoreTest, AnEmptyObjectReadsLikeNoFile) {
  testing::write_file(settings_path(), " {}\n\t");
  EXPECT_EQ(settings_snapshot(load_ok().store).value(), records::AppConfig{});
}

TEST_F(SettingsStoreTest, ABadFileStopsTheLoadWithTheStepAndTheCause) {
  const std::string parse = "failed to parse " + settings_path().string();
  const std::string read = "failed to read " + settings_path().string();
  struct Case {
    std::string text;
    std::string outer;
  };
  // A file that is cut off, has the wrong type, is out of range, repeats a key or goes on after
  // the object fails as a parse. Bytes that are not UTF-8 fail one step earlier, as a read. The
  // empty file is an error too, unlike a missing one.
  const Case cases[] = {
      {"", parse},
      {"{}x", parse},
      {"{} {}", parse},
      {"{\"http_port\": 80", parse},
      {"{\"http_port\": \"80\"}", parse},
      {"{\"http_port\": 70000}", parse},
      {"{\"network\": 5}", parse},
      {"{\"http_port\": 80, \"http_port\": 81}", parse},
      {"null", parse},
      {"{\"language\": \"\xff\"}", read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(settings_path(), c.text);
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    auto messages = chain(loaded);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], c.outer);
    EXPECT_FALSE(messages[1].empty());
    // A bad file must not be replaced by defaults, or the user's settings would be lost.
    EXPECT_EQ(testing::read_file(settings_path()), c.text);  // left as it was
  }
  testing::write_file(settings_path(), "{}x");
  // The object takes columns 1 and 2, so the x is at column 3.
  EXPECT_EQ(chain(load())[1], "trailing characters at line 1 column 3");
  testing::write_file(settings_path(), "{\"language\": \"\xff\"}");
  EXPECT_EQ(chain(load())[1], "stream did not contain valid UTF-8");
}

TEST_F(SettingsStoreTest, AFolderInPlaceOfTheFileCannotBeRead) {
  // Creates a folder named settings.json: the path exists, so this must not pass for a missing
  // file.
  std::filesystem::create_directories(settings_path());
  auto messages = chain(load());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "failed to read " + settings_path().string());
}

TEST_F(SettingsStoreTest, CommandLineOverridesReachOnlyTheStartupCopy) {
  testing::write_file(settings_path(), R"({"http_port": 5000, "profile_file": "/stored.json"})");
  // https_port comes from the arguments alone, http_port from the file alone, and profile_file
  // from both, where the argument wins. The relative path is kept as given.
  auto loaded = load_ok({"--no-tray", "--https-port", "7000", "--profile-file", "rel/p.json"});
  EXPECT_EQ(loaded.effective.https_port, 7000);
  EXPECT_EQ(loaded.effective.http_port, 5000);
  EXPECT_EQ(loaded.effective.profile_file, std::filesystem::path("rel/p.json"));
  auto stored = settings_snapshot(loaded.store).value();
  // Had the override reached the store, the next save would make it permanent.
  EXPECT_EQ(stored.https_port, std::nullopt);
  EXPECT_EQ(stored.profile_file, std::filesystem::path("/stored.json"));
}

TEST_F(SettingsStoreTest, TheArgumentWalk) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint16_t> http_port;
    std::vector<std::string> error;  // empty: success
  };
  // An option takes the argument after it as its value, whatever that looks like: --profile-file
  // takes --http-port as a path, so no port is set, and --http-port takes --cli and fails on it.
  // Of repeated options the last wins. Unknown arguments are passed over, and so is the form with
  // an equals sign. The walk stops at the first error: in the last case the 0 is reported, not the
  // value missing after it.
  const Case cases[] = {
      {{"--http-port", "5000", "--http-port", "6000"}, 6000, {}},
      {{"--http-port", "+8080"}, 8080, {}},
      {{"--unknown", "9000"}, std::nullopt, {}},
      {{"--http-port=8080"}, std::nullopt, {}},
      {{"--cli", "-p", "--persistent"}, std::nullopt, {}},
      {{"--profile-file", "--http-port"}, std::nullopt, {}},  // a value is never an option
      {{"--http-port"}, std::nullopt, {"missing value for --http-port"}},
      {{"--no-tray", "--profile-file"}, std::nullopt, {"missing value for --profile-file"}},
      {{"--http-port", "--cli"},
       std::nullopt,
       {"invalid value for --http-port: --cli", "invalid digit found in string"}},
      {{"--https-port", "0", "--http-port"},
       std::nullopt,
       {"invalid value for --https-port: port must be 1 through 65535"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto loaded = load(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_EQ(loaded->effective.http_port, c.http_port);
    } else {
      EXPECT_EQ(chain(loaded), c.error);
    }
  }
}

// Calls the parser directly, so the exact messages can be checked for every odd spelling of a
// number.
TEST(PortOption, AcceptsOnePlusAndDigitsInSixteenBitsAboveZero) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> port;
    std::vector<std::string> error;
  };
  const std::string outer = "invalid value for --https-port: ";
  // Zero in any spelling parses as a number and then fails the range, so it has one message and no
  // cause. The others fail in the parse: their message repeats the value and the cause follows.
  // 65536 is one more than sixteen bits hold. For the empty value the outer message ends after its
  // colon and space.
  const Case cases[] = {
      {"443", 443, {}},
      {"00443", 443, {}},
      {"+8080", 8080, {}},
      {"65535", 65535, {}},
      {"0", std::nullopt, {outer + "port must be 1 through 65535"}},
      {"+0", std::nullopt, {outer + "port must be 1 through 65535"}},
      {"000", std::nullopt, {outer + "port must be 1 through 65535"}},
      {"65536", std::nullopt, {outer + "65536", "number too large to fit in target type"}},
      {"-1", std::nullopt, {outer + "-1", "invalid digit found in string"}},
      {"+", std::nullopt, {outer + "+", "invalid digit found in string"}},
      {"", std::nullopt, {outer, "cannot parse integer from empty string"}},
      {" 80", std::nullopt, {outer + " 80", "invalid digit found in string"}},
      {"++80", std::nullopt, {outer + "++80", "invalid digit found in string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto port = parse_port_option(c.value, "--https-port");
    if (c.port) {
      EXPECT_EQ(port.value(), *c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().chain(), c.error);
    }
  }
}

TEST_F(SettingsStoreTest, ASaveWritesThePrettyRecordPrivatelyAndEveryCopySeesIt) {
  auto loaded = load_ok();
  // Copied before the save: copies of a store share one record, so the change must show through
  // this one too.
  ConfigStore other = loaded.store;
  records::AppConfig config;
  config.http_port = 8080;
  config.device_owners["desk"] = std::string(64, 'a');
  ASSERT_TRUE(save_settings(loaded.store, config).has_value());

  EXPECT_EQ(settings_snapshot(other).value(), config);
  EXPECT_EQ(testing::read_file(settings_path()), records::write_app_config_pretty(config).value());
  // The file is readable and writable by its owner alone, and the folder is open to its owner
  // alone.
  EXPECT_EQ(testing::permissions_of(settings_path()), 0600u);
  EXPECT_EQ(testing::permissions_of(temp.config_folder()), 0700u);
  // No temporary file may stay behind beside the settings.
  EXPECT_TRUE(testing::other_files(temp.config_folder(), {"settings.json"}).empty());
  EXPECT_EQ(settings_snapshot(load_ok().store).value(), config);  // read back at the next start
}

TEST_F(SettingsStoreTest, AFailedSaveLeavesFileAndMemoryAsTheyWere) {
  auto loaded = load_ok();
  records::AppConfig first;
  first.language = "ja";
  ASSERT_TRUE(save_settings(loaded.store, first).has_value());
  const std::string file_before = testing::read_file(settings_path());

  records::AppConfig unwritable = first;
  // The byte 0xFF never occurs in UTF-8, so the record cannot be turned into JSON and the save
  // fails before it reaches the file.
  unwritable.profile_file = std::filesystem::path("bad\xff.json");
  auto refused = save_settings(loaded.store, unwritable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(),
            std::vector<std::string>{"path contains invalid UTF-8 characters"});

  // A folder where the file should be: the rename over it fails.
  ConfigStore blocked{temp.root() / "blocked" / "settings.json", loaded.store.record};
  // blocked has its own path but shares the record with loaded.store, as no_folder does below. A
  // failed save that still changed memory would therefore show in the snapshot at the end.
  std::filesystem::create_directories(blocked.path);
  records::AppConfig second = first;
  second.language = "en";
  auto failed = save_settings(blocked, second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to write " + blocked.path.string());
  // The failed save has to clean up what it wrote on the way.
  EXPECT_TRUE(testing::other_files(blocked.path.parent_path(), {"settings.json"}).empty());

  // A file where a folder should be.
  testing::write_file(temp.root() / "file", "x");
  ConfigStore no_folder{temp.root() / "file" / "Velto" / "settings.json", loaded.store.record};
  auto not_created = save_settings(no_folder, second);
  ASSERT_FALSE(not_created.has_value());
  EXPECT_EQ(not_created.error().message(),
            "failed to create " + (temp.root() / "file" / "Velto").string());

  // After all three failures, memory and the first file still hold the one good save.
  EXPECT_EQ(settings_snapshot(loaded.store).value(), first);
  EXPECT_EQ(testing::read_file(settings_path()), file_before);
}

TEST_F(SettingsStoreTest, RacingWritersEachSeeThePreviousChange) {
  auto loaded = load_ok();
  constexpr int threads = 8;
  constexpr int changes = 10;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < changes; ++i) {
        auto saved = update_settings(loaded.store, [&](records::AppConfig& config) {
          // Every change adds a key of its own, so 8 * 10 = 80 owners must remain. A writer that
          // started from a stale record would drop another's key and lower the count.
          config.device_owners["dev-" + std::to_string(t) + "-" + std::to_string(i)] = "d";
          return Change::save;
        });
        ASSERT_TRUE(saved.has_value());
        (void)settings_snapshot(loaded.store);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(settings_snapshot(loaded.store).value().device_owners.size(), threads * changes);
  // The file is checked as well: the last write has to contain all the changes before it.
  EXPECT_EQ(settings_snapshot(load_ok().store).value().device_owners.size(), threads * changes);
}

// Changes that arrive while another writer holds the turn wait for the
// next one together: one turn makes them all, in one write, and each
// caller returns once that write is done; a failed write answers them all.
TEST_F(SettingsStoreTest, ChangesThatArriveTogetherShareOneWrite) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails" : "the write succeeds");
    // Clears what the round before left, so this one starts with no owners.
    std::filesystem::remove_all(settings_path());
    auto loaded = load_ok();
    // holding tells that the holder is inside its change and has the turn; release lets it finish.
    std::atomic<bool> release{false}, holding{false};
    std::thread holder([&] {
      ASSERT_TRUE(update_settings(loaded.store, [&](records::AppConfig&) {
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The holder writes nothing itself, so it succeeds in both rounds and leaves the record as
        // it was.
        return Change::keep;
      }));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the holder has the turn
    // Made after the load, which would fail on a folder in this place.
    if (fails) std::filesystem::create_directories(settings_path());  // no file can replace a folder

    constexpr int callers = 8;
    std::mutex mutex;
    std::set<std::thread::id> turns;
    // Each thread fills its own slot and the results are read after the join, so they need no
    // lock.
    std::vector<Result<void>> results(callers);
    std::vector<std::thread> pool;
    for (int i = 0; i < callers; ++i) {
      pool.emplace_back([&, i] {
        results[i] = update_settings_together(loaded.store, [&, i](records::AppConfig& config) {
          std::lock_guard lock(mutex);
          // Notes the thread that runs the change, which need not be the caller that passed it in.
          turns.insert(std::this_thread::get_id());
          config.device_owners["dev-" + std::to_string(i)] = "d";
          // Callers 1, 3, 5 and 7 ask for a save; 0, 2, 4 and 6 do not, but their edits are in the
          // same copy and are written with it.
          return i % 2 ? Change::save : Change::keep;  // one that saves is enough
        });
      });
    }
    // Every caller waits: the first for the turn, the rest in its batch.
    while (changes_waiting_together(loaded.store) < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Released once all eight are waiting: a caller that came later would need a second turn, and
    // the count of turns below could be two.
    release = true;
    holder.join();
    for (auto& t : pool) t.join();

    EXPECT_EQ(turns.size(), 1u) << "one writer turn made every change";
    // Callers that returned keep share the outcome too: when the one write fails, they also get
    // its error.
    for (const auto& result : results) EXPECT_EQ(result.has_value(), !fails);
    const auto owners = settings_snapshot(loaded.store).value().device_owners;
    // All eight edits are dropped together when the write fails.
    EXPECT_EQ(owners.size(), fails ? 0u : static_cast<std::size_t>(callers));
    if (!fails) {
      const auto reloaded = settings_snapshot(load_ok().store).value();
      EXPECT_EQ(reloaded.device_owners, owners);
    }
  }
}

TEST_F(SettingsStoreTest, AKeptChangeWritesNothing) {
  auto loaded = load_ok();
  auto kept = update_settings(loaded.store, [](records::AppConfig& config) {
    // Edits the copy that keep then discards, so neither the file nor the snapshot may show it.
    config.language = "ja";
    return Change::keep;
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(settings_snapshot(loaded.store).value().language, std::nullopt);
}

TEST_F(SettingsStoreTest, AWriterThatThrowsBreaksTheWriterTurn) {
  auto loaded = load_ok();
  EXPECT_THROW((void)update_settings(loaded.store,
                                     [](records::AppConfig&) -> Change {
                                       // The exception passes through to the caller, but the store
                                       // cannot be written to afterwards.
                                       throw std::runtime_error("change failed");
                                     }),
               std::runtime_error);
  // A save uses the same writer turn as an update, so it is refused even though its record is
  // fine, and no file appears.
  auto refused = save_settings(loaded.store, records::AppConfig{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "config store mutex poisoned");
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

}  // namespace
}  // namespace velto::config
