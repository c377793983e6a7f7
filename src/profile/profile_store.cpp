/*
 * Loads the profiles file, keeps its document in a shared record and applies edits to it. An edit
 * hands a lambda to `change` or `change_later`; the lambda works on a copy, using the find helpers
 * and the normalising functions, and answers with write or keep. `change` puts the copy on disk
 * before it takes effect, while `change_later` only marks it for the deferred writer, which comes
 * back through write_unsaved. Both ways share the record's unsaved mark and its published set of
 * camera ids. load_profile_store comes first, as it builds the record that the edits and reads
 * need.
 */
#include "profile/profile_store.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/deferred_writer.hpp"
#include "common/record_store.hpp"
#include "json/parse.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::profile {

// The document, and the writer of the device-settings changes, which the
// file receives at most once per `write_interval`; the record's release
// writes what is left.
struct ProfileRecord : RecordStore<ProfileDocument> {
  // The document is handed to the base as an lvalue because the body still reads it to publish the
  // first set of ids. The callback captures `this`, so the record must stay at one address; its
  // atomic member already rules out copying and moving.
  ProfileRecord(std::filesystem::path file, ProfileDocument document, std::chrono::milliseconds write_interval)
      : RecordStore(std::string(poisoned_message), document),
        path(std::move(file)),
        deferred(write_interval, [this] { return write_unsaved(); }) {
    publish_source_ids(document);
  }
  ~ProfileRecord();

  // Called in the writer turn with the copy that takes the record's place.
  void publish_source_ids(const ProfileDocument& document) {
    // Camera ids are gathered from every profile, not just the selected one, and an id used twice
    // is held once.
    auto ids = std::make_shared<SourceIds>();
    for (const auto& profile : document.profiles) {
      for (const auto& camera : profile.cameras) ids->insert(camera.id);
    }
    // An equal set is not stored again, so the pointer that source_ids_generation returns stays
    // the same after, say, a change of blur. The load and the store are two separate steps, so two
    // publishers at once could overwrite each other; the writer turn prevents that.
    auto current = source_ids.load();
    if (!current || *current != *ids) source_ids.store(std::move(ids));
  }

  // Writes the document when memory holds changes the file lacks.
  Result<void> write_unsaved() {
    // The unsaved mark is read inside the writer turn, so a full write that finished just before
    // is noticed and the file is not written twice. The edit leaves the document alone; it only
    // decides between writing and keeping.
    return change([&](ProfileDocument&) { return deferred.unsaved() ? write() : keep(); },
                  [&](const ProfileDocument& document) -> Result<void> {
                    auto written = persist_profiles(path, document);
                    // The mark is cleared only after a successful write, so a failed one leaves
                    // the changes due for the next try.
                    if (written) deferred.saved();
                    return written;
                  });
  }

  const std::filesystem::path path;
  // Replaced as a whole and never edited in place, so a reader that loaded the old set can go on
  // using it without a lock.
  std::atomic<std::shared_ptr<const SourceIds>> source_ids;
  // Declared last, so it is destroyed first, while the path and the ids that its callback may
  // touch still exist.
  DeferredWriter deferred;
};

// The deferred writer is stopped before the last write so that its own tries do not run beside it.
// No caller is left to receive a result, so a failure goes to the deferred writer's report. This
// has to happen in the body, where the members and the base record are still alive.
ProfileRecord::~ProfileRecord() {
  deferred.stop();
  if (!deferred.unsaved()) return;
  if (auto written = write_unsaved(); !written) deferred.report(written.error());
}

namespace {

// One writer turn over a copy of the document: `edit` changes the copy and
// answers write(answer) to store it or keep(answer). The write takes the
// deferred changes along.
template <class Edit>
auto change(const ProfileStore& store, Edit&& edit) {
  return store.record->change(std::forward<Edit>(edit), [&](const ProfileDocument& document) -> Result<void> {
    auto written = persist_profiles(store.path, document);
    // The file now holds the whole document, so earlier deferred changes are on disk too. If a
    // blur change is waiting when a profile is selected, this one write covers both and the mark
    // is cleared. After a failed write neither the mark nor the published ids move, in step with
    // the document, which also stays as it was.
    if (written) {
      store.record->deferred.saved();
      store.record->publish_source_ids(document);
    }
    return written;
  });
}

// The same turn, but a written copy reaches the file later.
// `kind` tells the changes apart whose failures are reported apart.
template <class Edit>
auto change_later(const ProfileStore& store, std::string_view kind, DeferredFailure on_failure, Edit&& edit) {
  // This step does no file work and always succeeds, so the edited copy goes into memory at once.
  // A later write failure therefore cannot show in the returned result; it reaches the caller only
  // through `on_failure`.
  return store.record->change(std::forward<Edit>(edit), [&](const ProfileDocument& document) -> Result<void> {
    store.record->deferred.defer(kind, std::move(on_failure));
    store.record->publish_source_ids(document);
    return {};
  });
}

// Serves const and mutable lists alike, as the iterator type follows the list; end() means the id
// is unknown.
template <class List>
auto find_id(List& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.id == id; });
}

// The pointer leads into the document's vector, so adding or erasing profiles, which
// normalize_document may do, can leave it dangling.
CameraProfileSet* find_profile(ProfileDocument& document, std::string_view id) {
  auto it = find_id(document.profiles, id);
  return it == document.profiles.end() ? nullptr : &*it;
}

// Accepts the null of a failed find_profile, so the two lookups can be nested and a single null
// check covers both an unknown profile and an unknown camera.
CameraConfig* find_camera(CameraProfileSet* profile, std::string_view id) {
  if (profile == nullptr) return nullptr;
  auto it = find_id(profile->cameras, id);
  return it == profile->cameras.end() ? nullptr : &*it;
}

// The camera of the selected profile, without falling back to another profile.
CameraConfig* find_selected_profile_camera(ProfileDocument& document, std::string_view camera_id) {
  return find_camera(find_profile(document, document.selected_profile_id), camera_id);
}

Result<ProfileDocument> read_profile_file(const std::filesystem::path& path) {
  // With no readable metadata, as for a missing file, the store starts from the defaults. A file
  // that is there but cannot be read or parsed is an error instead, so load_profile_store returns
  // before its write could replace that content with defaults.
  if (!platform::file_metadata_readable(path)) return default_document();
  auto text = platform::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = json::parse_json_text(*text);
  auto unparsable = [&](const json::ReadError& e) {
    return std::unexpected(Error(e.to_string()).context("failed to parse " + path.string()));
  };
  if (!parsed) return unparsable(parsed.error());
  auto document = decode_profile_document(std::move(*parsed));
  if (!document) return unparsable(document.error());
  return std::move(*document);
}

Result<void> create_profile_folder(const std::filesystem::path& path) {
  // A bare file name such as "profiles.json" has no parent part, so there is no folder to create.
  if (auto folder = path.parent_path(); !folder.empty()) return platform::create_private_folders(folder);
  return {};
}

}  // namespace

Result<ProfileStore> load_profile_store(std::optional<std::filesystem::path> profile_file,
                                        std::chrono::milliseconds write_interval) {
  auto base = platform::config_home();
  // The current folder stands in when no configuration folder is found.
  if (!base) base = platform::current_folder();
  if (!base) return fail("failed to locate profile directory");
  std::filesystem::path path =
      profile_file ? std::move(*profile_file) : *base / platform::app_folder_name / "profiles.json";
  auto document = read_profile_file(path);
  if (!document) return std::unexpected(std::move(document.error()));
  // Nobody else holds the store yet, so the write needs no writer turn. A file
  // that is current already is not written again: it would cost two flushes
  // to disk on every start.
  if (auto made = create_profile_folder(path); !made) return std::unexpected(std::move(made.error()));
  if (auto saved = platform::replace_file_unless_same(path, records::write_profile_document_pretty(*document),
                                                      platform::private_file_mode);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The record takes a copy of the path, because the store's own copy is moved out on the next
  // line. The file matches the document by now, so the record starts with nothing left to write.
  auto record = std::make_shared<ProfileRecord>(path, std::move(*document), write_interval);
  return ProfileStore{std::move(path), std::move(record)};
}

Result<void> persist_profiles(const std::filesystem::path& path, const ProfileDocument& document) {
  // Checked before each write, not only at load, so a folder removed while the program runs is
  // made again.
  if (auto made = create_profile_folder(path); !made) return made;
  return platform::replace_file(path, records::write_profile_document_pretty(document),
                               platform::private_file_mode);
}

Result<void> save_profiles(const ProfileStore& store) {
  // The edit changes nothing but still answers write, so the file is replaced even when memory
  // holds no new changes; flush_profiles skips the write in that case.
  return change(store, [](ProfileDocument&) { return write(); });
}

Result<void> flush_profiles(const ProfileStore& store) { return store.record->write_unsaved(); }

// Callers compare the pointer with one they kept. Keeping it also keeps that set alive, so a later
// set cannot turn up at the same address and pass for the old one.
std::shared_ptr<const void> source_ids_generation(const ProfileStore& store) {
  return store.record->source_ids.load();
}

bool names_source(const ProfileStore& store, std::string_view device_id) {
  // The local pointer holds the set through the lookup even if a change publishes a new one
  // meanwhile. The transparent hash and equality let a string_view be looked up without building a
  // string.
  auto ids = store.record->source_ids.load();
  return ids && ids->contains(device_id);
}

Result<ProfileDocument> profiles_snapshot(const ProfileStore& store) {
  return store.record->snapshot();
}

Result<std::optional<CameraConfig>> selected_camera(const ProfileStore& store) {
  // `current` has to live until the return, since the reference and both iterators below point
  // into the document it holds; the camera is copied out at the end.
  auto current = store.record->view();
  if (!current) return std::unexpected(current.error());
  const ProfileDocument& document = **current;
  if (document.profiles.empty()) return std::nullopt;
  auto profile = find_id(document.profiles, document.selected_profile_id);
  // A selection that names nothing falls back to the first entry; only an empty list gives no
  // camera.
  if (profile == document.profiles.end()) profile = document.profiles.begin();
  if (profile->cameras.empty()) return std::nullopt;
  auto camera = find_id(profile->cameras, profile->selected_camera_id);
  if (camera == profile->cameras.end()) camera = profile->cameras.begin();
  return *camera;
}

Result<ProfileDocument> import_profiles(const ProfileStore& store, json::Value document) {
  // Decoding happens before the writer turn, so a bad document is turned away without starting
  // one, and other writers do not wait for the parsing.
  auto decoded = decode_profile_document(std::move(document));
  if (!decoded) return fail(decoded.error().to_string());
  return change(store, [&](ProfileDocument& copy) {
    // A copy is needed, because the next line moves the same document out as the answer.
    copy = *decoded;
    return write(std::move(*decoded));
  });
}

Result<std::optional<CameraProfileSet>> select_profile(const ProfileStore& store,
                                                       std::string_view profile_id) {
  return change(store, [&](ProfileDocument& copy) {
    CameraProfileSet* profile = find_profile(copy, profile_id);
    // keep ends the turn with neither a write nor a change in memory; the empty optional tells the
    // caller that the id is unknown.
    if (profile == nullptr) return keep(std::optional<CameraProfileSet>());
    copy.selected_profile_id = profile->id;
    return write(std::optional(*profile));
  });
}

Result<ProfileDocument> save_profile(const ProfileStore& store, CameraProfileSet profile) {
  return change(store, [&](ProfileDocument& copy) {
    // Normalised before the lookup, because stored ids are slugs: "Front Desk" becomes
    // "Front-Desk" and replaces the profile of that id instead of being added beside it.
    CameraProfileSet saved = normalize_profile(std::move(profile));
    if (CameraProfileSet* existing = find_profile(copy, saved.id)) {
      *existing = std::move(saved);
    } else {
      copy.profiles.push_back(std::move(saved));
    }
    copy.selected_profile_id = copy.profiles.back().id;
    normalize_document(copy);
    // The answer is a copy taken after normalising, so the caller sees the document as it is
    // stored, repairs included.
    return write(ProfileDocument(copy));
  });
}

Result<bool> delete_profile(const ProfileStore& store, std::string_view profile_id) {
  // Refused up front: normalize_document would put a fresh default profile in its place, so a
  // deletion would really be a reset.
  if (profile_id == default_id()) return false;
  return change(store, [&](ProfileDocument& copy) {
    // Ids may repeat, and every profile with this one goes; otherwise a second match would surface
    // in later lookups.
    auto removed = std::erase_if(copy.profiles, [&](const auto& p) { return p.id == profile_id; });
    if (removed == 0) return keep(false);
    // The default profile cannot be deleted here, which makes it a sound fallback for the
    // selection.
    if (copy.selected_profile_id == profile_id) copy.selected_profile_id = default_id();
    normalize_document(copy);
    return write(true);
  });
}

Result<std::optional<CameraConfig>> select_camera(const ProfileStore& store,
                                                  std::string_view profile_id,
                                                  std::string_view camera_id) {
  return change(store, [&](ProfileDocument& copy) {
    CameraProfileSet* profile = find_profile(copy, profile_id);
    CameraConfig* camera = find_camera(profile, camera_id);
    // A null camera also covers an unknown profile, so `profile` is valid below. The selected
    // profile stays as it is; only the camera choice inside the given profile changes.
    if (camera == nullptr) return keep(std::optional<CameraConfig>());
    profile->selected_camera_id = camera->id;
    return write(std::optional(*camera));
  });
}

Result<std::optional<ProfileDocument>> save_camera(const ProfileStore& store,
                                                   std::string_view profile_id,
                                                   CameraConfig camera) {
  return change(store, [&](ProfileDocument& copy) {
    CameraProfileSet* profile = find_profile(copy, profile_id);
    if (profile == nullptr) return keep(std::optional<ProfileDocument>());
    // The slug must be known before the search, so that a camera saved again under the same raw id
    // finds its stored entry.
    CameraConfig saved = normalize_camera(std::move(camera));
    if (CameraConfig* existing = find_camera(profile, saved.id)) {
      *existing = std::move(saved);
    } else {
      profile->cameras.push_back(std::move(saved));
    }
    profile->selected_camera_id = profile->cameras.back().id;
    normalize_document(copy);
    return write(std::optional(copy));
  });
}

Result<CameraDeleteOutcome> delete_camera(const ProfileStore& store, std::string_view profile_id,
                                          std::string_view camera_id) {
  // Only this pair is protected; a camera "default" in another profile can be deleted.
  if (profile_id == default_id() && camera_id == default_id()) {
    return CameraDeleteOutcome::not_removed;
  }
  return change(store, [&](ProfileDocument& copy) {
    CameraProfileSet* profile = find_profile(copy, profile_id);
    if (profile == nullptr) return keep(CameraDeleteOutcome::profile_unknown);
    auto removed =
        std::erase_if(profile->cameras, [&](const auto& c) { return c.id == camera_id; });
    if (removed == 0) return keep(CameraDeleteOutcome::not_removed);
    // If the selected camera goes, the first one left takes over. Deleting the sole camera "cam1"
    // leaves an empty list and the selection "default"; normalize_document then adds a camera of
    // that id, so the selection holds.
    if (profile->selected_camera_id == camera_id) {
      profile->selected_camera_id =
          profile->cameras.empty() ? default_id() : profile->cameras.front().id;
    }
    normalize_document(copy);
    return write(CameraDeleteOutcome::removed);
  });
}

Result<std::optional<CameraConfig>> update_camera_display(
    const ProfileStore& store, std::string_view profile_id, std::string_view camera_id,
    const records::ProfileDisplaySettings& display) {
  return change(store, [&](ProfileDocument& copy) {
    CameraConfig* camera = find_camera(find_profile(copy, profile_id), camera_id);
    if (camera == nullptr) return keep(std::optional<CameraConfig>());
    // The three fields are replaced together, and a value outside its set becomes the default
    // rather than keeping the stored one. Unlike the deferred updates below, this writes even when
    // nothing differs.
    camera->rotate = normalize_rotate(display.rotate);
    camera->mirror = normalize_mirror(display.mirror);
    camera->fit = normalize_fit(display.fit);
    return write(std::optional(*camera));
  });
}

Result<std::optional<CameraConfig>> update_camera_filters(const ProfileStore& store, std::string_view camera_id,
                                                          const CameraFiltersChange& given, DeferredFailure on_failure) {
  return change_later(store, "filters", std::move(on_failure), [&](ProfileDocument& copy) {
    CameraConfig* camera = find_selected_profile_camera(copy, camera_id);
    if (camera == nullptr) return keep(std::optional<CameraConfig>());
    // Kept for comparison after the rules have run, not before: with 30 stored, a given blur of 45
    // is cut to 30, the cameras are equal and no write is scheduled.
    CameraConfig before = *camera;
    if (given.background_mode) camera->background_mode = normalize_background_mode(*given.background_mode);
    if (given.background_color) camera->background_color = normalize_background_color(*given.background_color);
    if (given.background_blur) camera->background_blur = std::min(*given.background_blur, max_background_blur);
    if (given.beauty_strength) camera->beauty_strength = std::min(*given.beauty_strength, max_beauty_strength);
    if (given.avatar_id) camera->avatar_id = normalize_avatar(*given.avatar_id);
    // The caller gets the camera either way, so an empty answer means only that the selected
    // profile has no such camera.
    if (*camera == before) return keep(std::optional(*camera));
    return write(std::optional(*camera));
  });
}

Result<std::optional<CameraConfig>> update_camera_resolution(const ProfileStore& store,
                                                             std::string_view camera_id,
                                                             std::optional<std::string_view> resolution,
                                                             std::optional<std::string_view> frame_rate,
                                                             DeferredFailure on_failure) {
  // A separate kind from "filters", so the failure callbacks of the two sorts of change are told
  // apart.
  return change_later(store, "resolution", std::move(on_failure), [&](ProfileDocument& copy) {
    CameraConfig* camera = find_selected_profile_camera(copy, camera_id);
    if (camera == nullptr) return keep(std::optional<CameraConfig>());
    CameraConfig before = *camera;
    // An absent value leaves the field alone, while a given one that is too long clears it to "".
    if (resolution) camera->resolution = bounded_resolution(*resolution);
    if (frame_rate) camera->frame_rate = std::string(*frame_rate);
    if (*camera == before) return keep(std::optional(*camera));
    return write(std::optional(*camera));
  });
}

}  // namespace velto::profile
