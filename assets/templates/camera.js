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
// A screen or avatar source is owned by the credential of its camera device.
const ownerDeviceId = deviceId.replace(/-(screen|avatar)$/, "");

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

function storageGet(key) {
  try {
    return window.localStorage.getItem(key) || "";
  } catch {
    return "";
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Private browsing may refuse storage; the credential then lives as long
    // as the page.
  }
}

function randomUuid() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") {
    return window.crypto.randomUUID();
  }
  const bytes = new Uint8Array(16);
  if (window.crypto && typeof window.crypto.getRandomValues === "function") {
    // Unlike randomUUID, getRandomValues is offered on plain-HTTP pages too.
    window.crypto.getRandomValues(bytes);
  } else {
    const seed = Date.now();
    for (let i = 0; i < bytes.length; i += 1) {
      bytes[i] = (Math.floor(Math.random() * 256) ^ (seed >>> ((i % 4) * 8))) & 0xff;
    }
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function loadOwnerCredential() {
  const key = `velto-owner:${ownerDeviceId}`;
  const credential = storageGet(key) || storageGet("velto-device-owner") || `${randomUuid()}${randomUuid()}`;
  storageSet(key, credential);
  return credential;
}

const ownerCredential = loadOwnerCredential();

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

function errorMessage(error) {
  if (error && typeof error === "object" && "message" in error) {
    return String(error.message);
  }
  return String(error);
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

async function getJson(url) {
  const response = await fetch(url, { cache: "no-store", headers: sourceHeaders() });
  if (!response.ok) {
    throw new Error(`${url} failed: ${response.status}`);
  }
  return response.json();
}

async function postJson(url, payload) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...sourceHeaders() },
    body: JSON.stringify(payload),
  });
  if (!response.ok) {
    throw new Error(`${url} failed: ${response.status}`);
  }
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

function parseResolution(value) {
  const match = /^(\d+)x(\d+)$/.exec(String(value || ""));
  return match ? { width: Number(match[1]), height: Number(match[2]) } : null;
}

function isOfferedResolution(value) {
  return resolutionOptions.some((option) => option.value === value);
}

function firstVideoTrack(mediaStream) {
  return mediaStream ? mediaStream.getVideoTracks()[0] || null : null;
}

function firstAudioTrack(mediaStream) {
  return mediaStream ? mediaStream.getAudioTracks()[0] || null : null;
}

function stopTracks(mediaStream) {
  if (mediaStream) {
    mediaStream.getTracks().forEach((track) => track.stop());
  }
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
  await applyVisualFilters(false);
  await publishCapabilities();
  fetch(`/api/phone/${devicePath}/preview-ready`, { method: "POST", headers: sourceHeaders() }).catch(() => {});
  setStatus(labels.waitingReceivers);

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
    await applyVisualFilters(false);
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
    await applyVisualFilters(false);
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
  setStatus(labels.settingsApplied);
}

async function applySettings() {
  setStatus(labels.applyingSettings);
  await openCamera();
  await applyVisualFilters(false);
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
  setStatus(labels.settingsApplied);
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

function waitForIceGatheringComplete(peer, timeout = 5000) {
  if (peer.iceGatheringState === "complete") {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      peer.removeEventListener("icegatheringstatechange", onChange);
      resolve();
    };
    const onChange = () => {
      if (peer.iceGatheringState === "complete") {
        finish();
      }
    };
    const timer = setTimeout(finish, timeout);
    peer.addEventListener("icegatheringstatechange", onChange);
  });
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

function estimateBitrate(width, height) {
  const pixels = width * height;
  if (pixels <= 307200) {
    return "1.0 Mbps";
  }
  if (pixels <= 921600) {
    return "2.5 Mbps";
  }
  if (pixels <= 2073600) {
    return "4.5 Mbps";
  }
  if (pixels <= 3686400) {
    return "8.0 Mbps";
  }
  return "15.0 Mbps";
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
// Background effects: composition is not built into this page yet, so the
// camera track is always what is sent.
// ---------------------------------------------------------------------------

function requiresCompositedStream() {
  return false;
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
  const preset = document.getElementById("chroma-preset");
  if (valueOutput) {
    valueOutput.textContent = color.toUpperCase();
  }
  if (swatch) {
    swatch.style.background = color;
  }
  if (preset) {
    preset.value = !chromaColorIsCustom && selectOffers(preset, color) ? color : "custom";
  }
}

async function applyVisualFilters(save) {
  if (save) {
    console.warn("Background effects are not available on this page.");
  }
  updateFilterControlVisibility();
  await refreshVideoTrack();
}

async function loadBackgroundImage() {}

// ---------------------------------------------------------------------------
// Script load
// ---------------------------------------------------------------------------

previewVideo.addEventListener("pause", onPreviewInterrupted);
previewVideo.addEventListener("stalled", onPreviewInterrupted);

for (const select of [cameraModeSelect, cameraDeviceSelect, resolutionSelect]) {
  select.addEventListener("change", () => {
    applySettings().catch((error) => setStatus(`${labels.settingsFailed}: ${errorMessage(error)}`));
  });
}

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

function runAvatarValidation() {
  setStatus("Avatar validation is not available on this page.");
}
