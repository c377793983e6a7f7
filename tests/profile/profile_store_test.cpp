/*
 * Exercises the store that keeps one profile document both in memory and in a file. Loading reads,
 * normalizes and, where the text differs from the store's own form, rewrites the file. Changes to
 * profiles, saved cameras and selections go to the file at once, and a failed write leaves memory
 * as it was. Filter and resolution updates work the other way round: memory changes first and the
 * file follows at most once a second, on a flush, or when the last copy of the store goes. Most
 * checks therefore compare a snapshot with the file's text, after a flush where the write may
 * still be waiting.
 */
#include "profile/profile_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "json/record.hpp"

namespace velto::profile {
namespace {

using testing::TempFolder;

// Expects an id that is already a slug; the remaining fields are the default camera's, so a saved
// camera comes back unchanged.
CameraConfig camera(std::string id) {
  CameraConfig c = default_camera();
  // The assignment runs right to left: the name takes the moved text and the id is then copied
  // from the name.
  c.id = c.name = std::move(id);
  return c;
}

// Leaves the selected camera unset, for the store to fill in. An empty id list gives a profile
// without cameras, which the store must complete.
CameraProfileSet profile_with(std::string id, std::vector<std::string> camera_ids) {
  CameraProfileSet p;
  p.id = p.name = std::move(id);
  for (auto& c : camera_ids) p.cameras.push_back(camera(c));
  return p;
}

// Keeps the document's order, so a test can tell a replacement in place from an append.
std::vector<std::string> profile_ids(const ProfileDocument& d) {
  std::vector<std::string> ids;
  for (const auto& p : d.profiles) ids.push_back(p.id);
  return ids;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// profile file.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // Spelled out here rather than asked of the store, so that a changed default location fails a
  // test.
  std::filesystem::path default_path() const { return temp.config_folder() / "profiles.json"; }

  ProfileStore load(std::optional<std::filesystem::path> path = std::nullopt) {
    auto store = load_profile_store(std::move(path));
    // ASSERT_TRUE needs a function returning void, so a failed load is reported here with
    // EXPECT_TRUE and its message before value() is reached.
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
    return std::move(store.value());
  }

  ProfileDocument snapshot(const ProfileStore& store) { return profiles_snapshot(store).value(); }

  // The file as the store would write the document.
  std::string file_of(const ProfileDocument& d) {
    // The pretty form is the one the store writes; the compact form holds the same document but
    // counts as a different file.
    return records::write_profile_document_pretty(d);
  }

  // Outlives the stores, which are locals of the test bodies, so a write at their release still
  // happens while the fixture holds the folder.
  TempFolder temp;
};

TEST_F(ProfileStoreTest, WithoutAFileTheDefaultDocumentIsWrittenAtOnce) {
  auto store = load();
  EXPECT_EQ(store.path, default_path());
  EXPECT_EQ(snapshot(store), default_document());
  // No change has been made yet, so loading alone must have written this.
  EXPECT_EQ(testing::read_file(default_path()), file_of(default_document()));
  // Just the owner may read or write the file (0600) or enter its folder (0700).
  EXPECT_EQ(testing::permissions_of(default_path()), 0600u);
  EXPECT_EQ(testing::permissions_of(temp.config_folder()), 0700u);
  // value() removes the outer result, which tells of errors; what is left is an optional camera,
  // empty when there is none. Most calls of the store answer in these two layers.
  EXPECT_EQ(selected_camera(store).value(), default_camera());
}

TEST_F(ProfileStoreTest, AnOlderFileIsRewrittenInTheCurrentLayoutAtLoad) {
  auto path = temp.root() / "elsewhere" / "p.json";
  testing::write_file(path, R"({"selected_profile_id": "b", "profiles": [
      {"id": "a", "name": "A", "resolution": "", "rotate": "0", "mirror": "none", "fit": "contain"},
      {"id": "b", "name": "B", "resolution": "", "rotate": "0", "mirror": "none", "fit": "contain"}]})");
  auto store = load(path);
  auto document = snapshot(store);
  // Both old entries are now cameras of one profile, and the old profile selection "b" lives on as
  // its selected camera.
  EXPECT_EQ(document.profiles[0].selected_camera_id, "b");
  EXPECT_EQ(testing::read_file(path), file_of(document));
  EXPECT_EQ(selected_camera(store).value()->id, "b");
}

TEST_F(ProfileStoreTest, ACurrentFileIsNotWrittenAgainButAnyOtherFormIs) {
  // Tells whether the file was replaced: a new file moved into place has another inode, even if
  // its text is identical. A missing file gives 0.
  auto inode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  // The returned store is dropped at once. It has no waiting change, so its release writes
  // nothing.
  load();
  const ino_t written = inode_of(default_path());
  load();
  EXPECT_EQ(inode_of(default_path()), written);

  // The same document in compact form: equal once read, but not the file's form.
  testing::write_file(default_path(), records::write_profile_document_compact(default_document()));
  ::chmod(default_path().c_str(), 0600);
  // The mode was set back to 0600 first, so the form of the text is what is left to cause a
  // rewrite.
  const ino_t compact = inode_of(default_path());
  load();
  EXPECT_NE(inode_of(default_path()), compact);
  EXPECT_EQ(testing::read_file(default_path()), file_of(default_document()));
}

TEST_F(ProfileStoreTest, AnUnreadableFileStopsTheLoadAndIsLeftAlone) {
  const std::string parse = "failed to parse " + default_path().string();
  // Covers an empty file, cut-off JSON, text after the end, a top level that is no object, and
  // valid JSON with a wrong type inside.
  for (std::string text : {"", "{", "{\"profiles\": [{\"cameras\": []}]", "{} x", "[1, 2]",
                           "{\"profiles\": [{\"cameras\": 5}]}"}) {
    SCOPED_TRACE(text);
    testing::write_file(default_path(), text);
    auto store = load_profile_store(std::nullopt);
    ASSERT_FALSE(store.has_value());
    auto chain = store.error().chain();
    // Two links: the outer one names the path, the inner one holds the cause.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], parse);
    // The text must survive. Writing the default document over it would destroy profiles that a
    // user could still repair by hand.
    EXPECT_EQ(testing::read_file(default_path()), text);
  }
  // The byte 0xFE cannot occur in UTF-8, so this fails while reading, before any parsing, and the
  // message differs. The escape ends at the brace, which is no hex digit.
  testing::write_file(default_path(), "\xfe{}");
  auto store = load_profile_store(std::nullopt);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "failed to read " + default_path().string());
}

TEST_F(ProfileStoreTest, AFileThatCannotBeWrittenStopsTheLoad) {
  // A regular file stands where the folder should be, so the folder cannot be created. The error
  // names that parent, not p.json.
  testing::write_file(temp.root() / "file", "x");
  auto store = load_profile_store(temp.root() / "file" / "p.json");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "failed to create " + (temp.root() / "file").string());
}

TEST_F(ProfileStoreTest, SavingAProfileAppendsOrReplacesAndSelectsTheLast) {
  auto store = load();
  ASSERT_TRUE(save_profile(store, profile_with("one", {"a"})).has_value());
  ASSERT_TRUE(save_profile(store, profile_with("two", {"b"})).has_value());
  auto document = save_profile(store, profile_with("three", {"c"})).value();
  EXPECT_EQ(document.selected_profile_id, "three");

  // The known id is replaced whole and in its old place, so the last entry, and with it the
  // selection, is still "three".
  document = save_profile(store, profile_with("one", {"x", "y"})).value();
  EXPECT_EQ(profile_ids(document), (std::vector<std::string>{"default", "one", "two", "three"}));
  EXPECT_EQ(document.profiles[1].cameras.size(), 2u);
  EXPECT_EQ(document.selected_profile_id, "three");

  document = save_profile(store, profile_with("One", {})).value();  // ids compare exactly
  EXPECT_EQ(document.profiles.size(), 5u);
  EXPECT_EQ(document.selected_profile_id, "One");
  // Saving normalizes the profile, so the empty camera list gains the default camera.
  EXPECT_EQ(document.profiles.back().cameras, std::vector{default_camera()});

  // The profile is stored under its slug, not under the id that was passed in.
  document = save_profile(store, profile_with("Living Room!", {"a"})).value();
  EXPECT_EQ(document.profiles.back().id, "Living-Room");
  EXPECT_EQ(testing::read_file(store.path), file_of(document));
  EXPECT_EQ(snapshot(store), document);
}

TEST_F(ProfileStoreTest, DeletingProfiles) {
  auto store = load();
  ASSERT_TRUE(save_profile(store, profile_with("p", {"a"})).has_value());
  std::filesystem::remove(store.path);  // shows which calls write
  // The default profile cannot be deleted, and "P" does not match "p". Both are answers of false
  // rather than errors.
  EXPECT_FALSE(delete_profile(store, "default").value());
  EXPECT_FALSE(delete_profile(store, "P").value());
  EXPECT_FALSE(std::filesystem::exists(store.path));
  EXPECT_TRUE(delete_profile(store, "p").value());
  auto document = snapshot(store);
  EXPECT_EQ(profile_ids(document), std::vector<std::string>{"default"});
  // Saving "p" had selected it, so its deletion must also move the selection.
  EXPECT_EQ(document.selected_profile_id, "default");
  EXPECT_EQ(testing::read_file(store.path), file_of(document));
}

TEST_F(ProfileStoreTest, DeletingCameras) {
  auto store = load();
  ASSERT_TRUE(save_profile(store, profile_with("p", {"only"})).has_value());
  // The default camera of the default profile stays.
  EXPECT_EQ(delete_camera(store, "default", "default").value(), CameraDeleteOutcome::not_removed);
  // The profile is looked up first, so an unknown one has its own outcome, while an unknown camera
  // is just not removed.
  EXPECT_EQ(delete_camera(store, "nope", "only").value(), CameraDeleteOutcome::profile_unknown);
  EXPECT_EQ(delete_camera(store, "p", "other").value(), CameraDeleteOutcome::not_removed);
  EXPECT_EQ(delete_camera(store, "p", "only").value(), CameraDeleteOutcome::removed);
  auto p = snapshot(store).profiles[1];
  // A profile is not left without cameras: removing "only" brings in the default camera and
  // selects it.
  EXPECT_EQ(p.cameras, std::vector{default_camera()});
  EXPECT_EQ(p.selected_camera_id, "default");
  // Camera "default" of another profile may go; the profile gets it back.
  EXPECT_EQ(delete_camera(store, "p", "default").value(), CameraDeleteOutcome::removed);

  ASSERT_TRUE(save_camera(store, "default", camera("second")).value().has_value());
  ASSERT_TRUE(select_camera(store, "default", "second").value().has_value());
  EXPECT_EQ(delete_camera(store, "default", "second").value(), CameraDeleteOutcome::removed);
  // The removed camera was the selected one, so the selection moves to a camera that still exists.
  EXPECT_EQ(snapshot(store).profiles[0].selected_camera_id, "default");
}

TEST_F(ProfileStoreTest, SavingACameraSelectsTheLastCameraOfItsProfile) {
  auto store = load();
  // An unknown profile is an empty optional, not an error, and no profile is created for it.
  EXPECT_EQ(save_camera(store, "nope", camera("a")).value(), std::nullopt);
  ASSERT_TRUE(save_camera(store, "default", camera("a")).value().has_value());
  auto document = save_camera(store, "default", camera("b")).value().value();
  EXPECT_EQ(document.profiles[0].selected_camera_id, "b");
  CameraConfig changed = camera("a");
  changed.rotate = "45";
  changed.background_blur = 99;
  document = save_camera(store, "default", changed).value().value();
  const auto& cameras = document.profiles[0].cameras;
  // The cameras are default, a and b. Saving "a" again replaced entry 1 instead of adding a
  // fourth, and applied the value rules: 45 became 0 and 99 became 30.
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[1].id, "a");
  EXPECT_EQ(cameras[1].rotate, "0");
  EXPECT_EQ(cameras[1].background_blur, 30);
  EXPECT_EQ(document.profiles[0].selected_camera_id, "b");  // the last entry, not the saved one
  EXPECT_EQ(document.selected_profile_id, "default");
}

// The fits the dashboard and viewer pages offer ("contain", "real"), and
// "cover" of older files, are kept through every change, the file and the
// next start; any other text becomes "contain".
TEST_F(ProfileStoreTest, EveryLegalFitIsKeptThroughChangesAndAReload) {
  // The text handed to the store and the text that must come out, whichever way it went in.
  struct Case {
    const char* given;
    const char* kept;
  };
  // Matching is exact: neither case, a trailing space nor a line break is forgiven.
  const Case cases[] = {
      {"contain", "contain"}, {"real", "real"}, {"cover", "cover"}, {"Real", "contain"},
      {"real ", "contain"},   {"", "contain"},  {"fill", "contain"},  {"contain\n", "contain"},
  };
  const std::size_t count = std::size(cases);
  // Each way in has its own id prefix, so the cameras of one case do not replace one another.
  auto saved_id = [](std::size_t i) { return "saved" + std::to_string(i); };
  auto shown_id = [](std::size_t i) { return "shown" + std::to_string(i); };
  auto fit_of = [](const ProfileDocument& d, const std::string& id) {
    for (const auto& c : d.profiles[0].cameras) {
      if (c.id == id) return c.fit;
    }
    // Differs from every expected fit, so a lost camera cannot pass. It is a std::string because
    // both returns of the lambda must have the same type.
    return std::string("(missing)");
  };

  // A file from elsewhere holds one camera per case.
  ProfileDocument file = default_document();
  for (std::size_t i = 0; i < count; ++i) {
    CameraConfig c = camera("file" + std::to_string(i));
    c.fit = cases[i].given;
    file.profiles[0].cameras.push_back(c);
  }
  // Written past the store, so the illegal fits really are in the file and loading has to correct
  // them.
  testing::write_file(default_path(), file_of(file));
  auto store = load();
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].given);
    EXPECT_EQ(fit_of(snapshot(store), "file" + std::to_string(i)), cases[i].kept);

    CameraConfig saved = camera(saved_id(i));
    saved.fit = cases[i].given;
    auto document = save_camera(store, "default", saved).value();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(fit_of(*document, saved_id(i)), cases[i].kept);

    // Saved first with the default fit, so the fit under test arrives through the display update
    // alone.
    ASSERT_TRUE(save_camera(store, "default", camera(shown_id(i))).value().has_value());
    auto shown = update_camera_display(store, "default", shown_id(i), {"0", "none", cases[i].given}).value();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->fit, cases[i].kept);
  }

  // Reads the file while the first store is still alive, so nothing here depends on a write at
  // release.
  const ProfileDocument reloaded = snapshot(load());
  EXPECT_EQ(reloaded, snapshot(store));
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].given);
    EXPECT_EQ(fit_of(reloaded, "file" + std::to_string(i)), cases[i].kept);
    EXPECT_EQ(fit_of(reloaded, saved_id(i)), cases[i].kept);
    EXPECT_EQ(fit_of(reloaded, shown_id(i)), cases[i].kept);
  }
}

TEST_F(ProfileStoreTest, SelectionsOfUnknownIdsWriteNothing) {
  auto store = load();
  ASSERT_TRUE(save_profile(store, profile_with("p", {"a", "b"})).has_value());
  // With the file gone, any write would show by bringing it back.
  std::filesystem::remove(store.path);
  EXPECT_EQ(select_profile(store, "nope").value(), std::nullopt);
  EXPECT_EQ(select_camera(store, "p", "nope").value(), std::nullopt);
  EXPECT_EQ(select_camera(store, "nope", "a").value(), std::nullopt);
  EXPECT_EQ(update_camera_display(store, "p", "nope", {"90", "h", "cover"}).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store.path));

  EXPECT_EQ(select_profile(store, "default").value()->id, "default");
  // Works although "p" is no longer the selected profile, because the profile is named in the
  // call.
  EXPECT_EQ(select_camera(store, "p", "b").value()->id, "b");
  auto document = snapshot(store);
  EXPECT_EQ(document.selected_profile_id, "default");  // a camera selection keeps the profile's
  EXPECT_EQ(document.profiles[1].selected_camera_id, "b");
  EXPECT_EQ(testing::read_file(store.path), file_of(document));
}

TEST_F(ProfileStoreTest, CameraUpdates) {
  auto store = load();
  ASSERT_TRUE(save_profile(store, profile_with("p", {"a"})).has_value());
  // Saving "p" selected it. The filter and resolution updates below look just in the selected
  // profile, so "default" must be selected again.
  ASSERT_TRUE(select_profile(store, "default").value().has_value());

  // The display update names its profile and so reaches an unselected one. Its fields are judged
  // one by one: the legal 270 is kept beside two replaced texts.
  auto shown = update_camera_display(store, "p", "a", {"270", "H", "fill"}).value().value();
  EXPECT_EQ(shown.rotate, "270");
  EXPECT_EQ(shown.mirror, "none");
  EXPECT_EQ(shown.fit, "contain");

  // "a" lives only in the unselected profile "p".
  EXPECT_EQ(update_camera_filters(store, "a", {"blur", "#FFFFFF", 10, 10, "male"}).value(), std::nullopt);
  EXPECT_EQ(update_camera_resolution(store, "a", "1280x720", "30").value(), std::nullopt);

  auto filtered = update_camera_filters(store, "default", {"image", "#ABCDEF", 200, 255, "robot"}).value().value();
  EXPECT_EQ(filtered.background_mode, "image");
  EXPECT_EQ(filtered.background_color, "#abcdef");
  EXPECT_EQ(filtered.background_blur, 30);
  EXPECT_EQ(filtered.beauty_strength, 100);
  EXPECT_EQ(filtered.avatar_id, "none");
  auto sized = update_camera_resolution(store, "default", "1080x1080", "59.94").value().value();
  // Normalizing a whole camera turns this size into 1920x1080; the update keeps it as given.
  EXPECT_EQ(sized.resolution, "1080x1080");
  EXPECT_EQ(sized.frame_rate, "59.94");
  EXPECT_EQ(selected_camera(store).value(), sized);
  // Only a size no camera has is not kept.
  std::string beyond(records::max_resolution_bytes + 1, '1');
  // One byte over the bound gives the empty text, and the update still succeeds.
  EXPECT_EQ(update_camera_resolution(store, "default", beyond, std::nullopt).value().value().resolution, "");
  // These updates may still be waiting in memory; without the flush the file could hold an earlier
  // state.
  ASSERT_TRUE(flush_profiles(store));
  EXPECT_EQ(testing::read_file(store.path), file_of(snapshot(store)));
}

TEST_F(ProfileStoreTest, CameraUpdatesChangeOnlyTheFieldsGiven) {
  auto store = load();
  ASSERT_TRUE(update_camera_filters(store, "default", {"blur", "#abcdef", 12, 0, "none"}).value());
  ASSERT_TRUE(update_camera_resolution(store, "default", "1280x720", "60").value());
  const auto stored = selected_camera(store).value().value();
  // Flushing before the file is removed matters: a write still waiting could recreate it later and
  // look like a write by the empty updates below.
  ASSERT_TRUE(flush_profiles(store));
  std::filesystem::remove(store.path);

  // Nothing given: the camera is answered as stored and no file is written.
  EXPECT_EQ(update_camera_filters(store, "default", {}).value(), stored);
  EXPECT_EQ(update_camera_resolution(store, "default", std::nullopt, std::nullopt).value(), stored);
  EXPECT_FALSE(std::filesystem::exists(store.path));

  // A field left unset means "keep the stored value", so the mode and colour set above must
  // survive.
  CameraFiltersChange blur_only;
  blur_only.background_blur = 20;
  auto blurred = update_camera_filters(store, "default", blur_only).value().value();
  EXPECT_EQ(blurred.background_mode, "blur");
  EXPECT_EQ(blurred.background_color, "#abcdef");
  EXPECT_EQ(blurred.background_blur, 20);
  auto rated = update_camera_resolution(store, "default", std::nullopt, "30").value().value();
  EXPECT_EQ(rated.resolution, "1280x720");
  EXPECT_EQ(rated.frame_rate, "30");
  ASSERT_TRUE(flush_profiles(store));
  EXPECT_EQ(testing::read_file(store.path), file_of(snapshot(store)));
}

// Device settings arrive at the rate clients send them; the file gets at
// most one write a second of them, the last one when the store goes.
TEST_F(ProfileStoreTest, CameraUpdatesReachTheFileAtMostOnceASecondAndAtRelease) {
  // Held in an optional so that reset() can release the store in the middle of the test.
  std::optional<ProfileStore> store = load();
  // Copied, because the path is needed after the store is gone.
  const std::filesystem::path path = store->path;
  auto inode = [&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  std::vector<ino_t> written{inode()};
  const auto began = std::chrono::steady_clock::now();
  // Thirty changes with five pauses of 10 ms each take at least 1.5 seconds, long enough for a
  // write that had to wait.
  for (std::uint8_t blur = 1; blur <= 30; ++blur) {
    CameraFiltersChange change;
    change.background_blur = blur;
    ASSERT_TRUE(update_camera_filters(*store, "default", change).value());
    // Reads see the change at once.
    EXPECT_EQ(selected_camera(*store).value()->background_blur, blur);
    for (int i = 0; i < 5; ++i) {
      // Compared just with the latest inode, so a number the file system uses again later still
      // counts as a replacement.
      if (inode() != written.back()) written.push_back(inode());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Each replacement is a new file: one right away, then one per second.
  EXPECT_GE(written.size(), 2u);
  // The first entry is the file from loading and is not counted. In 1.6 seconds at most 3
  // replacements pass, where one at once and one a second later are expected; the rest is slack
  // for timing.
  EXPECT_LE(static_cast<double>(written.size() - 1), seconds + 1.5) << seconds;

  // A change written at once takes the waiting ones along.
  ASSERT_TRUE(update_camera_resolution(*store, "default", "1280x720", std::nullopt).value());
  // Saving writes the whole document, so the resolution change waiting since the line above must
  // be in the file too.
  ASSERT_TRUE(save_profile(*store, profile_with("p", {"a"})).has_value());
  EXPECT_EQ(testing::read_file(path), file_of(snapshot(*store)));
  // Saving selected "p", whose one camera is "a". Without this step the next filter update would
  // not find camera "default".
  ASSERT_TRUE(select_profile(*store, "default").value());

  // The last change goes to the file when the last copy of the store goes.
  CameraFiltersChange last;
  last.background_mode = "blur";
  ASSERT_TRUE(update_camera_filters(*store, "default", last).value());
  // Taken before the release, since the store cannot be asked afterwards. No flush is called, so
  // the release alone must write the change.
  const ProfileDocument expected = snapshot(*store);
  store.reset();
  EXPECT_EQ(testing::read_file(path), file_of(expected));
  EXPECT_EQ(snapshot(load(path)).profiles, expected.profiles);
}

TEST_F(ProfileStoreTest, AFailedDeferredWriteIsReportedAndTheChangeStaysInMemory) {
  auto store = load();
  std::filesystem::remove(store.path);
  std::filesystem::create_directory(store.path);  // no file can replace a folder
  // Atomic because the report may come from another thread while this one polls it.
  std::atomic<int> reported{0};
  CameraFiltersChange change;
  change.background_blur = 7;
  // The call succeeds although its write cannot: it answers for the change in memory, and the
  // callback hears of the failure later.
  ASSERT_TRUE(update_camera_filters(store, "default", change, [&](const Error&) { ++reported; }).value());
  EXPECT_EQ(selected_camera(store).value()->background_blur, 7);
  // Waits up to 30 seconds (3000 times 10 ms) but stops at the first report, so a slow machine
  // does not fail the test.
  for (int i = 0; i < 3000 && reported == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reported, 1);
  EXPECT_FALSE(flush_profiles(store));
  // Removing a folder this way works just when it is empty. The flush that follows shows that the
  // failed change was still waiting to be written.
  std::filesystem::remove(store.path);
  ASSERT_TRUE(flush_profiles(store));
  EXPECT_EQ(testing::read_file(store.path), file_of(snapshot(store)));
}

TEST_F(ProfileStoreTest, ImportTakesEitherLayoutAndARefusalChangesNothing) {
  auto store = load();
  auto legacy = json::read_json_text<json::Value>(R"({"selected_profile_id": "x", "profiles": [
      {"id": "x", "name": "X", "resolution": "", "rotate": "90", "mirror": "none", "fit": "cover"}]})");
  // Importing takes the same two layouts as loading and answers with the document as stored, here
  // one migrated from the older layout.
  auto imported = import_profiles(store, legacy.value()).value();
  EXPECT_EQ(imported.profiles[0].cameras[0].id, "x");
  EXPECT_EQ(snapshot(store), imported);
  EXPECT_EQ(testing::read_file(store.path), file_of(imported));

  auto refused = import_profiles(store, json::Value("not a document"));
  ASSERT_FALSE(refused.has_value());
  // A refused value must leave the earlier import in place.
  EXPECT_EQ(snapshot(store), imported);
}

TEST_F(ProfileStoreTest, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
  auto store = load();
  ASSERT_TRUE(save_camera(store, "default", camera("a")).value().has_value());
  const auto before = snapshot(store);
  // Shares the record, and so the memory, with the first store but writes to another path. A
  // failed write through it can thus be checked through the first store.
  ProfileStore blocked{temp.root() / "blocked" / "profiles.json", store.record};
  // Creates a folder at the very path of the file, so no file can be put there.
  std::filesystem::create_directories(blocked.path);

  auto failed = save_camera(blocked, "default", camera("b"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to write " + blocked.path.string());
  // The camera "b" must not show up in the shared memory, since its write failed.
  EXPECT_EQ(snapshot(store), before);
  EXPECT_FALSE(select_camera(blocked, "default", "default").has_value());
  EXPECT_FALSE(import_profiles(blocked, json::Value::object({})).has_value());
  EXPECT_EQ(snapshot(store), before);
  EXPECT_EQ(testing::read_file(store.path), file_of(before));
  // A failed write must not leave a partly written file beside its target.
  EXPECT_TRUE(testing::other_files(blocked.path.parent_path(), {"profiles.json"}).empty());

  ASSERT_TRUE(save_camera(store, "default", camera("b")).value().has_value());
  // Default, a and b: the record is still usable after the failures, and the refused "b" was added
  // once, by this call.
  EXPECT_EQ(snapshot(store).profiles[0].cameras.size(), 3u);
}

TEST_F(ProfileStoreTest, ConcurrentChangesAreAllKept) {
  auto store = load();
  constexpr int threads = 8;
  constexpr int cameras = 10;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop goes on changing it; the store may be taken by
    // reference because the threads are joined before it goes.
    pool.emplace_back([&, t] {
      for (int i = 0; i < cameras; ++i) {
        auto id = "cam" + std::to_string(t) + "_" + std::to_string(i);
        // In a thread, a failed assertion ends just this lambda, not the test.
        ASSERT_TRUE(save_camera(store, "default", camera(id)).value().has_value());
        (void)profiles_snapshot(store);
      }
    });
  }
  for (auto& th : pool) th.join();
  auto document = snapshot(store);
  // Eight threads with ten cameras each and the default camera make 81. A change built on an
  // outdated document would lose cameras and lower the count. The order depends on timing, so it
  // is not checked.
  EXPECT_EQ(document.profiles[0].cameras.size(), threads * cameras + 1u);
  EXPECT_EQ(testing::read_file(store.path), file_of(document));
}

}  // namespace
}  // namespace velto::profile
