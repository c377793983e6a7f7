// ---------------------------------------------------------------------------
// Profiles and sources
// ---------------------------------------------------------------------------

function fallbackCamera() {
  return { id: "default", name: "default", resolution: "", rotate: "0", mirror: "none", fit: "contain" };
}

function fallbackProfileDocument() {
  return {
    version: 1,
    selected_profile_id: selectedProfileId || "default",
    profiles: [{ id: "default", name: "defaultProfile", selected_camera_id: "default", cameras: [fallbackCamera()] }],
  };
}

let profileDocument = fallbackProfileDocument();
let initialStateApplied = false;

function selectedProfile() {
  const profiles = Array.isArray(profileDocument.profiles) ? profileDocument.profiles : [];
  return (
    profiles.find((profile) => profile.id === profileDocument.selected_profile_id) ||
    profiles[0] ||
    fallbackProfileDocument().profiles[0]
  );
}

function selectedCamera() {
  const profile = selectedProfile();
  const cameras = Array.isArray(profile.cameras) ? profile.cameras : [];
  return cameras.find((camera) => camera.id === profile.selected_camera_id) || cameras[0] || fallbackCamera();
}

function sanitizeId(value) {
  const id = String(value)
    .replace(/[^A-Za-z0-9_-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return id || "default";
}

// A new profile or source never replaces one: an id that is "default" or
// already taken becomes "{kind}-2", "{kind}-3", ... and the typed text
// stays its name.
function newEntryId(text, kind, existing) {
  const id = sanitizeId(text);
  const taken = new Set(existing.map((entry) => entry.id));
  if (id !== "default" && !taken.has(id)) {
    return id;
  }
  for (let n = 2; ; n += 1) {
    const candidate = `${kind}-${n}`;
    if (!taken.has(candidate)) {
      return candidate;
    }
  }
}

function displayChoice(select, value, fallback) {
  if (!select) {
    return fallback;
  }
  const offered = Array.from(select.options).some((option) => option.value === value);
  return offered ? value : fallback;
}

function currentDisplaySettings() {
  return {
    rotate: rotateSelect ? rotateSelect.value : "0",
    mirror: mirrorSelect ? mirrorSelect.value : "none",
    fit: fitSelect ? fitSelect.value : "contain",
    align: "center",
  };
}

function entryLabel(entry) {
  return entry.name || entry.id;
}

function renderProfiles() {
  if (!initialStateApplied) {
    applyInitialState();
    initialStateApplied = true;
  }
  const profile = selectedProfile();
  const camera = selectedCamera();

  if (profileSelect) {
    profileSelect.replaceChildren();
    for (const entry of profileDocument.profiles || []) {
      const option = document.createElement("option");
      option.value = entry.id;
      option.textContent = entryLabel(entry);
      profileSelect.append(option);
    }
    profileSelect.value = profile.id;
  }
  if (deleteProfileButton) {
    deleteProfileButton.disabled = profile.id === "default";
  }

  if (cameraSelect) {
    cameraSelect.replaceChildren();
  }
  if (cameraTabs) {
    cameraTabs.replaceChildren();
  }
  for (const entry of profile.cameras || []) {
    if (cameraSelect) {
      const option = document.createElement("option");
      option.value = entry.id;
      option.textContent = entryLabel(entry);
      cameraSelect.append(option);
    }
    if (cameraTabs) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = entryLabel(entry);
      button.classList.toggle("active", entry.id === camera.id);
      if (!claimable(entry)) {
        button.classList.add("is-unclaimable");
        button.title = sourceIdTexts.unclaimable;
      }
      button.addEventListener("click", () => {
        selectCamera(entry.id).catch((error) => showFooterMessage(errorMessage(error)));
      });
      cameraTabs.append(button);
    }
  }
  if (cameraSelect) {
    cameraSelect.value = camera.id;
  }
  if (deviceIdInput) {
    deviceIdInput.value = camera.id;
  }
  if (deleteCameraButton) {
    deleteCameraButton.disabled = profile.id === "default" && camera.id === "default";
  }
  // The selected source's mark in words, where a phone user's eye is too.
  showNotice(sourceNotice, claimable(camera) ? "" : sourceIdTexts.unclaimable);
  applyCameraDisplay(camera);
  updateLanguageLinks();
}

function applyInitialState() {
  const wantedProfile = initialParams.get("profile");
  if (wantedProfile !== null && (profileDocument.profiles || []).some((profile) => profile.id === wantedProfile)) {
    profileDocument.selected_profile_id = wantedProfile;
  }
  const wantedCamera = initialParams.get("camera");
  const profile = selectedProfile();
  if (wantedCamera !== null && (profile.cameras || []).some((camera) => camera.id === wantedCamera)) {
    profile.selected_camera_id = wantedCamera;
  }
}

function applyCameraDisplay(camera) {
  if (rotateSelect) {
    rotateSelect.value = displayChoice(rotateSelect, camera.rotate || "0", "0");
  }
  if (mirrorSelect) {
    mirrorSelect.value = displayChoice(mirrorSelect, camera.mirror || "none", "none");
  }
  // The store also keeps "cover" from older files, which the select does
  // not offer: it shows as "contain", as the viewer draws it.
  if (fitSelect) {
    fitSelect.value = displayChoice(fitSelect, camera.fit, "contain");
  }
  if (resolutionSelect) {
    resolutionSelect.value = camera.resolution || "";
  }
}

function replaceDocument(answer) {
  profileDocument = answer;
  renderProfiles();
  updateDeviceUrls();
}

function profilePath(profileId) {
  return `/api/profiles/${encodeURIComponent(profileId)}`;
}

function cameraPath(profileId, cameraId) {
  return `${profilePath(profileId)}/cameras/${encodeURIComponent(cameraId)}`;
}

async function refreshProfiles() {
  replaceDocument(await getJson("/api/profiles"));
}

async function selectProfile(profileId) {
  try {
    replaceDocument(await postJson(`${profilePath(profileId)}/select`));
  } catch (error) {
    // The select goes back to the profile the sources still show.
    renderProfiles();
    showFooterMessage(errorMessage(error));
  }
}

async function selectCamera(cameraId) {
  replaceDocument(await postJson(`${cameraPath(selectedProfile().id, cameraId)}/select`));
}

function toggleCreateRow(row, input) {
  if (!row) {
    return;
  }
  row.hidden = !row.hidden;
  if (!row.hidden && input) {
    input.focus();
  }
}

function finishCreate(row, input, answer) {
  if (input) {
    input.value = "";
  }
  if (row) {
    row.hidden = true;
  }
  replaceDocument(answer);
}

async function createProfile() {
  const text = newProfileName ? newProfileName.value : "";
  const id = newEntryId(text, "profile", profileDocument.profiles || []);
  const body = {
    id,
    name: text.trim() || id,
    selected_camera_id: "default",
    cameras: [fallbackCamera()],
  };
  finishCreate(profileCreateRow, newProfileName, await postJson("/api/profiles", body));
}

async function createCamera() {
  const profile = selectedProfile();
  const text = newCameraName ? newCameraName.value : "";
  const id = newEntryId(text, "source", profile.cameras || []);
  // No phone could ever pair with it: nothing is sent, the row keeps the name.
  if (id.length > maxSourceIdLength) {
    showNotice(cameraNotice, sourceIdTexts.nameTooLong);
    return;
  }
  showNotice(cameraNotice, "");
  const display = currentDisplaySettings();
  const body = {
    id,
    name: text.trim() || id,
    resolution: "",
    rotate: display.rotate,
    mirror: display.mirror,
    fit: display.fit,
  };
  finishCreate(cameraCreateRow, newCameraName, await postJson(`${profilePath(profile.id)}/cameras`, body));
}

async function deleteProfile() {
  const profile = selectedProfile();
  if (profile.id === "default") {
    return;
  }
  replaceDocument(await deleteJson(profilePath(profile.id)));
}

async function deleteCamera() {
  const profile = selectedProfile();
  const camera = selectedCamera();
  if (profile.id === "default" && camera.id === "default") {
    return;
  }
  replaceDocument(await deleteJson(cameraPath(profile.id, camera.id)));
}

// The file's value always goes as a JSON body, null included: a null is no
// profiles document, and the server says so as for any other.
async function postImport(value) {
  const url = "/api/profiles/import";
  const response = await dashboardFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return answerJson(response);
}

// Sources whose id is longer than a phone's claim takes: the store keeps
// them as files bring them, but no phone could ever pair with one.
function claimable(camera) {
  return sanitizeId(camera.id).length <= maxSourceIdLength;
}

function unclaimableSources(shown) {
  return (shown.profiles || []).flatMap((profile) => (profile.cameras || []).filter((camera) => !claimable(camera)));
}

async function importProfiles() {
  const file = importProfilesInput && importProfilesInput.files ? importProfilesInput.files[0] : null;
  if (!file) {
    return;
  }
  try {
    let value;
    try {
      value = JSON.parse(await file.text());
    } catch {
      // The parser's own message names a token, not the problem.
      showNotice(profileNotice, importInvalidText);
      return;
    }
    replaceDocument(await postImport(value));
    const names = unclaimableSources(profileDocument).map(entryLabel);
    showNotice(profileNotice, names.length > 0 ? sourceIdTexts.importedUnclaimable(names) : "");
  } catch (error) {
    // A document the server cannot read is refused with 400 (422 when its
    // JSON fits no record); the only request that can meet the 2 MiB limit
    // is this one. Anything else is said in words after the failure text.
    if (error.status === 400 || error.status === 422) {
      showNotice(profileNotice, importInvalidText);
    } else if (error.status === 413) {
      showNotice(profileNotice, importTooLargeText);
    } else {
      showNotice(profileNotice, thenWords(importFailedText, error.message));
    }
  } finally {
    // The same file can be chosen again.
    importProfilesInput.value = "";
  }
}

// One save of the display settings at a time: a change made while one is
// on its way is sent once it is answered, with what the selects say then.
// Two saves at once could be stored in either order and leave the older.
let displaySaving = null;
let displayChangedWhileSaving = false;

function saveDisplaySettings() {
  if (displaySaving) {
    displayChangedWhileSaving = true;
    return displaySaving;
  }
  displaySaving = (async () => {
    try {
      do {
        displayChangedWhileSaving = false;
        await postDisplaySettings();
      } while (displayChangedWhileSaving);
    } finally {
      displaySaving = null;
      displayChangedWhileSaving = false;
    }
  })();
  return displaySaving;
}

async function postDisplaySettings() {
  const profile = selectedProfile();
  const camera = selectedCamera();
  const { rotate, mirror, fit } = currentDisplaySettings();
  profileDocument = await postJson(`${cameraPath(profile.id, camera.id)}/display`, { rotate, mirror, fit });
  // The dashboard's selection stays where it was, whatever the server's is.
  profileDocument.selected_profile_id = profile.id;
  const saved = (profileDocument.profiles || []).find((entry) => entry.id === profile.id);
  if (saved) {
    saved.selected_camera_id = camera.id;
  }
  sendDisplaySettingsToViewer();
  updateUrlState();
}

function onDisplaySelectChange() {
  sendDisplaySettingsToViewer();
  updateDashboardFooterStatus();
  updateUrlState();
  saveDisplaySettings().catch((error) => showFooterMessage(errorMessage(error)));
}
