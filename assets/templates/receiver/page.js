"use strict";

// Receiver: runs in the viewer page, the viewer embedded in the dashboard and
// the OBS page. It answers the phone's offer for its receiver through the
// relay, once a second, plays the stream and shapes the video.

// ---------------------------------------------------------------------------
// Values filled in by the server, derived constants, page elements
// ---------------------------------------------------------------------------

const receiverId = "__RECEIVER_ID__";
const deviceId = "__DEVICE_ID__";
const labels = {
  waitingPhone: "__WAITING_PHONE__",
  connecting: "__CONNECTING__",
  connectingPhone: "__CONNECTING_PHONE__",
  receivingVideo: "__RECEIVING_VIDEO__",
  connectedState: "__CONNECTED_STATE__",
  disconnectedState: "__DISCONNECTED_STATE__",
  connectionFailed: "__CONNECTION_FAILED__",
  resolutionFailed: "__RESOLUTION_FAILED__",
  requestedResolution: "__REQUESTED_RESOLUTION__",
  selectMeasuredResolution: "__SELECT_MEASURED_RESOLUTION__",
  selectResolutionToTest: "__SELECT_RESOLUTION_TO_TEST__",
  capabilitiesSummary: "__CAPABILITIES_SUMMARY__",
  keyRefused: "__KEY_REFUSED__",
  serverUnavailable: "__SERVER_UNAVAILABLE__",
  webrtcUnavailable: "__WEBRTC_UNAVAILABLE__",
  busy: "__BUSY__",
  tooLarge: "__TOO_LARGE__",
  tooManySources: "__TOO_MANY_SOURCES__",
  serverError: "__SERVER_ERROR__",
  refused: "__REFUSED__",
};

const obsMode = receiverId === "obs";
const framed = window.parent !== window;
const obsReloadKey = `velto-obs-recovery-reload:${deviceId}:${receiverId}`;
const receiverApiBase = `/api/receiver/${encodeURIComponent(deviceId)}/${encodeURIComponent(receiverId)}`;
// The relay serves receivers that present the key of their own address (the
// server hands it over as it renders the page); a viewer framed by the
// dashboard has none and relies on the admin cookie.
const receiverKey = "__RECEIVER_KEY__";

const statusElement = document.getElementById("footer-notification") || document.getElementById("status");
const obsOverlay = document.getElementById("obs-status");
const embeddedOverlay = document.querySelector(".embedded-status");
const video = document.getElementById("remote");
const audioButton = document.getElementById("audio-toggle");
const rotateSelect = document.getElementById("rotate");
const mirrorSelect = document.getElementById("mirror");
const fitSelect = document.getElementById("fit");
const infoConnection = document.getElementById("info-connection");
const infoVideo = document.getElementById("info-video");
const layoutSelect = document.getElementById("viewer-layout");
const desiredResolutionSelect = document.getElementById("desired-resolution");
const desiredFpsSelect = document.getElementById("desired-fps");
const applyResolutionButton = document.getElementById("apply-resolution");
const infoCamera = document.getElementById("info-camera");
const infoRequested = document.getElementById("info-requested");
const infoActual = document.getElementById("info-actual");
const infoCapabilities = document.getElementById("info-capabilities");
const infoReceivers = document.getElementById("info-receivers");
const contentWrapper = document.querySelector(".viewer-content-wrapper");
const fullViewer = !obsMode && Boolean(document.getElementById("footer-notification"));

// ---------------------------------------------------------------------------
// Connection state
// ---------------------------------------------------------------------------

let peer = null;
let localAnswerPosted = false;
let answerInProgress = false;
let currentOfferKey = "";
let lastPostedAnswer = null;
let hasVideoTrack = false;
let sentPhoneIce = new Set();
let pollInProgress = false;
let obsVideoVisible = false;
let obsVideoStabilizeTimer = null;
let audioEnabled = false;
let remoteStream = null;
let playbackRequested = false;

// ---------------------------------------------------------------------------
// Requests, event lines, status
// ---------------------------------------------------------------------------

function relayHeaders(extra = {}) {
  return receiverKey ? { ...extra, "X-Velto-Receiver": receiverKey } : { ...extra };
}

function getJson(url) {
  return relayGetJson(url, relayHeaders());
}

function postJson(url, payload) {
  return relayPostJson(url, payload, relayHeaders());
}

function postEvent(line) {
  postJson(`${receiverApiBase}/event`, { event: line }).catch(() => {});
}

// The page's address as the PC's log may show it: without the receiver key.
function addressWithoutKey() {
  const url = new URL(window.location.href);
  url.searchParams.delete("key");
  return url.href;
}

function setStatus(text) {
  if (statusElement) {
    statusElement.textContent = text;
  }
  if (infoConnection) {
    infoConnection.textContent = text;
  }
}

function markConnected(connected) {
  if (obsOverlay) {
    const hide = connected && obsVideoVisible;
    obsOverlay.hidden = hide;
    obsOverlay.classList.toggle("is-hidden", hide);
    if (hide) {
      obsOverlay.style.setProperty("display", "none", "important");
    } else {
      obsOverlay.style.removeProperty("display");
    }
  }
  if (embeddedOverlay) {
    embeddedOverlay.hidden = connected;
  }
}

// A failure in words rather than a request's address and status: the
// server gone, the relay refusing this page (an address without its
// receiver key, or a dashboard session that ended), another refusal.
function failureText(error) {
  if (error && error.unreachable) {
    return labels.serverUnavailable;
  }
  if (error && error.status === 401) {
    return labels.keyRefused;
  }
  if (error && error.status) {
    return refusalText(error.status, labels);
  }
  return errorMessage(error);
}

function pollErrorStatus(error) {
  setStatus(error && error.unreachable ? labels.serverUnavailable : `${labels.connectionFailed}: ${failureText(error)}`);
}
