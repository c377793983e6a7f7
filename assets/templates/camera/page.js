"use strict";

// Camera sender: runs on the phone. It opens the camera and the microphone,
// tells the PC what the camera does, follows the settings the PC wants and
// sends one WebRTC stream to every receiver of this source, negotiating
// through the relay's HTTP endpoints once a second.

// ---------------------------------------------------------------------------
// Values filled in by the server (the device id and the owner credential are
// sender/source.js's), page elements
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
  insecureOrigin: "__INSECURE_ORIGIN__",
  webrtcUnavailable: "__WEBRTC_UNAVAILABLE__",
  serverUnavailable: "__SERVER_UNAVAILABLE__",
  unpaired: "__UNPAIRED__",
  effectsUnavailable: "__EFFECTS_UNAVAILABLE__",
  effectFailed: "__EFFECT_FAILED__",
  fullscreenUnsupported: "__FULLSCREEN_UNSUPPORTED__",
  fileUnreadable: "__FILE_UNREADABLE__",
  busyWait: "__BUSY_WAIT__",
  busy: "__BUSY__",
  tooLarge: "__TOO_LARGE__",
  tooManySources: "__TOO_MANY_SOURCES__",
  serverError: "__SERVER_ERROR__",
  refused: "__REFUSED__",
  idTooLong: "__ID_TOO_LONG__",
};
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
// the camera API is missing, and a browser without WebRTC can show the camera
// but send it nowhere; the page says so instead of claiming the source.
const cameraAvailable = Boolean(navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === "function");
const webrtcAvailable = typeof window.RTCPeerConnection === "function";

// ---------------------------------------------------------------------------
// Status line, client events, JSON requests
// ---------------------------------------------------------------------------

// Once sending stopped for a lost pairing its words stay: only a reload,
// which claims the source again, can make this phone send.
let senderStopped = false;
// How the start-up went: "starting", "retrying" (a new start follows by
// itself), "running", "camera-failed" (a change of camera or resolution
// starts again) or "failed" (nothing on this page mends it). The words of a
// failed start stay until a new start begins.
let startOutcome = "starting";

function startFailed() {
  return startOutcome === "failed" || startOutcome === "camera-failed";
}

function setStatus(message) {
  if (statusElement && !senderStopped && !startFailed()) {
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
  relayFetch(`/api/phone/${devicePath}/client-event`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body,
    keepalive: true,
  }).catch(() => {});
}

// A failure that lasts (the server refusing every turn, an API this browser
// lacks) is reported when it begins and again only when it changes, not on
// every turn of the work that meets it. `key` names the work.
const reportedFailures = new Map();

function reportFailureOnce(phase, detail = "", key = phase) {
  const text = String(detail);
  if (reportedFailures.get(key) === `${phase}\n${text}`) {
    return;
  }
  reportedFailures.set(key, `${phase}\n${text}`);
  reportClientEvent(phase, text);
}

// The work went through: its next failure is news again.
function failureEnded(key) {
  reportedFailures.delete(key);
}

function getJson(url) {
  return relayGetJson(url, ownerHeaders());
}

function postJson(url, payload) {
  return relayPostJson(url, payload, ownerHeaders());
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
