// ---------------------------------------------------------------------------
// Viewer controls and stream details (full viewer only)
// ---------------------------------------------------------------------------

const standardResolutions = ["640x360", "640x480", "1280x720", "1440x1080", "1920x1080", "2560x1440", "3840x2160"];
const layoutChoices = ["horizontal", "vertical"];
const layoutStorageKey = "viewer-layout";
// The desired frame rate of the last refresh (null before the first).
let lastDesiredFrameRate = null;
let streamDetailsInFlight = false;

function selectHas(select, value) {
  return Array.from(select.options).some((option) => option.value === value);
}

// The address remembers the display settings across reloads.
function writeDisplayQuery() {
  const url = new URL(window.location.href);
  for (const [name, select] of Object.entries(displaySelects)) {
    if (select) {
      url.searchParams.set(name, select.value);
    }
  }
  window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
}

function applyLayout(layout) {
  if (contentWrapper) {
    contentWrapper.classList.toggle("layout-vertical", layout === "vertical");
  }
}

function setupViewerControls() {
  const query = new URLSearchParams(window.location.search);
  const fromQuery = queryDisplaySettings();
  for (const [name, select] of Object.entries(displaySelects)) {
    if (!select) {
      continue;
    }
    select.value = validChoice(name, fromQuery[name]);
    select.addEventListener("change", () => {
      // The user's choice is the page's setting from now on.
      messageDisplaySettings = null;
      writeDisplayQuery();
      applyDisplayTransform();
    });
  }
  if (layoutSelect) {
    const wanted = [query.get("layout"), storageGet(layoutStorageKey)].find((value) => layoutChoices.includes(value));
    layoutSelect.value = wanted || "horizontal";
    applyLayout(layoutSelect.value);
    layoutSelect.addEventListener("change", () => {
      storageSet(layoutStorageKey, layoutSelect.value);
      applyLayout(layoutSelect.value);
    });
  }
  if (applyResolutionButton) {
    applyResolutionButton.addEventListener("click", () => {
      applyRequestedResolution();
    });
  }
}

function requestedText(requested) {
  const value = requested === "auto" ? "" : String(requested || "");
  if (!value) {
    return "-";
  }
  if (!value.includes("x")) {
    return value;
  }
  const option = desiredResolutionSelect && Array.from(desiredResolutionSelect.options).find((entry) => entry.value === value);
  if (option) {
    return option.textContent;
  }
  const size = parseResolution(value);
  return size ? `${value} ~ ${estimateBitrate(size.width, size.height)}` : value;
}

function positive(value) {
  return typeof value === "number" && value > 0 ? value : null;
}

function actualText(metadata) {
  const width = positive(metadata.actual_width);
  const height = positive(metadata.actual_height);
  const rate = positive(metadata.frame_rate);
  return (
    `${width || "?"}x${height || "?"} (${metadata.actual_aspect_ratio || "?"}) ` +
    `${rate ? `${Math.round(rate)}fps` : "fps ?"} / ${metadata.orientation || "?"}`
  );
}

// A phone held upright sends a landscape picture: turn it. Only the select
// changes, not the address, so the next transform without settings puts the
// address's rotation back until the next refresh.
function rotateForOrientation(orientation) {
  if (!rotateSelect || !video.videoWidth || !video.videoHeight) {
    return;
  }
  const wanted = video.videoWidth > video.videoHeight && orientation === "portrait" ? "90" : "0";
  if (rotateSelect.value !== wanted) {
    rotateSelect.value = wanted;
    applyDisplayTransform({ rotate: wanted, mirror: mirrorSelect ? mirrorSelect.value : "none", fit: fitSelect ? fitSelect.value : "contain" });
  }
}

function resolutionOptionText(resolution, result) {
  const size = parseResolution(resolution);
  const estimate = estimateBitrate(size.width, size.height);
  if (!result || !result.success) {
    return `${resolution} ~ ${estimate}`;
  }
  const width = positive(result.actual_width);
  const height = positive(result.actual_height);
  const measured = width && height ? `${width}x${height}` : "?";
  const fps = positive(result.actual_fps);
  const rate = fps ? ` @ ${Math.round(fps)}fps` : "";
  return `${resolution} (~ ${estimate}) -> ${measured}${rate} (${result.actual_aspect_ratio || "?"})`;
}

function rebuildResolutionOptions(results, desired) {
  const remembered = desiredResolutionSelect.value;
  const byRequested = new Map();
  for (const result of results) {
    if (result && typeof result === "object") {
      byRequested.set(result.requested, result);
    }
  }
  const first = document.createElement("option");
  first.value = "";
  first.textContent = byRequested.size > 0 ? labels.selectMeasuredResolution : labels.selectResolutionToTest;
  const options = [first];
  for (const resolution of standardResolutions) {
    const option = document.createElement("option");
    option.value = resolution;
    option.textContent = resolutionOptionText(resolution, byRequested.get(resolution));
    options.push(option);
  }
  desiredResolutionSelect.replaceChildren(...options);
  const desiredResolution = desired ? String(desired.resolution || "") : "";
  if (selectHas(desiredResolutionSelect, remembered)) {
    desiredResolutionSelect.value = remembered;
  } else if (desiredResolution && selectHas(desiredResolutionSelect, desiredResolution)) {
    desiredResolutionSelect.value = desiredResolution;
  }
  return byRequested;
}

async function refreshStreamDetails() {
  if (!fullViewer || streamDetailsInFlight) {
    return;
  }
  streamDetailsInFlight = true;
  try {
    showStreamDetails(await getJson(`/api/status/${encodeURIComponent(deviceId)}`));
  } finally {
    streamDetailsInFlight = false;
  }
}

function showStreamDetails(status) {
  const metadata = status.phone_metadata;
  if (metadata && typeof metadata === "object") {
    if (infoCamera) {
      infoCamera.textContent =
        `${metadata.camera_label || "?"} / mic=${metadata.microphone_enabled ? "on" : "off"}` +
        ` / pc-audio=${metadata.system_audio_enabled ? "on" : "off"}`;
    }
    if (infoRequested) {
      infoRequested.textContent = requestedText(metadata.requested_resolution);
    }
    if (infoActual) {
      infoActual.textContent = actualText(metadata);
    }
    rotateForOrientation(metadata.orientation);
  }

  const capabilities = status.phone_capabilities && typeof status.phone_capabilities === "object" ? status.phone_capabilities : null;
  const results = capabilities && Array.isArray(capabilities.resolution_results) ? capabilities.resolution_results : [];
  const desired = status.desired_settings && typeof status.desired_settings === "object" ? status.desired_settings : null;
  const byRequested = desiredResolutionSelect ? rebuildResolutionOptions(results, desired) : new Map();

  // The select follows the desired frame rate when that changes, so a
  // choice the user has not applied yet is not undone every second. "15" or
  // "60" matches no option and leaves the select without a choice.
  const desiredFrameRate = (desired && String(desired.frame_rate || "")) || "auto";
  if (desiredFpsSelect && desiredFrameRate !== lastDesiredFrameRate) {
    desiredFpsSelect.value = desiredFrameRate;
  }
  lastDesiredFrameRate = desiredFrameRate;

  if (infoCapabilities) {
    const cameras = capabilities && Array.isArray(capabilities.cameras) ? capabilities.cameras.length : 0;
    const usable = Array.from(byRequested.values()).filter((result) => result.success).length;
    infoCapabilities.textContent = labels.capabilitiesSummary
      .replace("{cameraCount}", String(cameras))
      .replace("{successCount}", String(usable))
      .replace("{measuredCount}", String(results.length));
  }
  if (infoReceivers) {
    const rows = Array.isArray(status.receivers) ? status.receivers : [];
    infoReceivers.textContent = rows
      .map((row) => `${row.id} p=${row.priority} offer=${Boolean(row.has_offer)} answer=${Boolean(row.has_answer)}`)
      .join(" / ");
  }
}

async function applyRequestedResolution() {
  const resolution = desiredResolutionSelect ? desiredResolutionSelect.value : "";
  if (!resolution) {
    return;
  }
  // A select without a matching option (the phone runs at 15 or 60) keeps
  // the frame rate as it is instead of sending an empty one.
  const chosenRate = desiredFpsSelect ? desiredFpsSelect.value : "";
  const body = chosenRate ? { resolution, frame_rate: chosenRate } : { resolution };
  try {
    await postJson(`/api/device/${encodeURIComponent(deviceId)}/settings`, body);
    setStatus(`${labels.requestedResolution}: ${resolution} @ ${chosenRate || lastDesiredFrameRate || "auto"}`);
  } catch (error) {
    // Said in words; a refusal keeps its status (401: a viewer without the
    // administrator's session may not change the camera).
    let reason = errorMessage(error);
    if (error && error.unreachable) {
      reason = labels.serverUnavailable;
    } else if (error && error.status) {
      reason = refusalText(error.status, labels);
    }
    setStatus(`${labels.resolutionFailed}: ${reason}`);
  }
}

// ---------------------------------------------------------------------------
// Window messages from the dashboard
// ---------------------------------------------------------------------------

function onWindowMessage(event) {
  if (event.origin !== window.location.origin || !event.data) {
    return;
  }
  if (event.data.type === "velto-display-settings") {
    const settings = event.data.settings && typeof event.data.settings === "object" ? event.data.settings : {};
    messageDisplaySettings = settings;
    applyDisplayTransform(settings);
  } else if (event.data.type === "velto-audio-toggle") {
    toggleAudio();
  }
}
