// ---------------------------------------------------------------------------
// Camera settings, status and pairing
// ---------------------------------------------------------------------------

let latestCameraStatus = null;
let latestScreenStatus = null;
let resolutionOptionsKey = "";
// The source whose frame rate the administrator has chosen and not applied
// yet: status reads leave that choice in the list.
let fpsChoiceDevice = null;

function currentDeviceId() {
  return sanitizeId(selectedCamera().id);
}

function deviceSettingsPath(deviceId) {
  return `/api/device/${encodeURIComponent(deviceId)}/settings`;
}

// Sends only the changed keys: the server merges them into what it holds,
// so a change made meanwhile by the phone or another page is not undone.
// Reading the settings first and sending them all back would also write the
// relay's copy into the stored source: after a session reset (defaults) a
// microphone switch would wipe its resolution and effects, and a stored rate
// the phone is never asked for ("24", read back as "30") would be replaced.
// A refusal rejects, and the caller shows it in the status line.
async function updateSourceAudio(deviceId, changes) {
  await postNoContent(deviceSettingsPath(deviceId), changes);
}

function resolutionAspectLabel(text) {
  const [width, height] = String(text).split("x").map(Number);
  if (!width || !height || !Number.isFinite(width) || !Number.isFinite(height)) {
    return "";
  }
  let a = width;
  let b = height;
  while (b) {
    [a, b] = [b, a % b];
  }
  return `${width / a}:${height / a}`;
}

function resolutionBitrate(text) {
  const parts = String(text).split("x");
  if (parts.length !== 2) {
    return "-";
  }
  const [width, height] = parts.map(Number);
  return width && height ? estimateBitrate(width, height) : "-";
}

function selectedOptionText(select) {
  const option = select && select.selectedOptions ? select.selectedOptions[0] : null;
  return option ? option.textContent.trim() : "";
}

function probeActualText(probe) {
  const size =
    probe.actual_width !== null &&
    probe.actual_width !== undefined &&
    probe.actual_height !== null &&
    probe.actual_height !== undefined
      ? `${probe.actual_width}x${probe.actual_height}`
      : "?";
  return `→ ${size} (${probe.actual_aspect_ratio || "?"})`;
}

function updateDashboardResolutionOptions(status) {
  if (!resolutionSelect) {
    return;
  }
  const noted = resolutionSelect.value;
  const probes = new Map();
  const results = status && status.phone_capabilities ? status.phone_capabilities.resolution_results : null;
  for (const probe of Array.isArray(results) ? results : []) {
    probes.set(probe.requested, probe);
  }
  const desiredSettings = status && status.desired_settings ? status.desired_settings : null;
  const desired = desiredSettings ? desiredSettings.resolution || "" : "";
  const camera = selectedCamera();
  const profileResolution = camera.resolution || "";
  const desiredRate = desiredSettings ? desiredSettings.frame_rate : "auto";
  const profileRate = camera.frame_rate || "auto";

  const entries = standardResolutions.map((resolution) => {
    const probe = probes.get(resolution);
    if (probe && probe.success === true) {
      return { value: resolution, text: resolution, actual: probeActualText(probe) };
    }
    return { value: resolution, text: `${resolution} (${resolutionAspectLabel(resolution)})`, actual: "" };
  });
  // Rebuilt only when the entries change, so that an open list stays open.
  const key = JSON.stringify(entries);
  if (key !== resolutionOptionsKey) {
    resolutionOptionsKey = key;
    const first = document.createElement("option");
    first.value = "";
    first.textContent = statusTexts.selectResolution;
    const options = [first];
    for (const entry of entries) {
      const option = document.createElement("option");
      option.value = entry.value;
      option.textContent = entry.text;
      if (entry.actual) {
        option.dataset.actual = entry.actual;
      }
      options.push(option);
    }
    resolutionSelect.replaceChildren(...options);
  }
  const chosen = [noted, desired, profileResolution].find(
    (value) => value && entries.some((entry) => entry.value === value),
  );
  resolutionSelect.value = chosen || "";
  showResolutionActual();

  if (fpsSelect) {
    if (!Array.from(fpsSelect.options).some((option) => option.value === "60")) {
      const option = document.createElement("option");
      option.value = "60";
      option.textContent = "60 fps";
      fpsSelect.append(option);
    }
    if (fpsChoiceDevice !== currentDeviceId()) {
      fpsChoiceDevice = null;
    }
    // Nor while the list is open or in use.
    if (fpsChoiceDevice === null && document.activeElement !== fpsSelect) {
      fpsSelect.value = firstPresent(desiredRate, profileRate, "auto");
    }
  }
  updateDashboardFooterStatus(status);
}

function showResolutionActual() {
  if (!resolutionActual || !resolutionSelect) {
    return;
  }
  const option = resolutionSelect.selectedOptions[0];
  const text = option && option.dataset.actual ? option.dataset.actual : "";
  if (resolutionActual.textContent !== text) {
    resolutionActual.textContent = text;
  }
}

async function applyPhoneResolutionFromDashboard() {
  if (!resolutionSelect || !resolutionSelect.value) {
    return;
  }
  const resolution = resolutionSelect.value;
  const rate = fpsSelect ? fpsSelect.value : "auto";
  try {
    await updateSourceAudio(currentDeviceId(), { resolution, frame_rate: rate });
    fpsChoiceDevice = null;
    // The server stored the same values in the source of the selected profile.
    const camera = selectedCamera();
    camera.resolution = resolution;
    camera.frame_rate = rate;
    showFooterMessage(`${statusTexts.requestedResolution}: ${resolution} @ ${rate}`);
    await refreshDashboardStatus();
  } catch (error) {
    showFooterMessage(`${statusTexts.resolutionFailed}: ${errorMessage(error)}`);
  }
}

async function applyScreenFps() {
  try {
    await updateSourceAudio(`${currentDeviceId()}-screen`, {
      resolution: "",
      frame_rate: screenFpsSelect ? screenFpsSelect.value : "auto",
    });
  } catch (error) {
    showFooterMessage(errorMessage(error));
  }
}

async function toggleSourceAudio(button, deviceId, key, refresh) {
  if (!button) {
    return;
  }
  try {
    // The button shows what the phone reports, or the wanted setting while
    // the phone is away: ask for the opposite.
    await updateSourceAudio(deviceId, { [key]: !button.classList.contains("is-on") });
    await refresh();
  } catch (error) {
    showFooterMessage(errorMessage(error));
  }
}

function statusPath(deviceId) {
  return `/api/status/${encodeURIComponent(deviceId)}`;
}

// What the phone reported, while it is there: the relay keeps the last
// report after the phone has gone, and a phone that left sends no picture,
// sound or frame rate.
function liveMetadata(status) {
  return status && status.phone_connected && status.phone_metadata ? status.phone_metadata : null;
}

// What an audio button shows: the phone's own report while it is there,
// else the setting the phone will be asked for when it comes back.
function audioShown(status, key) {
  const metadata = liveMetadata(status);
  if (metadata) {
    return Boolean(metadata[key]);
  }
  return Boolean(status && status.desired_settings && status.desired_settings[key]);
}

async function refreshDashboardStatus() {
  const status = await getJson(statusPath(currentDeviceId()));
  latestCameraStatus = status;
  followMdnsState(status.mdns_advertised);
  updateDashboardResolutionOptions(status);
  updateAudioToggle(cameraMicrophoneButton, audioShown(status, "microphone_enabled"), statusTexts.microphone);
  updateDashboardFooterStatus(status);
}

async function refreshScreenStatus() {
  if (!screenActual) {
    return;
  }
  let status;
  try {
    status = await getJson(statusPath(`${currentDeviceId()}-screen`));
  } catch (error) {
    // A refused read changes nothing; no answer at all is said.
    if (error.status) {
      return;
    }
    throw error;
  }
  latestScreenStatus = status;
  // Every status answer says whether avahi holds the .local name, the
  // screen source's as the camera's.
  followMdnsState(status.mdns_advertised);
  updateDashboardFooterStatus(status);
  const metadata = liveMetadata(status);
  updateAudioToggle(screenMicrophoneButton, audioShown(status, "microphone_enabled"), statusTexts.pcMicrophone);
  updateAudioToggle(
    screenSystemAudioButton,
    audioShown(status, "system_audio_enabled"),
    statusTexts.pcAudio,
    Boolean(metadata) && metadata.system_audio_available === false,
  );
  let text = statusTexts.waitingForScreen;
  if (metadata && metadata.actual_width && metadata.actual_height) {
    const rate = Number(metadata.frame_rate);
    text = `${metadata.actual_width}x${metadata.actual_height} / ${rate ? `${Math.round(rate)} fps` : "fps ?"}`;
  }
  if (screenActual.textContent !== text) {
    screenActual.textContent = text;
  }
}

function updateDashboardFooterStatus(status) {
  if (!footerNotification) {
    return;
  }
  let current = status;
  if (current === undefined) {
    current = activeViewName() === "screen-viewer" ? latestScreenStatus : latestCameraStatus;
  }
  const metadata = liveMetadata(current);
  let state = statusTexts.ready;
  if (current) {
    state = current.phone_connected ? statusTexts.connected : statusTexts.disconnected;
  }
  const displayed = (select) => selectedOptionText(select) || (select ? select.value : "");
  const resolution =
    metadata && metadata.actual_width && metadata.actual_height
      ? `${metadata.actual_width}x${metadata.actual_height}`
      : "-";
  const rate = metadata ? Number(metadata.frame_rate) : 0;
  // Without a status the call comes from the user's change of a list the
  // line shows (or from start-up): it takes the place of any message.
  showFooterStatus(
    [
      `${statusTexts.state}: ${state}`,
      `${statusTexts.rotate}: ${displayed(rotateSelect)}`,
      `${statusTexts.mirror}: ${displayed(mirrorSelect)}`,
      `${statusTexts.fit}: ${displayed(fitSelect)}`,
      `${statusTexts.resolution}: ${resolution}`,
      `${statusTexts.fps}: ${rate ? `${Math.round(rate)} fps` : "-"}`,
      `${statusTexts.bitrate}: ${resolutionBitrate(resolution)}`,
    ].join(" | "),
    { byUser: status === undefined },
  );
}

function pairingPath(deviceId, action) {
  return `/api/pairing/${encodeURIComponent(deviceId)}/${action}`;
}

// The notice beside the reset button goes after a while, or at once when
// another source is shown.
let pairingNoticeDevice = null;
let pairingNoticeTimer = null;

function showPairingNotice(text) {
  clearTimeout(pairingNoticeTimer);
  pairingNoticeDevice = text ? currentDeviceId() : null;
  showNotice(pairingNotice, text);
  if (text) {
    pairingNoticeTimer = setTimeout(() => showPairingNotice(""), 8000);
  }
}

function showPairing(paired) {
  if (pairingNoticeDevice !== null && pairingNoticeDevice !== currentDeviceId()) {
    showPairingNotice("");
  }
  if (pairingStatus) {
    pairingStatus.textContent = `${statusTexts.pairing}: ${paired ? statusTexts.paired : statusTexts.unpaired}`;
  }
  if (pairingResetButton) {
    pairingResetButton.hidden = false;
  }
}

// A failed read is said in words, with the answer's status when there was
// one; the caller shows it beside the pairing state.
async function refreshPairingStatus() {
  let body;
  try {
    body = await getJson(pairingPath(currentDeviceId(), "status"));
  } catch (error) {
    throw new Error(error.status ? `${statusTexts.pairingReadFailed} (${error.status})` : statusTexts.pairingReadFailed, {
      cause: error,
    });
  }
  showPairing(Boolean(body.paired));
}

async function resetPairing() {
  try {
    const url = pairingPath(currentDeviceId(), "reset");
    const response = await dashboardFetch(url, { method: "POST" });
    if (!response.ok) {
      throw requestFailed(url, response);
    }
    showPairing(false);
    showPairingNotice(statusTexts.pairingReset);
    await refreshPairingStatus();
  } catch (error) {
    showPairingNotice(errorMessage(error));
  }
}

async function resetSession(screen) {
  const deviceId = screen ? `${currentDeviceId()}-screen` : currentDeviceId();
  const url = `/api/session/reset/${encodeURIComponent(deviceId)}`;
  let response;
  try {
    response = await dashboardFetch(url, { method: "POST" });
  } catch (error) {
    showFooterMessage(errorMessage(error));
    return;
  }
  if (!response.ok) {
    showFooterMessage(errorMessage(requestFailed(url, response)));
    return;
  }
  if (screen) {
    showFooterMessage(statusTexts.resetDone);
    await refreshScreenStatus();
    return;
  }
  await refreshDashboardStatus();
  reloadViewerFrame(dashboardViewer);
  showFooterMessage(statusTexts.resetDone);
}

function timerTick() {
  // A page nobody sees asks for nothing; the next tick after it is shown
  // again brings it up to date.
  if (document.hidden) {
    return;
  }
  // Whatever the tab: the tool bar's pairing state and the footer's status
  // line stay in view above and below every tab's content.
  refreshPairingStatus().catch(() => {});
  if (activeViewName() === "screen-viewer") {
    refreshScreenStatus().catch(() => {});
  } else {
    refreshDashboardStatus().catch(() => {});
  }
}
