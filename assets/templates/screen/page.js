"use strict";

// Screen sender: runs in the browser that shares its screen. The shared
// picture goes to every receiver of the source "{device id}-screen" with one
// audio track that mixes the shared sound and the microphone; negotiation
// goes through the relay's HTTP endpoints once a second.

// ---------------------------------------------------------------------------
// Values filled in by the server (the device id and the owner credential are
// sender/source.js's), page elements
// ---------------------------------------------------------------------------

const labels = {
  start: "__START__",
  stop: "__STOP__",
  micOn: "__MIC_ON__",
  micOff: "__MIC_OFF__",
  unsupported: "__UNSUPPORTED__",
  accessDenied: "__ACCESS_DENIED__",
  serverUnavailable: "__SERVER_UNAVAILABLE__",
  unpaired: "__UNPAIRED__",
  microphoneRefused: "__MICROPHONE_REFUSED__",
  busyWait: "__BUSY_WAIT__",
  busy: "__BUSY__",
  tooLarge: "__TOO_LARGE__",
  tooManySources: "__TOO_MANY_SOURCES__",
  serverError: "__SERVER_ERROR__",
  refused: "__REFUSED__",
  idTooLong: "__ID_TOO_LONG__",
};
const statusElement = document.getElementById("screen-status");
const startButton = document.getElementById("screen-start");
const stopButton = document.getElementById("screen-stop");
const microphoneButton = document.getElementById("screen-microphone");
const systemAudioButton = document.getElementById("screen-system-audio");
const preview = document.getElementById("screen-preview");

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

let displayStream = null;
let microphoneStream = null;
let audioContext = null;
let mixDestination = null;
let microphoneGain = null;
let systemAudioGain = null;
let microphoneEnabled = false;
let systemAudioEnabled = false;
let systemAudioAvailable = false;
let lastSettingsKey = "";
// Per receiver id: {peer, answerKey, ice, videoSender, audioSender}.
const peers = new Map();
let starting = false;
// The source's access for this browser: the check under way (one at a
// time), and whether the last one let it in.
let accessCheck = null;
let accessHeld = false;
let passInFlight = false;
let settingsPollInFlight = false;

// ---------------------------------------------------------------------------
// Requests and status
// ---------------------------------------------------------------------------

function setStatus(text) {
  if (statusElement) {
    statusElement.textContent = text;
  }
}

// Without WebRTC the shared screen could go nowhere.
const sharingSupported =
  Boolean(navigator.mediaDevices) &&
  typeof navigator.mediaDevices.getDisplayMedia === "function" &&
  typeof window.RTCPeerConnection === "function";

// Checks access to the source, claiming it when nobody owns it; a busy
// server is waited out with the wait said, "Ready" again once it is over.
// A check already under way is joined, not repeated.
function checkAccess() {
  if (!accessCheck) {
    let waited = false;
    accessCheck = ensureOwnAccess((seconds) => {
      waited = true;
      setStatus(busyWaitText(seconds, labels));
    })
      .then(() => {
        accessHeld = true;
        if (waited && !displayStream && !starting) {
          setStatus("Ready");
        }
      })
      .catch((error) => {
        accessHeld = false;
        throw error;
      })
      .finally(() => {
        accessCheck = null;
      });
  }
  return accessCheck;
}

function getJson(url) {
  return relayGetJson(url, ownerHeaders());
}

function postJson(url, payload) {
  return relayPostJson(url, payload, ownerHeaders());
}

function sharedVideoTrack() {
  return displayStream ? displayStream.getVideoTracks()[0] || null : null;
}

function mixTrack() {
  return mixDestination ? mixDestination.stream.getAudioTracks()[0] || null : null;
}

// ---------------------------------------------------------------------------
// Buttons
// ---------------------------------------------------------------------------

function setToggle(button, text, on, unavailable) {
  if (!button) {
    return;
  }
  button.textContent = text;
  button.classList.toggle("is-on", on && !unavailable);
  button.classList.toggle("is-off", !on && !unavailable);
  button.classList.toggle("is-unavailable", unavailable);
  button.disabled = unavailable;
  button.setAttribute("aria-pressed", on && !unavailable ? "true" : "false");
}

function updateControls() {
  startButton.textContent = labels.start;
  stopButton.textContent = labels.stop;
  setToggle(microphoneButton, microphoneEnabled ? labels.micOn : labels.micOff, microphoneEnabled, false);
  const unavailable = Boolean(displayStream) && !systemAudioAvailable;
  let systemText = systemAudioEnabled ? "PC音声: ON" : "PC音声: OFF";
  if (unavailable) {
    systemText = "PC音声: 利用不可";
  }
  setToggle(systemAudioButton, systemText, systemAudioEnabled, unavailable);
}
