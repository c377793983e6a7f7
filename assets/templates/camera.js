"use strict";

// Camera sender: runs on the phone. It opens the camera and the microphone,
// tells the PC what the camera does, follows the settings the PC wants and
// sends one WebRTC stream to every receiver of this source, negotiating
// through the relay's HTTP endpoints once a second.

// ---------------------------------------------------------------------------
// Values filled in by the server, page elements, owner credential
// ---------------------------------------------------------------------------

const labels = {
  auto: "__AUTO__",
  actualPrefix: "__ACTUAL_PREFIX__",
  noCameraTrack: "__NO_CAMERA_TRACK__",
  waitingReceivers: "__WAITING_RECEIVERS__",
  applyingSettings: "__APPLYING_SETTINGS__",
  settingsApplied: "__SETTINGS_APPLIED__",
  settingsFailed: "__SETTINGS_FAILED__",
  senderFailed: "__SENDER_FAILED__",
  accessDenied: "__ACCESS_DENIED__",
  offerSent: "__OFFER_SENT__",
  connectingTo: "__CONNECTING_TO__",
  cameraFallback: "__CAMERA_FALLBACK__",
  unknownCamera: "__UNKNOWN_CAMERA__",
};
const deviceId = "__DEVICE_ID__";
const devicePath = encodeURIComponent(deviceId);
const ownerDeviceId = ownerIdOf(deviceId);

const statusElement = document.getElementById("status");
const actualElement = document.getElementById("actual");
const previewVideo = document.getElementById("preview");
const fullscreenPreview = document.getElementById("fullscreen-preview");
const controlsPanel = document.getElementById("controls");
const toggleControlsButton = document.getElementById("toggle-controls");
const showControlsButton = document.getElementById("show-controls");
const fullscreenButton = document.getElementById("fullscreen-btn");
const microphoneCheckbox = document.getElementById("microphone-enabled");
const cameraModeSelect = document.getElementById("camera-mode");
const cameraDeviceSelect = document.getElementById("camera-device");
const resolutionSelect = document.getElementById("resolution");
const backgroundModeSelect = document.getElementById("background-mode");
const backgroundColorInput = document.getElementById("background-color");
const backgroundBlurInput = document.getElementById("background-blur");
const beautyStrengthInput = document.getElementById("beauty-strength");
const avatarIdInput = document.getElementById("avatar-id");

// Checked before anything else, as on the connect page: on an insecure origin
// the camera API is missing and the page must say so.
const cameraAvailable = Boolean(navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === "function");

const ownerCredential = loadOwnerCredential(ownerDeviceId);

function sourceHeaders() {
  return { "X-Velto-Owner": ownerCredential };
}

// ---------------------------------------------------------------------------
// Status line, client events, JSON requests
// ---------------------------------------------------------------------------

function setStatus(message) {
  if (statusElement) {
    statusElement.textContent = message;
  }
}

function errorNameAndMessage(error) {
  const name = (error && error.name) || "Error";
  const message = (error && error.message) || "";
  return `${name}: ${message}`;
}

const utf8Encoder = new TextEncoder();

// The server refuses a detail over 160 bytes; cut between whole characters.
function cutUtf8(text, maxBytes) {
  if (utf8Encoder.encode(text).length <= maxBytes) {
    return text;
  }
  let used = 0;
  let result = "";
  for (const character of text) {
    const size = utf8Encoder.encode(character).length;
    if (used + size > maxBytes) {
      break;
    }
    used += size;
    result += character;
  }
  return result;
}

function reportClientEvent(phase, detail = "") {
  const body = JSON.stringify({ phase, detail: cutUtf8(String(detail), 160) });
  fetch(`/api/phone/${devicePath}/client-event`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body,
    keepalive: true,
  }).catch(() => {});
}

function getJson(url) {
  return relayGetJson(url, sourceHeaders());
}

function postJson(url, payload) {
  return relayPostJson(url, payload, sourceHeaders());
}

function settingsUrl() {
  return `/api/device/${devicePath}/settings`;
}

window.addEventListener("error", (event) => {
  const message = (event.error && event.error.message) || event.message || "Unknown script error";
  reportClientEvent("script-error", message);
});

window.addEventListener("unhandledrejection", (event) => {
  const reason = event.reason;
  const detail = (reason && reason.message) || (reason ? String(reason) : "") || "Unknown rejection";
  reportClientEvent("unhandled-rejection", detail);
});

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

let stream = null;
let microphoneStream = null;
let microphoneEnabled = true;
let microphoneDesiredEnabled = true;
let lastAppliedDesiredResolution = "";
let lastAppliedDesiredFrameRate = "auto";
let maximumCaptureResolution = null;
let cameraRecoveryTimer = null;
let cameraRecoveryInFlight = false;

const resolutionOptions = [
  { value: "auto", label: labels.auto },
  { value: "640x360", label: "640x360 (16:9)" },
  { value: "640x480", label: "640x480 (4:3)" },
  { value: "1280x720", label: "1280x720 (16:9)" },
  { value: "1440x1080", label: "1440x1080 (4:3)" },
  { value: "1920x1080", label: "1920x1080 (16:9)" },
  { value: "2560x1440", label: "2560x1440 (16:9)" },
  { value: "3840x2160", label: "3840x2160 (16:9)" },
];

// Per receiver id: its peer connection and negotiation state.
const peers = new Map();
let currentMetadata = null;
let measuredResults = [];

// Background effects (beauty and avatar are off on this page).
let filteredStream = null;
let visualSettingsUpdateInFlight = false;
let chromaColorIsCustom = false;

function isOfferedResolution(value) {
  return resolutionOptions.some((option) => option.value === value);
}

function firstVideoTrack(mediaStream) {
  return mediaStream ? mediaStream.getVideoTracks()[0] || null : null;
}

function firstAudioTrack(mediaStream) {
  return mediaStream ? mediaStream.getAudioTracks()[0] || null : null;
}

// ---------------------------------------------------------------------------
// Start-up and access
// ---------------------------------------------------------------------------

function retryableError(message, retryable) {
  const error = new Error(message);
  error.retryable = retryable;
  return error;
}

async function accessRequest(method) {
  const path = method === "GET" ? "access" : "claim";
  return fetch(`/api/pairing/${devicePath}/${path}`, {
    method,
    cache: "no-store",
    headers: sourceHeaders(),
  });
}

async function ensureSourceAccess() {
  reportClientEvent("pairing-access-requested");
  let response;
  try {
    response = await accessRequest("GET");
  } catch (error) {
    reportClientEvent("pairing-access-network-error", errorMessage(error));
    throw retryableError("Velto server is temporarily unavailable.", true);
  }
  if (response.status === 403) {
    const claim = await accessRequest("POST");
    if (claim.ok) {
      response = await accessRequest("GET");
    }
  }
  if (!response.ok) {
    reportClientEvent("pairing-access-denied", String(response.status));
    throw retryableError(labels.accessDenied, response.status >= 500);
  }
  reportClientEvent("pairing-access-granted");
}

function updateResolutionOptions() {
  const remembered = resolutionSelect.value || "auto";
  resolutionSelect.replaceChildren();
  for (const entry of resolutionOptions) {
    const option = document.createElement("option");
    option.value = entry.value;
    const size = parseResolution(entry.value);
    option.textContent = size ? `${entry.label} ~ ${estimateBitrate(size.width, size.height)}` : entry.label;
    resolutionSelect.append(option);
  }
  resolutionSelect.value = isOfferedResolution(remembered) ? remembered : "auto";
}

function initialDesiredSettings(desired) {
  microphoneDesiredEnabled = Boolean(desired.microphone_enabled);
  const effects = normalizedEffects(desired);
  avatarIdInput.value = "none";
  if (effects.mode !== null) {
    backgroundModeSelect.value = effects.mode;
  }
  chromaColorIsCustom = false;
  if (effects.color !== null) {
    backgroundColorInput.value = effects.color;
  }
  backgroundBlurInput.value = String(effects.blur);
  beautyStrengthInput.value = "0";
  updateChromaColorDisplay();
  const resolution = String(desired.resolution || "");
  return {
    resolution: resolution !== "auto" && isOfferedResolution(resolution) ? resolution : "auto",
    frameRate: desired.frame_rate ? String(desired.frame_rate) : "auto",
  };
}

async function start() {
  if (!cameraAvailable) {
    // Browsers offer no camera to plain-HTTP pages; say so instead of
    // failing later on a missing API.
    const error = new Error("Camera access needs a secure (HTTPS) address.");
    error.name = "NotSupportedError";
    throw error;
  }
  await ensureSourceAccess();
  updateResolutionOptions();
  let initial = { resolution: "auto", frameRate: "auto" };
  try {
    initial = initialDesiredSettings(await getJson(settingsUrl()));
  } catch (error) {
    console.error("Failed to fetch initial settings:", error);
    microphoneDesiredEnabled = true;
  }
  let resolution = initial.resolution;
  if (resolution === "auto") {
    resolution = ["1920x1080", "1280x720", "1440x1080", "640x480", "640x360"].find(isOfferedResolution) || "auto";
  }
  resolutionSelect.value = resolution;
  lastAppliedDesiredResolution = resolution;
  lastAppliedDesiredFrameRate = initial.frameRate;

  await openCamera();
  await loadBackgroundImage();
  // An effect that cannot start leaves the camera picture on; the sender
  // starts all the same and says why the effect is missing.
  const effectError = await applyVisualFiltersReportingFailure();
  await publishCapabilities();
  fetch(`/api/phone/${devicePath}/preview-ready`, { method: "POST", headers: sourceHeaders() }).catch(() => {});
  setStatus(effectError ? `${labels.senderFailed}: ${errorMessage(effectError)}` : labels.waitingReceivers);

  setInterval(() => syncReceivers(), 1000);
  setInterval(() => {
    pollDesiredSettings().catch((error) => console.error("Desired settings poll failed:", error));
  }, 1000);
  setInterval(() => {
    updateActualInfo().catch((error) => console.error("Camera report failed:", error));
  }, 3000);
  await syncReceivers();
}

async function startWithRecovery() {
  try {
    await start();
  } catch (error) {
    reportClientEvent("startup-failed", error && error.message ? errorNameAndMessage(error) : String(error));
    setStatus(`${labels.senderFailed}: ${errorMessage(error)}`);
    if (error && error.retryable) {
      setTimeout(() => {
        startWithRecovery().catch((retryError) => console.error(retryError));
      }, 2000);
    }
  }
}

// ---------------------------------------------------------------------------
// Camera and microphone
// ---------------------------------------------------------------------------

function videoConstraints(resolution = resolutionSelect.value, frameRate = lastAppliedDesiredFrameRate, exact = false) {
  const constraints = {};
  const chosenDevice = cameraDeviceSelect.value;
  if (chosenDevice) {
    constraints.deviceId = { exact: chosenDevice };
  } else if (cameraModeSelect.value !== "auto") {
    constraints.facingMode = { ideal: cameraModeSelect.value };
  }
  const size = resolution !== "auto" ? parseResolution(resolution) : null;
  if (size) {
    constraints.width = exact ? { exact: size.width } : { ideal: size.width };
    constraints.height = exact ? { exact: size.height } : { ideal: size.height };
  }
  const rate = Number(frameRate);
  if (frameRate !== "auto" && frameRate !== "" && Number.isFinite(rate) && rate > 0) {
    constraints.frameRate = exact ? { exact: rate } : { ideal: rate };
  }
  if (maximumCaptureResolution) {
    constraints.width = { ...(constraints.width || {}), max: maximumCaptureResolution.width };
    constraints.height = { ...(constraints.height || {}), max: maximumCaptureResolution.height };
  }
  return Object.keys(constraints).length > 0 ? constraints : true;
}

function microphoneConstraints() {
  return { audio: { autoGainControl: false }, video: false };
}

async function openCamera() {
  const microphoneWanted = microphoneDesiredEnabled;
  reportClientEvent("camera-permission-requested");
  let cameraStream;
  try {
    cameraStream = await navigator.mediaDevices.getUserMedia({ video: videoConstraints(), audio: false });
  } catch (error) {
    reportClientEvent("camera-permission-failed", errorNameAndMessage(error));
    throw error;
  }
  reportClientEvent("camera-permission-granted");

  reportClientEvent("microphone-permission-requested");
  let newMicrophone = null;
  try {
    newMicrophone = await navigator.mediaDevices.getUserMedia(microphoneConstraints());
    reportClientEvent("microphone-permission-granted");
  } catch (error) {
    reportClientEvent("microphone-permission-failed", errorNameAndMessage(error));
  }

  const previousCamera = stream;
  const previousMicrophone = microphoneStream;
  stream = cameraStream;
  if (newMicrophone && microphoneWanted && firstAudioTrack(newMicrophone)) {
    microphoneStream = newMicrophone;
  } else {
    stopTracks(newMicrophone);
    microphoneStream = null;
  }
  microphoneEnabled = Boolean(microphoneStream);
  microphoneCheckbox.checked = microphoneEnabled;

  previewVideo.srcObject = stream;
  previewVideo.play().catch(() => {});
  watchStream(stream);

  await refreshDevices();
  await updateActualInfo();
  await refreshVideoTrack();
  await replaceAudioTrack(firstAudioTrack(microphoneStream));

  if (previousMicrophone !== microphoneStream) {
    stopTracks(previousMicrophone);
  }
  if (previousCamera !== stream) {
    stopTracks(previousCamera);
  }
}

async function refreshDevices() {
  const remembered = cameraDeviceSelect.value;
  const devices = await navigator.mediaDevices.enumerateDevices();
  const automatic = document.createElement("option");
  automatic.value = "";
  automatic.textContent = labels.auto;
  const options = [automatic];
  let position = 0;
  for (const device of devices) {
    if (device.kind !== "videoinput") {
      continue;
    }
    position += 1;
    const option = document.createElement("option");
    option.value = device.deviceId;
    option.textContent = device.label || `${labels.cameraFallback} ${position}`;
    options.push(option);
  }
  cameraDeviceSelect.replaceChildren(...options);
  cameraDeviceSelect.value = options.some((option) => option.value === remembered) ? remembered : "";
}

async function toggleMicrophone() {
  if (microphoneEnabled) {
    microphoneEnabled = false;
    await replaceAudioTrack(null);
    stopTracks(microphoneStream);
    microphoneStream = null;
    microphoneCheckbox.checked = false;
    return;
  }
  const newMicrophone = await navigator.mediaDevices.getUserMedia(microphoneConstraints());
  microphoneStream = newMicrophone;
  await replaceAudioTrack(firstAudioTrack(newMicrophone));
  microphoneEnabled = Boolean(firstAudioTrack(newMicrophone));
  microphoneCheckbox.checked = microphoneEnabled;
}

async function setMicrophoneEnabled(enabled) {
  if (enabled !== microphoneEnabled) {
    await toggleMicrophone();
    await updateActualInfo();
  }
}

async function onMicrophoneCheckboxChange() {
  const enabled = microphoneCheckbox.checked;
  try {
    // Only the one key: the server merges it, so a change the PC makes at the
    // same moment is not overwritten with an older copy.
    await postJson(settingsUrl(), { microphone_enabled: enabled });
    microphoneDesiredEnabled = enabled;
    await setMicrophoneEnabled(enabled);
  } catch (error) {
    setStatus(`${labels.senderFailed}: ${errorMessage(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Camera recovery
// ---------------------------------------------------------------------------

function watchStream(watched) {
  const track = firstVideoTrack(watched);
  if (!track) {
    return;
  }
  const stillCurrent = () => stream === watched && firstVideoTrack(stream) === track;
  track.addEventListener("ended", () => {
    if (stillCurrent()) {
      requestCameraRecovery("track-ended");
    }
  });
  track.addEventListener("mute", () => {
    if (stillCurrent()) {
      requestCameraRecovery("track-muted");
    }
  });
}

function onPreviewInterrupted(event) {
  if (!stream) {
    return;
  }
  reportClientEvent(`camera-preview-${event.type}`);
  previewVideo.play().catch(() => requestCameraRecovery(`preview-${event.type}`));
}

function requestCameraRecovery(reason) {
  reportClientEvent("camera-recovery-requested", reason);
  if (cameraRecoveryInFlight || cameraRecoveryTimer !== null) {
    return;
  }
  cameraRecoveryTimer = setTimeout(() => {
    cameraRecoveryTimer = null;
    recoverCamera(reason).catch((error) => {
      reportClientEvent("camera-recovery-failed", `${reason}: ${errorMessage(error)}`);
    });
  }, 400);
}

async function recoverCamera(reason) {
  if (cameraRecoveryInFlight) {
    return;
  }
  cameraRecoveryInFlight = true;
  try {
    reportClientEvent("camera-recovery-started", reason);
    await openCamera();
    await applyVisualFiltersReportingFailure();
    await publishCapabilities();
    await syncReceivers();
    reportClientEvent("camera-recovery-complete", reason);
  } finally {
    cameraRecoveryInFlight = false;
  }
}

// ---------------------------------------------------------------------------
// Page buttons
// ---------------------------------------------------------------------------

function hideControls() {
  controlsPanel.hidden = true;
  showControlsButton.hidden = false;
  document.body.classList.add("controls-hidden");
}

function showControls() {
  controlsPanel.hidden = false;
  showControlsButton.hidden = true;
  document.body.classList.remove("controls-hidden");
}

function toggleFullscreen() {
  const target = requiresCompositedStream() && filteredStream ? fullscreenPreview : previewVideo;
  if (target.webkitDisplayingFullscreen) {
    target.webkitExitFullscreen();
  } else if (document.fullscreenElement || document.webkitFullscreenElement) {
    if (typeof document.exitFullscreen === "function") {
      document.exitFullscreen().catch((error) => console.error(error));
    } else {
      document.webkitExitFullscreen();
    }
  } else if (typeof target.webkitEnterFullscreen === "function") {
    target.webkitEnterFullscreen();
  } else if (typeof target.requestFullscreen === "function") {
    target.requestFullscreen().catch((error) => console.error(error));
  } else if (typeof target.webkitRequestFullscreen === "function") {
    target.webkitRequestFullscreen();
  } else {
    setStatus(`${labels.senderFailed}: Fullscreen is not supported by this browser.`);
  }
}

// ---------------------------------------------------------------------------
// Camera reports and the PC's desired settings
// ---------------------------------------------------------------------------

function greatestCommonDivisor(a, b) {
  return b === 0 ? a : greatestCommonDivisor(b, a % b);
}

function aspectLabel(width, height) {
  if (!width || !height) {
    return "?";
  }
  const divisor = greatestCommonDivisor(width, height);
  return `${width / divisor}:${height / divisor}`;
}

function positiveOrNull(value) {
  return typeof value === "number" && value > 0 ? value : null;
}

function currentOrientation() {
  return window.matchMedia("(orientation: portrait)").matches ? "portrait" : "landscape";
}

async function updateActualInfo() {
  const track = firstVideoTrack(stream);
  if (!track) {
    actualElement.textContent = labels.noCameraTrack;
    return;
  }
  const settings = track.getSettings();
  const width = positiveOrNull(settings.width);
  const height = positiveOrNull(settings.height);
  const frameRate = positiveOrNull(settings.frameRate);
  const cameraLabel = track.label || labels.unknownCamera;
  const rate = frameRate ? `${Math.round(frameRate)}fps` : "fps ?";
  actualElement.textContent = `${labels.actualPrefix}: ${width || "?"}x${height || "?"} (${aspectLabel(width, height)}) ${rate} / ${cameraLabel}`;
  currentMetadata = {
    camera_label: cameraLabel,
    camera_mode: cameraModeSelect.value,
    device_id: cameraDeviceSelect.value,
    requested_resolution: resolutionSelect.value || "auto",
    actual_width: width,
    actual_height: height,
    actual_aspect_ratio: aspectLabel(width, height),
    frame_rate: frameRate,
    orientation: currentOrientation(),
    microphone_enabled: microphoneEnabled,
    system_audio_enabled: false,
    system_audio_available: false,
  };
  await postMetadata(currentMetadata);
}

async function postMetadata(metadata) {
  try {
    await postJson(`/api/phone/${devicePath}/metadata`, metadata);
  } catch (error) {
    console.error("Failed to post camera metadata:", error);
  }
}

function capabilityRanges(track) {
  if (!track || typeof track.getCapabilities !== "function") {
    return null;
  }
  const capabilities = track.getCapabilities() || {};
  const range = (name) => {
    const value = capabilities[name];
    return value && typeof value === "object" ? value : {};
  };
  const bound = (name, end) => positiveOrNull(range(name)[end]);
  return {
    width_min: bound("width", "min"),
    width_max: bound("width", "max"),
    height_min: bound("height", "min"),
    height_max: bound("height", "max"),
    frame_rate_min: bound("frameRate", "min"),
    frame_rate_max: bound("frameRate", "max"),
    zoom_min: bound("zoom", "min"),
    zoom_max: bound("zoom", "max"),
  };
}

async function publishCapabilities() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    const cameras = devices
      .filter((device) => device.kind === "videoinput")
      .map((device, index) => ({
        device_id: device.deviceId,
        label: device.label || `${labels.cameraFallback} ${index + 1}`,
        kind: device.kind,
      }));
    const track = firstVideoTrack(stream);
    const settings = track ? track.getSettings() : {};
    await postJson(`/api/phone/${devicePath}/capabilities`, {
      cameras,
      active_device_id: settings.deviceId || cameraDeviceSelect.value || "",
      active_label: track ? track.label : "",
      ranges: capabilityRanges(track),
      resolution_results: measuredResults,
    });
  } catch (error) {
    console.error("Failed to post camera capabilities:", error);
  }
}

function rememberMeasuredResult(result) {
  measuredResults = measuredResults.filter((entry) => entry.requested !== result.requested);
  measuredResults.push(result);
  return result;
}

async function applyResolutionConstraint(value, frameRate = lastAppliedDesiredFrameRate) {
  const track = firstVideoTrack(stream);
  if (track && typeof track.applyConstraints === "function") {
    const constraints = videoConstraints(value, frameRate, true);
    await track.applyConstraints(constraints === true ? {} : constraints);
    return;
  }
  resolutionSelect.value = value;
  lastAppliedDesiredFrameRate = frameRate;
  await openCamera();
}

async function probeResolution(value) {
  try {
    await applyResolutionConstraint(value, lastAppliedDesiredFrameRate);
    const track = firstVideoTrack(stream);
    const settings = track ? track.getSettings() : {};
    await updateActualInfo();
    const width = positiveOrNull(settings.width);
    const height = positiveOrNull(settings.height);
    return rememberMeasuredResult({
      requested: value,
      success: true,
      actual_width: width,
      actual_height: height,
      actual_aspect_ratio: aspectLabel(width, height),
      actual_fps: positiveOrNull(settings.frameRate),
      error: "",
    });
  } catch (error) {
    return rememberMeasuredResult({
      requested: value,
      success: false,
      actual_width: null,
      actual_height: null,
      actual_aspect_ratio: "?",
      actual_fps: null,
      error: (error && (error.name || error.message)) || "failed",
    });
  }
}

function selectOffers(select, value) {
  return Array.from(select.options).some((option) => option.value === value);
}

// The PC's effect values in the form the controls hold; a value the controls
// cannot take is null and counts as unchanged, so it is not applied again
// and again every second.
function normalizedEffects(desired) {
  const mode = String(desired.background_mode || "none");
  const color = String(desired.background_color || "#00ff00").toLowerCase();
  const blurNumber = Number(desired.background_blur);
  const blur = Number.isFinite(blurNumber) && blurNumber !== 0 ? Math.min(30, Math.max(1, Math.round(blurNumber))) : 12;
  return {
    mode: selectOffers(backgroundModeSelect, mode) ? mode : null,
    color: /^#[0-9a-f]{6}$/.test(color) ? color : null,
    blur,
  };
}

let desiredSettingsPollInFlight = false;

async function pollDesiredSettings() {
  if (visualSettingsUpdateInFlight || desiredSettingsPollInFlight) {
    return;
  }
  desiredSettingsPollInFlight = true;
  try {
    await applyDesiredSettings(await getJson(settingsUrl()));
  } finally {
    desiredSettingsPollInFlight = false;
  }
}

async function applyDesiredSettings(desired) {
  if (visualSettingsUpdateInFlight) {
    return;
  }
  const maxWidth = Number(desired.max_width);
  const maxHeight = Number(desired.max_height);
  maximumCaptureResolution = maxWidth > 0 && maxHeight > 0 ? { width: maxWidth, height: maxHeight } : null;

  const resolution = String(desired.resolution || "");
  const frameRate = desired.frame_rate ? String(desired.frame_rate) : "auto";
  const microphone = Boolean(desired.microphone_enabled);
  const effects = normalizedEffects(desired);

  const resolutionChanged = resolution !== "" && resolution !== "auto" && resolution !== lastAppliedDesiredResolution;
  const frameRateChanged = frameRate !== lastAppliedDesiredFrameRate;
  const effectsChanged =
    (effects.mode !== null && effects.mode !== backgroundModeSelect.value) ||
    (effects.color !== null && effects.color !== backgroundColorInput.value.toLowerCase()) ||
    effects.blur !== Number(backgroundBlurInput.value);
  const microphoneChanged = microphone !== microphoneDesiredEnabled;
  if (!resolutionChanged && !frameRateChanged && !effectsChanged && !microphoneChanged) {
    return;
  }

  let effectError = null;
  if (microphoneChanged) {
    microphoneDesiredEnabled = microphone;
    await setMicrophoneEnabled(microphone);
    reportClientEvent("microphone-setting-applied", microphoneEnabled ? "enabled" : "disabled");
  }
  if (effectsChanged) {
    chromaColorIsCustom = false;
    if (effects.mode !== null) {
      backgroundModeSelect.value = effects.mode;
    }
    if (effects.color !== null) {
      backgroundColorInput.value = effects.color;
    }
    backgroundBlurInput.value = String(effects.blur);
    beautyStrengthInput.value = "0";
    avatarIdInput.value = "none";
    updateChromaColorDisplay();
    effectError = await applyVisualFiltersReportingFailure();
  }
  if (resolutionChanged) {
    if (!isOfferedResolution(resolution)) {
      return;
    }
    lastAppliedDesiredResolution = resolution;
    resolutionSelect.value = resolution;
  }
  if (frameRateChanged) {
    lastAppliedDesiredFrameRate = frameRate;
  }
  setStatus(labels.applyingSettings);
  await probeResolution(resolutionSelect.value);
  await publishCapabilities();
  setStatus(effectError ? `${labels.settingsFailed}: ${errorMessage(effectError)}` : labels.settingsApplied);
}

async function applySettings() {
  setStatus(labels.applyingSettings);
  await openCamera();
  const effectError = await applyVisualFiltersReportingFailure();
  if (resolutionSelect.value !== "auto" && currentMetadata) {
    const width = currentMetadata.actual_width;
    const height = currentMetadata.actual_height;
    rememberMeasuredResult({
      requested: resolutionSelect.value,
      success: true,
      actual_width: width || null,
      actual_height: height || null,
      actual_aspect_ratio: aspectLabel(width, height),
      error: "",
    });
  }
  await publishCapabilities();
  setStatus(effectError ? `${labels.settingsFailed}: ${errorMessage(effectError)}` : labels.settingsApplied);
}

let lastKnownOrientation = currentOrientation();
let orientationTimer = null;

function handleOrientationChange() {
  clearTimeout(orientationTimer);
  orientationTimer = setTimeout(() => {
    orientationTimer = null;
    const orientation = currentOrientation();
    if (orientation === lastKnownOrientation) {
      return;
    }
    lastKnownOrientation = orientation;
    if (stream) {
      updateActualInfo().catch((error) => console.error("Camera report failed:", error));
    }
  }, 200);
}

// ---------------------------------------------------------------------------
// Peer connections and bitrate
// ---------------------------------------------------------------------------

let receiverPassInFlight = false;
// Counts receiver-list reads begun; an offer remembers the count at the time
// it was stored, so only a list read afterwards can say it is missing.
let receiverListReads = 0;

function phoneUrl(kind, receiverId) {
  return `/api/phone/${devicePath}/${kind}/${encodeURIComponent(receiverId)}`;
}

function isCurrentEntry(receiverId, entry) {
  return peers.get(receiverId) === entry && entry.peer.signalingState !== "closed";
}

// One pass at a time: a pass that finds another running returns at once, so
// a slow negotiation is never torn down by the next tick.
async function syncReceivers() {
  if (receiverPassInFlight) {
    return;
  }
  receiverPassInFlight = true;
  try {
    await receiverPass();
  } finally {
    receiverPassInFlight = false;
  }
}

async function receiverPass() {
  receiverListReads += 1;
  const listRead = receiverListReads;
  const receivers = await getJson(`/api/receivers/${devicePath}`);
  const listed = new Set(receivers.map((receiver) => receiver.id));
  // Receivers the relay no longer lists (a reset session, a closed viewer)
  // get nothing more from this phone.
  for (const receiverId of Array.from(peers.keys())) {
    if (!listed.has(receiverId)) {
      closePeer(receiverId);
    }
  }
  for (const receiver of receivers) {
    let entry = peers.get(receiver.id);
    if (entry && ["failed", "closed"].includes(entry.peer.connectionState)) {
      closePeer(receiver.id);
      entry = null;
    }
    const offerLost = entry && entry.offerPosted && listRead > entry.offerListReads && !receiver.has_offer;
    const answerLost = entry && entry.remoteAnswerApplied && !receiver.has_answer;
    const neverOffered = entry && !entry.offerPosted;
    if (offerLost || answerLost || neverOffered || !entry) {
      await createPeer(receiver);
    } else {
      await pollAnswerAndIce(receiver);
    }
  }
}

function forceEncodingParameters(sender) {
  setTimeout(async () => {
    try {
      const parameters = sender.getParameters();
      if (!parameters.encodings || parameters.encodings.length === 0) {
        return;
      }
      parameters.encodings[0].maxBitrate = 10000000;
      parameters.encodings[0].scaleResolutionDownBy = 1.0;
      try {
        await sender.setParameters(parameters);
        console.log("WebRTC parameters forced: 10Mbps, no scale down");
      } catch (error) {
        console.warn("Failed to set WebRTC parameters:", error);
      }
    } catch (error) {
      console.log("Error setting WebRTC parameters:", error);
    }
  }, 100);
}

async function createPeer(receiver) {
  const receiverId = receiver.id;
  const label = receiver.label || receiverId;
  closePeer(receiverId);
  const peer = new RTCPeerConnection({ iceServers: [] });
  const entry = {
    peer,
    label,
    remoteAnswerApplied: false,
    remoteAnswerKey: null,
    sentReceiverIce: new Set(),
    videoSender: null,
    audioSender: null,
    offerPosted: false,
    offerListReads: 0,
  };
  peers.set(receiverId, entry);

  peer.onicecandidate = (event) => {
    if (!event.candidate) {
      return;
    }
    postJson(phoneUrl("ice", receiverId), { candidate: event.candidate.toJSON() }).catch((error) =>
      console.error("Failed to post ICE candidate:", error),
    );
  };
  peer.onconnectionstatechange = () => {
    const state = peer.connectionState;
    setStatus(`${label}: ${state}`);
    if (state === "connected") {
      setTimeout(() => {
        applyDynamicBitrate(peer, receiverId).catch((error) => console.error("Dynamic bitrate failed:", error));
      }, 1000);
    } else if (state === "failed" || state === "closed") {
      setTimeout(() => {
        if (peers.get(receiverId) === entry) {
          closePeer(receiverId);
        }
        syncReceivers().catch((error) => console.error("Receiver pass failed:", error));
      }, 0);
    }
  };

  entry.videoSender = peer.addTransceiver("video", { direction: "sendonly" }).sender;
  entry.audioSender = peer.addTransceiver("audio", { direction: "sendonly" }).sender;
  await entry.videoSender.replaceTrack(activeVideoTrack());
  if (microphoneEnabled) {
    await entry.audioSender.replaceTrack(firstAudioTrack(microphoneStream));
  }
  forceEncodingParameters(entry.videoSender);

  const offer = await peer.createOffer();
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  await peer.setLocalDescription(offer);
  await waitForIceGatheringComplete(peer);
  // A creation that another one replaced meanwhile posts nothing: its offer
  // would overwrite the newer one in the relay.
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  const local = peer.localDescription;
  await postJson(phoneUrl("offer", receiverId), { type: local.type, sdp: local.sdp });
  entry.offerPosted = true;
  entry.offerListReads = receiverListReads;
  setStatus(`${labels.offerSent} ${label}.`);
}

function closePeer(receiverId) {
  const entry = peers.get(receiverId);
  if (!entry) {
    return;
  }
  entry.peer.onicecandidate = null;
  entry.peer.onconnectionstatechange = null;
  entry.peer.close();
  peers.delete(receiverId);
}

async function reportAnswerFailure(receiverId, error) {
  if (!currentMetadata) {
    return;
  }
  const stack = (error && error.stack) || "";
  const metadata = {
    ...currentMetadata,
    camera_label: `DEBUG_ERROR [${receiverId}]: ${errorMessage(error)} @ ${stack}`,
  };
  currentMetadata = metadata;
  await postMetadata(metadata);
}

async function pollAnswerAndIce(receiver) {
  const receiverId = receiver.id;
  const entry = peers.get(receiverId);
  if (!entry) {
    return;
  }
  const peer = entry.peer;
  if (peer.signalingState === "closed") {
    closePeer(receiverId);
    return;
  }
  const answer = await getJson(phoneUrl("answer", receiverId));
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  if (answer && typeof answer === "object") {
    const key = JSON.stringify(answer);
    if (entry.remoteAnswerApplied && key !== entry.remoteAnswerKey) {
      // The receiver page was reloaded and answered again: negotiate afresh.
      await createPeer(receiver);
      return;
    }
    if (!entry.remoteAnswerApplied) {
      try {
        await peer.setRemoteDescription({ type: answer.type, sdp: answer.sdp });
      } catch (error) {
        await reportAnswerFailure(receiverId, error);
        throw error;
      }
      entry.remoteAnswerApplied = true;
      entry.remoteAnswerKey = key;
      setStatus(`${labels.connectingTo} ${receiverId}.`);
    }
  }
  if (!entry.remoteAnswerApplied) {
    return;
  }
  const candidates = await getJson(phoneUrl("ice", receiverId));
  for (const item of candidates) {
    if (!isCurrentEntry(receiverId, entry)) {
      return;
    }
    const key = JSON.stringify(item.candidate);
    if (entry.sentReceiverIce.has(key)) {
      continue;
    }
    entry.sentReceiverIce.add(key);
    try {
      await peer.addIceCandidate(item.candidate);
    } catch (error) {
      console.warn("Failed to add ICE candidate:", error);
    }
  }
}

const bitrateCaps = [
  [307200, 1500000],
  [1555200, 3500000],
  [2073600, 6000000],
  [3686400, 10000000],
];

function baseBitrateCap(pixels) {
  const row = bitrateCaps.find(([limit]) => pixels <= limit);
  return row ? row[1] : 20000000;
}

async function applyDynamicBitrate(peer, receiverId) {
  const entry = peers.get(receiverId);
  if (!entry || entry.peer !== peer || peer.connectionState !== "connected") {
    return;
  }
  const sender = peer.getSenders().find((candidate) => candidate.track && candidate.track.kind === "video");
  if (!sender) {
    return;
  }
  const settings = sender.track.getSettings();
  const width = settings.width || 1920;
  const height = settings.height || 1080;
  let frameRate = settings.frameRate || 30;
  let codec = "h264";
  try {
    const stats = await peer.getStats();
    stats.forEach((report) => {
      if (report.type !== "outbound-rtp" || report.kind !== "video") {
        return;
      }
      if (report.framesPerSecond) {
        frameRate = report.framesPerSecond;
      }
      const codecReport = report.codecId ? stats.get(report.codecId) : null;
      if (codecReport && codecReport.mimeType) {
        codec = codecReport.mimeType.toLowerCase();
      }
    });
  } catch (error) {
    console.warn("Failed to get WebRTC stats for dynamic bitrate:", error);
  }
  const frameRateFactor = Math.min(2.0, Math.max(0.5, frameRate / 30));
  let codecFactor = 1.0;
  if (codec.includes("av1")) {
    codecFactor = 0.6;
  } else if (codec.includes("vp9")) {
    codecFactor = 0.7;
  }
  const cap = Math.round(baseBitrateCap(width * height) * frameRateFactor * codecFactor);
  try {
    const parameters = sender.getParameters();
    parameters.encodings[0].maxBitrate = cap;
    await sender.setParameters(parameters);
    console.log(
      `[Velto] Dynamic maxBitrate applied: ${Math.round(cap / 1000)}kbps (codec=${codec}, fps=${frameRate}, factor=${codecFactor})`,
    );
  } catch (error) {
    console.warn("Failed to set dynamic maxBitrate parameters:", error);
  }
}

async function refreshVideoTrack() {
  const track = activeVideoTrack();
  syncFullscreenPreview();
  for (const entry of Array.from(peers.values())) {
    const sender =
      entry.videoSender || entry.peer.getSenders().find((candidate) => candidate.track && candidate.track.kind === "video");
    if (sender && entry.peer.signalingState !== "closed") {
      await sender.replaceTrack(track);
    }
  }
}

async function replaceAudioTrack(track) {
  for (const entry of Array.from(peers.values())) {
    if (entry.audioSender && entry.peer.signalingState !== "closed") {
      await entry.audioSender.replaceTrack(track || null);
    }
  }
}

// ---------------------------------------------------------------------------
// Background effects: while blur, image, colour or a front camera's mirror is
// in use, every camera frame is composed on a canvas and the canvas's stream
// is what the receivers get.
// ---------------------------------------------------------------------------

const mediapipeBase = "/vendor/mediapipe";
const segmentationModelPath = `${mediapipeBase}/selfie_multiclass_256x256.tflite`;
const effectsUnavailableMessage = "Background effects are unavailable: this Velto has no segmentation model.";
const backgroundImageKey = `velto-background-image:${deviceId}`;

const filteredCanvas = document.getElementById("filtered-preview");
const filteredContext = filteredCanvas.getContext("2d");
const backgroundImageInput = document.getElementById("background-image");
const backgroundImageState = document.getElementById("background-image-state");
const chromaPresetSelect = document.getElementById("chroma-preset");

// Work canvases, made once; each is resized only when a size changes.
function workCanvas() {
  const canvas = document.createElement("canvas");
  return { canvas, context: canvas.getContext("2d") };
}
const personLayer = workCanvas();
const mirrorLayer = workCanvas();
const maskLayer = workCanvas();
const blurLayer = workCanvas();
let maskPixels = null;

let imageSegmenter = null;
let imageSegmenterCreation = null;
let backgroundImage = null;
let processingActive = false;
let filterFrameRequest = null;
// Set when the last start of a segmentation effect failed: the page then
// composes as for the mode "none" (a front camera stays mirrored) until the
// effects are applied again.
let effectStartFailed = false;
// Each call of applyVisualFilters; a call that waited for the segmenter
// gives way to a later one.
let visualFiltersGeneration = 0;
let visualSettingsUpdates = 0;
// Camera frames the preview has shown, where the browser counts them: an
// animation frame without a new camera frame would compose the same picture
// again (two or four times over on 60 and 120 Hz screens). Should the count
// stand still for a while, every animation frame composes again.
let presentedCameraFrames = -1;
let presentedCountedAt = 0;
let composedCameraFrame = null;
let lastComposedAt = 0;

function filterEnabled() {
  return backgroundModeSelect.value !== "none";
}

function needsPersonSegmentation() {
  return filterEnabled() && !effectStartFailed;
}

function isFrontCamera() {
  const track = firstVideoTrack(stream);
  const facing = track && typeof track.getSettings === "function" ? track.getSettings().facingMode : "";
  if (facing) {
    return facing === "user";
  }
  return cameraModeSelect.value === "user";
}

function requiresCompositedStream() {
  return needsPersonSegmentation() || isFrontCamera();
}

function activeVideoTrack() {
  if (requiresCompositedStream() && filteredStream) {
    return firstVideoTrack(filteredStream);
  }
  return firstVideoTrack(stream);
}

function activePreviewStream() {
  return requiresCompositedStream() && filteredStream ? filteredStream : stream;
}

function syncFullscreenPreview() {
  const active = activePreviewStream();
  if (fullscreenPreview && fullscreenPreview.srcObject !== active) {
    fullscreenPreview.srcObject = active;
    if (active) {
      fullscreenPreview.play().catch((error) => console.warn("Fullscreen preview did not start:", error));
    }
  }
}

function updateFilterControlVisibility() {
  const mode = backgroundModeSelect.value;
  const rows = { "blur-strength-row": "blur", "chroma-color-row": "chroma", "background-image-row": "image" };
  for (const [id, shownFor] of Object.entries(rows)) {
    const row = document.getElementById(id);
    if (row) {
      row.hidden = mode !== shownFor;
    }
  }
}

function updateChromaColorDisplay() {
  const color = backgroundColorInput.value;
  const valueOutput = document.getElementById("background-color-value");
  const swatch = document.getElementById("background-color-swatch");
  if (valueOutput) {
    valueOutput.textContent = color.toUpperCase();
  }
  if (swatch) {
    swatch.style.background = color;
  }
  if (chromaPresetSelect) {
    chromaPresetSelect.value = !chromaColorIsCustom && selectOffers(chromaPresetSelect, color) ? color : "custom";
  }
}

function setBackgroundImageState(text) {
  if (backgroundImageState) {
    backgroundImageState.textContent = text;
    backgroundImageState.hidden = !text;
  }
}

// --- segmenter --------------------------------------------------------------

async function createImageSegmenter() {
  // A build without the model files answers 404 for the model; say that
  // plainly rather than pass on the library's own failure.
  const model = await fetch(segmentationModelPath, { method: "HEAD" });
  if (!model.ok) {
    throw new Error(effectsUnavailableMessage);
  }
  const vision = await import(`${mediapipeBase}/vision_bundle.mjs`);
  const fileset = await vision.FilesetResolver.forVisionTasks(`${mediapipeBase}/wasm`);
  const options = (delegate) => ({
    baseOptions: { modelAssetPath: segmentationModelPath, delegate },
    runningMode: "VIDEO",
    outputCategoryMask: true,
    outputConfidenceMasks: false,
  });
  try {
    return await vision.ImageSegmenter.createFromOptions(fileset, options("GPU"));
  } catch (error) {
    // Some phone browsers refuse the GPU delegate even with WebGL present.
    console.warn("GPU background segmentation is unavailable; using CPU:", error);
    return vision.ImageSegmenter.createFromOptions(fileset, options("CPU"));
  }
}

// One segmenter for the page's life; callers that come while it is being
// made wait for the same creation.
async function ensureImageSegmenter() {
  if (imageSegmenter) {
    return imageSegmenter;
  }
  if (!imageSegmenterCreation) {
    imageSegmenterCreation = createImageSegmenter()
      .then((segmenter) => {
        imageSegmenter = segmenter;
        return segmenter;
      })
      .finally(() => {
        imageSegmenterCreation = null;
      });
  }
  return imageSegmenterCreation;
}

// --- starting and stopping composition ---------------------------------------

function stopComposition() {
  processingActive = false;
  if (filterFrameRequest !== null) {
    cancelAnimationFrame(filterFrameRequest);
    filterFrameRequest = null;
  }
  filteredCanvas.hidden = true;
  previewVideo.classList.remove("filter-source-active");
  stopTracks(filteredStream);
  filteredStream = null;
}

async function startComposition() {
  processingActive = true;
  // A setting changed: compose the next animation frame whatever the camera did.
  composedCameraFrame = null;
  filteredCanvas.hidden = false;
  // Transparent, not hidden: a hidden video may stop decoding on Safari and
  // freeze the canvas.
  previewVideo.classList.add("filter-source-active");
  if (!filteredStream) {
    filteredStream = filteredCanvas.captureStream(30);
  }
  scheduleFilterFrame();
  await refreshVideoTrack();
}

// Composition as the controls say, without saving anything (saving is
// applyChangedVisualSettings'). When an effect cannot start, the previous
// picture goes on (mirrored for a front camera, else the camera itself) and
// the failure is thrown on after it is shown.
async function applyVisualFilters() {
  visualFiltersGeneration += 1;
  const generation = visualFiltersGeneration;
  updateFilterControlVisibility();
  effectStartFailed = false;
  if (!requiresCompositedStream()) {
    stopComposition();
    await refreshVideoTrack();
    return;
  }
  try {
    if (backgroundModeSelect.value === "image" && !backgroundImage) {
      setBackgroundImageState("背景画像を選択してください。");
    }
    if (needsPersonSegmentation()) {
      await ensureImageSegmenter();
      if (generation !== visualFiltersGeneration) {
        return;
      }
    }
    await startComposition();
  } catch (error) {
    // A later call has decided meanwhile; this failure is no longer news.
    if (generation !== visualFiltersGeneration) {
      return;
    }
    effectStartFailed = true;
    updateFilterControlVisibility();
    if (requiresCompositedStream()) {
      await startComposition();
    } else {
      stopComposition();
      await refreshVideoTrack();
    }
    setStatus(`${labels.senderFailed}: ${errorMessage(error)}`);
    throw error;
  }
}

// For callers that go on whatever the effects do: the failure, or null.
async function applyVisualFiltersReportingFailure() {
  try {
    await applyVisualFilters();
    return null;
  } catch (error) {
    console.warn("Background effect did not start:", error);
    return error;
  }
}

// --- frames -------------------------------------------------------------------

function scheduleFilterFrame() {
  if (filterFrameRequest === null) {
    filterFrameRequest = requestAnimationFrame(renderFilteredFrame);
  }
}

function renderFilteredFrame() {
  filterFrameRequest = null;
  if (!processingActive) {
    return;
  }
  try {
    composeFrame();
  } catch (error) {
    console.warn("Background filter frame failed:", error);
  }
  scheduleFilterFrame();
}

function resizeCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

function watchPresentedFrames() {
  if (typeof previewVideo.requestVideoFrameCallback !== "function") {
    return;
  }
  const onFrame = (now, metadata) => {
    presentedCameraFrames = metadata.presentedFrames;
    presentedCountedAt = performance.now();
    previewVideo.requestVideoFrameCallback(onFrame);
  };
  previewVideo.requestVideoFrameCallback(onFrame);
}

function composeFrame() {
  const width = previewVideo.videoWidth;
  const height = previewVideo.videoHeight;
  if (!stream || !width || !height) {
    return;
  }
  const now = performance.now();
  const counting = presentedCameraFrames >= 0 && now - presentedCountedAt < 250;
  if (counting && presentedCameraFrames === composedCameraFrame) {
    return;
  }
  composedCameraFrame = presentedCameraFrames;
  lastComposedAt = now;
  resizeCanvas(filteredCanvas, width, height);
  resizeCanvas(personLayer.canvas, width, height);
  resizeCanvas(mirrorLayer.canvas, width, height);
  const output = filteredContext;
  output.clearRect(0, 0, width, height);
  const timestamp = now;
  // While the segmenter is still being made, the frame goes on unchanged
  // rather than failing.
  if (needsPersonSegmentation() && imageSegmenter) {
    const result = imageSegmenter.segmentForVideo(previewVideo, timestamp);
    try {
      drawBackground(output, width, height);
      drawMask(result.categoryMask);
      const person = personLayer.context;
      person.globalCompositeOperation = "source-over";
      person.clearRect(0, 0, width, height);
      person.drawImage(previewVideo, 0, 0, width, height);
      person.globalCompositeOperation = "destination-in";
      person.imageSmoothingEnabled = true;
      person.drawImage(maskLayer.canvas, 0, 0, width, height);
      person.globalCompositeOperation = "source-over";
      output.drawImage(personLayer.canvas, 0, 0);
    } finally {
      if (result && typeof result.close === "function") {
        result.close();
      }
    }
  } else {
    output.drawImage(previewVideo, 0, 0, width, height);
  }
  if (isFrontCamera()) {
    const mirror = mirrorLayer.context;
    mirror.clearRect(0, 0, width, height);
    mirror.drawImage(filteredCanvas, 0, 0);
    output.clearRect(0, 0, width, height);
    output.save();
    output.translate(width, 0);
    output.scale(-1, 1);
    output.drawImage(mirrorLayer.canvas, 0, 0);
    output.restore();
  }
}

function drawBackground(context, width, height) {
  const mode = backgroundModeSelect.value;
  if (mode === "blur") {
    drawBlurredBackground(context, width, height);
  } else if (mode === "image" && backgroundImage) {
    drawCover(context, backgroundImage, width, height);
  } else if (mode === "image") {
    context.fillStyle = "#111";
    context.fillRect(0, 0, width, height);
  } else if (mode === "chroma") {
    context.fillStyle = backgroundColorInput.value;
    context.fillRect(0, 0, width, height);
  } else {
    context.drawImage(previewVideo, 0, 0, width, height);
  }
}

// Down and up through a small canvas instead of a canvas blur filter, which
// iPhone Safari lacks.
function blurCanvasSize(width, height, strength) {
  const scale = 1 / (1 + strength * 0.55);
  return {
    width: Math.max(32, Math.round(width * scale)),
    height: Math.max(32, Math.round(height * scale)),
  };
}

function drawBlurredBackground(context, width, height) {
  const strength = Math.min(30, Math.max(1, Number(backgroundBlurInput.value) || 12));
  const size = blurCanvasSize(width, height, strength);
  resizeCanvas(blurLayer.canvas, size.width, size.height);
  const blur = blurLayer.context;
  blur.imageSmoothingEnabled = true;
  blur.drawImage(previewVideo, 0, 0, size.width, size.height);
  context.imageSmoothingEnabled = true;
  context.drawImage(blurLayer.canvas, 0, 0, width, height);
}

function drawCover(context, image, width, height) {
  const imageWidth = image.naturalWidth || image.width;
  const imageHeight = image.naturalHeight || image.height;
  if (!imageWidth || !imageHeight) {
    return;
  }
  const scale = Math.max(width / imageWidth, height / imageHeight);
  const drawnWidth = imageWidth * scale;
  const drawnHeight = imageHeight * scale;
  context.drawImage(image, (width - drawnWidth) / 2, (height - drawnHeight) / 2, drawnWidth, drawnHeight);
}

// Category 0 is the background: transparent; every other category (hair,
// skin, clothes) is the person: white and opaque.
function drawMask(mask) {
  const width = mask.width;
  const height = mask.height;
  resizeCanvas(maskLayer.canvas, width, height);
  if (!maskPixels || maskPixels.width !== width || maskPixels.height !== height) {
    maskPixels = maskLayer.context.createImageData(width, height);
  }
  const categories = mask.getAsUint8Array();
  const words = new Uint32Array(maskPixels.data.buffer);
  for (let i = 0; i < words.length; i += 1) {
    words[i] = categories[i] === 0 ? 0 : 0xffffffff;
  }
  maskLayer.context.putImageData(maskPixels, 0, 0);
}

// --- changes made on the phone -----------------------------------------------

function visualSettingsSnapshot() {
  return {
    background_mode: backgroundModeSelect.value,
    background_color: backgroundColorInput.value,
    background_blur: Number(backgroundBlurInput.value),
    beauty_strength: 0,
    avatar_id: "none",
  };
}

// Only the effect keys: the server merges them, so a change the PC makes
// meanwhile to another setting is not overwritten with an older copy.
async function saveVisualSettings(snapshot) {
  await postJson(settingsUrl(), snapshot);
}

async function applyChangedVisualSettings() {
  const snapshot = visualSettingsSnapshot();
  // Saved before the possibly slow segmenter start, and the settings poll
  // waits meanwhile, so it cannot put the old values back.
  visualSettingsUpdates += 1;
  visualSettingsUpdateInFlight = true;
  try {
    await saveVisualSettings(snapshot);
    backgroundModeSelect.value = snapshot.background_mode;
    backgroundColorInput.value = snapshot.background_color;
    backgroundBlurInput.value = String(snapshot.background_blur);
    beautyStrengthInput.value = "0";
    avatarIdInput.value = "none";
    updateChromaColorDisplay();
    await applyVisualFilters();
  } catch (error) {
    setStatus(`${labels.settingsFailed}: ${errorMessage(error)}`);
  } finally {
    visualSettingsUpdates -= 1;
    visualSettingsUpdateInFlight = visualSettingsUpdates > 0;
  }
}

function onChromaPresetChange() {
  chromaColorIsCustom = chromaPresetSelect.value === "custom";
  if (!chromaColorIsCustom) {
    backgroundColorInput.value = chromaPresetSelect.value;
  }
  updateChromaColorDisplay();
  applyChangedVisualSettings();
}

function onChromaColorInput() {
  chromaColorIsCustom = true;
  updateChromaColorDisplay();
}

// --- background image --------------------------------------------------------

async function setBackgroundImage(dataUrl) {
  const image = new Image();
  image.src = dataUrl;
  await image.decode();
  backgroundImage = image;
  setBackgroundImageState("背景画像を読み込みました。");
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error("The file could not be read."));
    reader.readAsDataURL(file);
  });
}

async function onBackgroundImageChosen() {
  const file = backgroundImageInput.files && backgroundImageInput.files[0];
  if (!file) {
    return;
  }
  let dataUrl;
  try {
    dataUrl = await readFileAsDataUrl(file);
  } catch (error) {
    console.warn("Background image could not be read:", error);
    return;
  }
  try {
    await setBackgroundImage(dataUrl);
    try {
      window.localStorage.setItem(backgroundImageKey, dataUrl);
    } catch (error) {
      // Usually the storage quota: the image serves this page's life only.
      console.warn("Background image was not persisted:", error);
      setBackgroundImageState("背景画像を読み込みました。この端末には保存できませんでした。");
    }
    backgroundModeSelect.value = "image";
    await applyChangedVisualSettings();
  } catch (error) {
    setStatus(`${labels.settingsFailed}: ${errorMessage(error)}`);
  }
}

async function loadBackgroundImage() {
  if (backgroundModeSelect.value !== "image") {
    backgroundImage = null;
    setBackgroundImageState("");
    return;
  }
  const stored = storageGet(backgroundImageKey);
  if (!stored) {
    return;
  }
  try {
    await setBackgroundImage(stored);
  } catch (error) {
    console.warn("Saved background image could not be loaded:", error);
    try {
      window.localStorage.removeItem(backgroundImageKey);
    } catch {
      // Nothing stored that could be removed.
    }
    setBackgroundImageState("保存済みの背景画像を読み込めませんでした。再度選択してください。");
  }
}

// ---------------------------------------------------------------------------
// Avatar drawing check (the page opened with ?avatar-validation): draws the
// test expressions of both sample avatars for download. The live avatar is
// off on this page; nothing of the sender starts for the check.
// ---------------------------------------------------------------------------

const expressionNames = [
  "eyeBlinkLeft",
  "eyeBlinkRight",
  "browInnerUp",
  "browOuterUpLeft",
  "browOuterUpRight",
  "browDownLeft",
  "browDownRight",
  "jawOpen",
  "mouthSmileLeft",
  "mouthSmileRight",
  "mouthFrownLeft",
  "mouthFrownRight",
  "mouthFunnel",
  "eyeWideLeft",
  "eyeWideRight",
  "eyeSquintLeft",
  "eyeSquintRight",
];

// Rectangles (x, y, width, height) in pixels of the base picture of the
// given size; crops in pixels of their overlay picture.
const avatarDefinitions = {
  male: {
    base: "male-v5-base.png",
    size: { width: 1280, height: 1536 },
    rects: {
      brow: [473, 400, 335, 85],
      leftEye: [483, 440, 145, 105],
      rightEye: [653, 440, 145, 105],
      smilingEyes: [478, 455, 325, 90],
      wholeEyes: [478, 430, 325, 120],
      mouth: [523, 575, 235, 160],
      mouthExpression: [513, 610, 260, 115],
    },
    crops: { mouthOpen: [26, 53, 184, 65], mouthSmallOpen: [34, 46, 190, 60] },
  },
  female: {
    base: "female-v4-base.png",
    size: { width: 1254, height: 1254 },
    rects: {
      brow: [420, 315, 420, 95],
      leftEye: [360, 330, 260, 170],
      rightEye: [635, 330, 260, 170],
      smilingEyes: [415, 370, 430, 110],
      wholeEyes: [415, 335, 430, 155],
      mouth: [500, 500, 255, 150],
      mouthExpression: [480, 510, 290, 115],
    },
    crops: { mouthOpen: [56, 42, 144, 65], mouthSmallOpen: [70, 45, 150, 60] },
  },
};

const avatarOverlayParts = [
  "left-eye-closed",
  "right-eye-closed",
  "mouth-open",
  "brow-worried",
  "brow-angry",
  "eyes-smile",
  "eyes-wide",
  "eyes-narrow",
  "mouth-smile",
  "mouth-frown",
  "mouth-round",
  "mouth-small-open",
];

const avatarTestCases = [
  ["neutral", {}],
  ["blink", { eyeBlinkLeft: 0.9, eyeBlinkRight: 0.9 }],
  ["left-wink", { eyeBlinkLeft: 0.9 }],
  ["right-wink", { eyeBlinkRight: 0.9 }],
  ["brow-up", { browOuterUpLeft: 0.7, browOuterUpRight: 0.7 }],
  ["brow-down", { browDownLeft: 0.7, browDownRight: 0.7 }],
  ["left-brow-up", { browOuterUpLeft: 0.7 }],
  ["right-brow-up", { browOuterUpRight: 0.7 }],
  ["left-brow-down", { browDownLeft: 0.7 }],
  ["right-brow-down", { browDownRight: 0.7 }],
  ["worried", { browInnerUp: 0.8 }],
  ["angry", { browDownLeft: 0.8, browDownRight: 0.8 }],
  ["small-open", { jawOpen: 0.3 }],
  ["big-open", { jawOpen: 0.85 }],
  ["smile", { mouthSmileLeft: 0.8, mouthSmileRight: 0.8 }],
  ["frown", { mouthFrownLeft: 0.8, mouthFrownRight: 0.8 }],
  ["round", { mouthFunnel: 0.8 }],
];

// Where the synthetic face sits, as fractions of the canvas: centred for the
// picture, then moved and resized three times for the placement verdict.
const centredFace = { x: 0.5, y: 0.45, size: 0.3, tilt: 0 };
const movedFaces = [
  { x: 0.22, y: 0.75, size: 0.12, tilt: 0 },
  { x: 0.75, y: 0.28, size: 0.5, tilt: 0 },
  { x: 0.5, y: 0.5, size: 0.18, tilt: 0.35 },
];

// Decoded pictures per avatar id, kept for the page's life.
const avatarImages = new Map();
const avatarBaseline = {};
let avatarPlacement = null;
let avatarPose = neutralPose();

function neutralPose() {
  return {
    leftEyeClosed: false,
    rightEyeClosed: false,
    leftBrowUp: false,
    rightBrowUp: false,
    leftBrowDown: false,
    rightBrowDown: false,
    worried: false,
    wideEyes: false,
    narrowEyes: false,
    smilingEyes: false,
    bigOpenMouth: false,
    smallOpenMouth: false,
    roundMouth: false,
    smile: false,
    frown: false,
  };
}

function resetAvatarPose() {
  avatarPose = neutralPose();
  for (const name of expressionNames) {
    avatarBaseline[name] = 0;
  }
}

function expressionScores(faceResult) {
  const listed = {};
  const shapes = faceResult && faceResult.faceBlendshapes && faceResult.faceBlendshapes[0];
  for (const category of (shapes && shapes.categories) || []) {
    listed[category.categoryName] = Number(category.score) || 0;
  }
  const scores = {};
  for (const name of expressionNames) {
    scores[name] = Math.max(0, (listed[name] || 0) - (avatarBaseline[name] || 0));
  }
  return scores;
}

function poseFromScores(s) {
  return {
    leftEyeClosed: s.eyeBlinkLeft >= 0.18,
    rightEyeClosed: s.eyeBlinkRight >= 0.18,
    leftBrowUp: s.browOuterUpLeft >= 0.14,
    rightBrowUp: s.browOuterUpRight >= 0.14,
    leftBrowDown: s.browDownLeft >= 0.16,
    rightBrowDown: s.browDownRight >= 0.16,
    worried: s.browInnerUp >= 0.16,
    wideEyes: Math.min(s.eyeWideLeft, s.eyeWideRight) >= 0.18,
    narrowEyes: Math.min(s.eyeSquintLeft, s.eyeSquintRight) >= 0.18,
    smilingEyes: Math.min(s.eyeSquintLeft, s.eyeSquintRight, s.mouthSmileLeft, s.mouthSmileRight) >= 0.15,
    bigOpenMouth: s.jawOpen >= 0.28,
    smallOpenMouth: s.jawOpen >= 0.07,
    roundMouth: s.mouthFunnel >= 0.16,
    smile: Math.min(s.mouthSmileLeft, s.mouthSmileRight) >= 0.16,
    frown: Math.min(s.mouthFrownLeft, s.mouthFrownRight) >= 0.16,
  };
}

function loadAvatarPicture(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`${url} could not be loaded`));
    image.src = url;
  });
}

async function loadAvatarImages(avatarId) {
  if (avatarImages.has(avatarId)) {
    return avatarImages.get(avatarId);
  }
  const definition = avatarDefinitions[avatarId];
  const [base, ...overlays] = await Promise.all([
    loadAvatarPicture(`/avatars/${definition.base}`),
    ...avatarOverlayParts.map((part) => loadAvatarPicture(`/avatars/${avatarId}-v3-${part}.png`)),
  ]);
  const images = { base, overlays: new Map(avatarOverlayParts.map((part, index) => [part, overlays[index]])) };
  avatarImages.set(avatarId, images);
  return images;
}

// Depends on the canvas and the base picture only, never on the face.
function placeAvatar(avatarId, width, height, base) {
  const signature = { avatarId, width, height, baseWidth: base.naturalWidth, baseHeight: base.naturalHeight };
  const same =
    avatarPlacement && JSON.stringify(avatarPlacement.signature) === JSON.stringify(signature);
  if (!same) {
    const aspect = signature.baseHeight / signature.baseWidth;
    const drawnWidth = Math.min(width * 0.92, (height / aspect) * 0.98);
    const drawnHeight = drawnWidth * aspect;
    avatarPlacement = {
      signature,
      x: (width - drawnWidth) / 2,
      y: height - drawnHeight,
      width: drawnWidth,
      height: drawnHeight,
      rotation: 0,
    };
  }
  return avatarPlacement;
}

function overlayRect(definition, placement, name) {
  const [x, y, width, height] = definition.rects[name];
  const size = definition.size;
  return {
    x: placement.x + placement.width * (x / size.width),
    y: placement.y + placement.height * (y / size.height),
    width: placement.width * (width / size.width),
    height: placement.height * (height / size.height),
  };
}

function drawWholeOverlay(context, image, rect) {
  context.drawImage(image, rect.x, rect.y, rect.width, rect.height);
}

// Only the crop is drawn, where it would lie with the whole picture
// stretched over the rectangle, so the artwork around it never covers the
// base picture.
function drawCroppedOverlay(context, image, rect, crop) {
  const [x, y, width, height] = crop;
  const scaleX = rect.width / image.naturalWidth;
  const scaleY = rect.height / image.naturalHeight;
  context.drawImage(image, x, y, width, height, rect.x + x * scaleX, rect.y + y * scaleY, width * scaleX, height * scaleY);
}

function drawHalfOverlay(context, image, rect, side) {
  const half = rect.width / 2;
  context.save();
  context.beginPath();
  context.rect(side === "left" ? rect.x : rect.x + half, rect.y, half, rect.height);
  context.clip();
  drawWholeOverlay(context, image, rect);
  context.restore();
}

function drawAvatarOverlays(context, definition, images, placement, pose) {
  const overlay = (part) => images.overlays.get(part);
  const rect = (name) => overlayRect(definition, placement, name);

  const brow = rect("brow");
  if (pose.leftBrowDown && pose.rightBrowDown) {
    drawWholeOverlay(context, overlay("brow-angry"), brow);
  } else if (pose.worried) {
    drawWholeOverlay(context, overlay("brow-worried"), brow);
  } else {
    for (const side of ["left", "right"]) {
      const down = side === "left" ? pose.leftBrowDown : pose.rightBrowDown;
      const up = side === "left" ? pose.leftBrowUp : pose.rightBrowUp;
      if (down) {
        drawHalfOverlay(context, overlay("brow-angry"), brow, side);
      } else if (up) {
        drawHalfOverlay(context, overlay("brow-worried"), brow, side);
      }
    }
  }

  if (pose.leftEyeClosed) {
    drawWholeOverlay(context, overlay("left-eye-closed"), rect("leftEye"));
  }
  if (pose.rightEyeClosed) {
    drawWholeOverlay(context, overlay("right-eye-closed"), rect("rightEye"));
  }
  if (!pose.leftEyeClosed && !pose.rightEyeClosed) {
    if (pose.smilingEyes) {
      drawWholeOverlay(context, overlay("eyes-smile"), rect("smilingEyes"));
    } else if (pose.wideEyes) {
      drawWholeOverlay(context, overlay("eyes-wide"), rect("wholeEyes"));
    } else if (pose.narrowEyes) {
      drawWholeOverlay(context, overlay("eyes-narrow"), rect("wholeEyes"));
    }
  }

  if (pose.bigOpenMouth) {
    drawCroppedOverlay(context, overlay("mouth-open"), rect("mouth"), definition.crops.mouthOpen);
  } else if (pose.smallOpenMouth) {
    drawCroppedOverlay(context, overlay("mouth-small-open"), rect("mouthExpression"), definition.crops.mouthSmallOpen);
  } else if (pose.roundMouth) {
    drawWholeOverlay(context, overlay("mouth-round"), rect("mouthExpression"));
  } else if (pose.smile) {
    drawWholeOverlay(context, overlay("mouth-smile"), rect("mouthExpression"));
  } else if (pose.frown) {
    drawWholeOverlay(context, overlay("mouth-frown"), rect("mouthExpression"));
  }
}

// Draws the avatar chosen by the hidden avatar-id input for a face result
// (landmarks and expression scores, as the face landmarker gives them).
function drawAvatar(context, width, height, faceResult) {
  const hasFace = Boolean(faceResult && faceResult.faceLandmarks && faceResult.faceLandmarks.length > 0);
  avatarPose = hasFace ? poseFromScores(expressionScores(faceResult)) : neutralPose();
  const avatarId = avatarIdInput.value;
  const definition = avatarDefinitions[avatarId];
  const images = avatarImages.get(avatarId);
  if (!definition || !images || !images.base) {
    return;
  }
  const placement = placeAvatar(avatarId, width, height, images.base);
  context.drawImage(images.base, placement.x, placement.y, placement.width, placement.height);
  drawAvatarOverlays(context, definition, images, placement, avatarPose);
}

// A face with the given scores whose landmarks outline a square box at the
// given place, size and tilt (fractions of the canvas).
function syntheticFace(scores, box) {
  const corners = [
    [-1, -1],
    [1, -1],
    [1, 1],
    [-1, 1],
    [0, 0],
  ];
  const cos = Math.cos(box.tilt);
  const sin = Math.sin(box.tilt);
  const landmarks = corners.map(([dx, dy]) => ({
    x: box.x + ((dx * cos - dy * sin) * box.size) / 2,
    y: box.y + ((dx * sin + dy * cos) * box.size) / 2,
    z: 0,
  }));
  return {
    faceLandmarks: [landmarks],
    faceBlendshapes: [{ categories: expressionNames.map((name) => ({ categoryName: name, score: scores[name] || 0 })) }],
  };
}

function samePlacement(a, b) {
  return Boolean(a && b) && ["x", "y", "width", "height", "rotation"].every((key) => a[key] === b[key]);
}

function validationCanvas() {
  const canvas = document.createElement("canvas");
  canvas.width = 960;
  canvas.height = 540;
  const context = canvas.getContext("2d");
  context.fillStyle = "#00ff00";
  context.fillRect(0, 0, canvas.width, canvas.height);
  return { canvas, context };
}

async function drawAvatarValidation() {
  const panel = document.createElement("main");
  panel.style.cssText = "background:#222;color:#fff;padding:16px;min-height:100vh;box-sizing:border-box";
  const heading = document.createElement("h1");
  heading.textContent = "Avatar validation";
  const layout = document.createElement("pre");
  layout.id = "avatar-validation-layout";
  const output = document.createElement("div");
  output.id = "avatar-validation-output";
  output.style.cssText = "display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:12px";
  panel.append(heading, layout, output);
  document.body.replaceChildren(panel);

  for (const avatarId of Object.keys(avatarDefinitions)) {
    avatarIdInput.value = avatarId;
    await loadAvatarImages(avatarId);
    for (const [name, scores] of avatarTestCases) {
      resetAvatarPose();
      const shown = validationCanvas();
      drawAvatar(shown.context, 960, 540, syntheticFace(scores, centredFace));
      const kept = { ...avatarPlacement };
      let stable = true;
      for (const box of movedFaces) {
        avatarPlacement = null;
        const moved = validationCanvas();
        drawAvatar(moved.context, 960, 540, syntheticFace(scores, box));
        stable = stable && samePlacement(kept, avatarPlacement);
      }
      const link = document.createElement("a");
      link.style.cssText = "display:block;color:inherit";
      link.href = shown.canvas.toDataURL("image/png");
      link.download = `avatar-${avatarId}-${name}.png`;
      shown.canvas.style.cssText = "display:block;width:100%";
      link.append(`${avatarId} / ${name} (${stable ? "layout stable" : "layout changed"})`, shown.canvas);
      output.append(link);
    }
  }
  layout.textContent = JSON.stringify({ placement: avatarPlacement, cases: avatarTestCases.map(([name]) => name) }, null, 2);
}

function runAvatarValidation() {
  drawAvatarValidation().catch((error) => console.error("Avatar validation failed:", error));
}

// ---------------------------------------------------------------------------
// Script load
// ---------------------------------------------------------------------------

previewVideo.addEventListener("pause", onPreviewInterrupted);
previewVideo.addEventListener("stalled", onPreviewInterrupted);
watchPresentedFrames();

for (const select of [cameraModeSelect, cameraDeviceSelect, resolutionSelect]) {
  select.addEventListener("change", () => {
    applySettings().catch((error) => setStatus(`${labels.settingsFailed}: ${errorMessage(error)}`));
  });
}
for (const control of [backgroundModeSelect, backgroundBlurInput, beautyStrengthInput, avatarIdInput]) {
  control.addEventListener("change", () => applyChangedVisualSettings());
}
chromaPresetSelect.addEventListener("change", onChromaPresetChange);
backgroundColorInput.addEventListener("input", onChromaColorInput);
backgroundColorInput.addEventListener("change", () => {
  onChromaColorInput();
  applyChangedVisualSettings();
});
backgroundImageInput.addEventListener("change", () => onBackgroundImageChosen());

updateChromaColorDisplay();
updateFilterControlVisibility();

toggleControlsButton.addEventListener("click", hideControls);
showControlsButton.addEventListener("click", showControls);
fullscreenButton.addEventListener("click", toggleFullscreen);
microphoneCheckbox.checked = microphoneEnabled;
microphoneCheckbox.addEventListener("change", () => {
  onMicrophoneCheckboxChange();
});

if (new URLSearchParams(window.location.search).has("avatar-validation")) {
  runAvatarValidation();
} else {
  startWithRecovery();
}

window.addEventListener("resize", handleOrientationChange);
window.addEventListener("orientationchange", handleOrientationChange);
