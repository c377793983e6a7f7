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

function pollErrorStatus(error) {
  setStatus(`${labels.connectionFailed}: ${errorMessage(error)}`);
}

// ---------------------------------------------------------------------------
// Sound
// ---------------------------------------------------------------------------

function postToParent(message) {
  if (framed) {
    // Only a parent of this page's own origin may hear from it.
    window.parent.postMessage(message, window.location.origin);
  }
}

function updateAudioButton() {
  if (audioButton) {
    audioButton.hidden = obsMode || framed;
    audioButton.textContent = audioEnabled ? "音量: ON" : "音量: OFF";
    audioButton.classList.toggle("is-on", audioEnabled);
    audioButton.classList.toggle("is-off", !audioEnabled);
  }
  postToParent({ type: "velto-audio-state", enabled: audioEnabled });
}

function toggleAudio() {
  audioEnabled = !audioEnabled;
  video.muted = true;
  video
    .play()
    .then(() => {
      if (audioEnabled) {
        video.muted = false;
      }
    })
    .catch((error) => postEvent(`audio play failed: ${errorMessage(error)}`));
  updateAudioButton();
}

function startPlayback(kind) {
  if (playbackRequested) {
    return;
  }
  playbackRequested = true;
  video
    .play()
    .then(() => {
      if (obsMode || audioEnabled) {
        video.muted = false;
      }
    })
    .catch((error) => {
      playbackRequested = false;
      postEvent(`${kind} play failed: ${errorMessage(error)}`);
    });
}

// ---------------------------------------------------------------------------
// Display transform
// ---------------------------------------------------------------------------

const displayChoices = {
  rotate: ["0", "90", "180", "270"],
  mirror: ["none", "h", "v"],
  fit: ["contain", "real"],
};
const displaySelects = { rotate: rotateSelect, mirror: mirrorSelect, fit: fitSelect };
// The settings last received from the dashboard; they stay the page's
// settings until the next message, whatever resizes come in between.
let messageDisplaySettings = null;
let displayFrameRequest = null;

function queryDisplaySettings() {
  const query = new URLSearchParams(window.location.search);
  return {
    rotate: query.get("rotate") || "0",
    mirror: query.get("mirror") || "none",
    fit: query.get("fit") || "contain",
  };
}

function validChoice(name, value) {
  return displayChoices[name].includes(String(value)) ? String(value) : displayChoices[name][0];
}

// Without settings: those the dashboard sent last, else the page address's.
function applyDisplayTransform(settings) {
  const given = settings || messageDisplaySettings || queryDisplaySettings();
  const current = {};
  for (const name of Object.keys(displayChoices)) {
    const select = displaySelects[name];
    const value = given[name];
    if (select && value !== undefined && value !== null && displayChoices[name].includes(String(value))) {
      select.value = String(value);
    }
    current[name] = validChoice(name, select ? select.value : value);
  }
  const align = given.align === "left" || given.align === "top" ? given.align : "center";

  video.style.justifySelf = "center";
  video.style.alignSelf = "center";
  video.style.margin = "auto";
  if (align === "left") {
    video.style.objectPosition = "left center";
  } else if (align === "top") {
    video.style.objectPosition = "center top";
  } else {
    video.style.objectPosition = "center";
  }

  const width = video.videoWidth;
  const height = video.videoHeight;
  const rotated = current.rotate === "90" || current.rotate === "270";
  const parent = video.parentElement;
  if (current.fit === "real") {
    video.style.width = width ? `${width}px` : "auto";
    video.style.height = height ? `${height}px` : "auto";
    video.style.objectFit = "contain";
  } else if (width && height && parent) {
    if (parent.clientWidth > 0 && parent.clientHeight > 0) {
      const turnedWidth = rotated ? height : width;
      const turnedHeight = rotated ? width : height;
      const scale = Math.min(parent.clientWidth / turnedWidth, parent.clientHeight / turnedHeight);
      video.style.width = `${width * scale}px`;
      video.style.height = `${height * scale}px`;
    }
    video.style.objectFit = "contain";
  } else {
    video.style.width = "100%";
    video.style.height = "100%";
    video.style.objectFit = "contain";
  }

  const scaleX = current.mirror === "h" ? -1 : 1;
  const scaleY = current.mirror === "v" ? -1 : 1;
  video.style.transform = `rotate(${current.rotate}deg) scale(${scaleX}, ${scaleY})`;
  video.style.aspectRatio = width && height ? `${width} / ${height}` : "";
}

function requestDisplayTransform() {
  if (displayFrameRequest !== null) {
    cancelAnimationFrame(displayFrameRequest);
  }
  displayFrameRequest = requestAnimationFrame(() => {
    displayFrameRequest = null;
    applyDisplayTransform();
  });
}

// ---------------------------------------------------------------------------
// OBS reveal and reload
// ---------------------------------------------------------------------------

function cancelObsReveal() {
  if (obsVideoStabilizeTimer !== null) {
    clearTimeout(obsVideoStabilizeTimer);
    obsVideoStabilizeTimer = null;
  }
}

// OBS shows the video only after its size has held still for 500 ms, so a
// resolution change does not flash a half-scaled picture on air.
function revealObsVideo() {
  if (obsVideoVisible) {
    applyDisplayTransform();
    video.style.visibility = "visible";
    markConnected(true);
    return;
  }
  cancelObsReveal();
  obsVideoVisible = false;
  markConnected(false);
  video.style.visibility = "hidden";
  obsVideoStabilizeTimer = setTimeout(() => {
    obsVideoStabilizeTimer = null;
    applyDisplayTransform();
    video.style.visibility = "visible";
    obsVideoVisible = true;
    markConnected(true);
  }, 500);
}

function sessionGet(key) {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function sessionSet(key, value) {
  try {
    window.sessionStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function sessionRemove(key) {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // Nothing stored, nothing to forget.
  }
}

// Reloads the OBS page once between two successful answers; true when the
// page is going away.
function reloadObsOnce() {
  if (sessionGet(obsReloadKey) === "1" || !sessionSet(obsReloadKey, "1")) {
    return false;
  }
  window.location.reload();
  return true;
}

// ---------------------------------------------------------------------------
// Peer connection
// ---------------------------------------------------------------------------

function onVideoSize() {
  if (!hasVideoTrack) {
    return;
  }
  if (infoVideo) {
    infoVideo.textContent = `${video.videoWidth}x${video.videoHeight}`;
  }
  if (obsMode) {
    revealObsVideo();
  } else {
    applyDisplayTransform();
  }
}

function createPeer() {
  const created = new RTCPeerConnection({ iceServers: [] });
  created.ontrack = (event) => {
    const track = event.track;
    if (!remoteStream) {
      remoteStream = new MediaStream();
    }
    if (!remoteStream.getTracks().some((existing) => existing.id === track.id)) {
      remoteStream.addTrack(track);
    }
    if (video.srcObject !== remoteStream) {
      video.srcObject = remoteStream;
    }
    video.muted = true;
    if (track.kind === "audio") {
      postEvent("received audio track");
      startPlayback("audio");
      return;
    }
    hasVideoTrack = true;
    postEvent("received video track");
    startPlayback("video");
    markConnected(true);
    if (!obsMode) {
      setStatus(labels.receivingVideo);
    }
  };
  created.onicecandidate = (event) => {
    if (event.candidate) {
      postJson(`${receiverApiBase}/ice`, { candidate: event.candidate.toJSON() }).catch((error) =>
        console.error("Failed to post ICE candidate:", error),
      );
    }
  };
  created.onconnectionstatechange = () => {
    const state = created.connectionState;
    postEvent(`connection state: ${state}`);
    if (state === "connected") {
      markConnected(true);
      if (!obsMode) {
        setStatus(labels.connectedState);
      }
    } else if (state === "failed" || state === "closed") {
      markConnected(false);
      setStatus(labels.connectionFailed);
      setTimeout(() => {
        resetPeer(`connection state: ${state}`);
        pollOnce().catch((error) => console.error("Receiver pass failed:", error));
        if (fullViewer) {
          refreshStreamDetails().catch((error) => console.error("Stream details failed:", error));
        }
      }, 0);
    } else if (state === "disconnected") {
      if (!hasVideoTrack) {
        markConnected(false);
      }
      setStatus(labels.disconnectedState);
    } else {
      if (!hasVideoTrack) {
        markConnected(false);
      }
      setStatus(labels.connecting);
    }
  };
  peer = created;
  return created;
}

function resetPeer(reason) {
  postEvent(`reset peer: ${reason}`);
  if (peer) {
    peer.ontrack = null;
    peer.onicecandidate = null;
    peer.onconnectionstatechange = null;
    peer.close();
  }
  peer = null;
  localAnswerPosted = false;
  currentOfferKey = "";
  lastPostedAnswer = null;
  sentPhoneIce = new Set();
  answerInProgress = false;
  hasVideoTrack = false;
  obsVideoVisible = false;
  playbackRequested = false;
  cancelObsReveal();
  video.style.visibility = "visible";
  video.srcObject = null;
  remoteStream = null;
  markConnected(false);
}

// ---------------------------------------------------------------------------
// Polling pass
// ---------------------------------------------------------------------------

async function pollOnce() {
  if (pollInProgress) {
    return;
  }
  pollInProgress = true;
  try {
    await pollPass();
  } finally {
    pollInProgress = false;
  }
}

async function answerOffer(connection, offer) {
  answerInProgress = true;
  try {
    await connection.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
    const answer = await connection.createAnswer();
    await connection.setLocalDescription(answer);
    await waitForIceGatheringComplete(connection);
    // A reset meanwhile belongs to a newer offer; this answer is stale.
    if (peer !== connection) {
      return;
    }
    const local = connection.localDescription;
    const posted = { type: local.type, sdp: local.sdp };
    lastPostedAnswer = posted;
    await postJson(`${receiverApiBase}/answer`, posted);
    if (peer !== connection) {
      return;
    }
    localAnswerPosted = true;
    if (obsMode) {
      sessionRemove(obsReloadKey);
    }
    markConnected(false);
    setStatus(obsMode ? labels.connecting : labels.connectingPhone);
  } finally {
    if (peer === connection) {
      answerInProgress = false;
    }
  }
}

async function repostLostAnswer() {
  const status = await getJson(`/api/status/${encodeURIComponent(deviceId)}`);
  const summary = (status.receivers || []).find((receiver) => receiver.id === receiverId);
  if (summary && summary.has_offer && !summary.has_answer && lastPostedAnswer) {
    await postJson(`${receiverApiBase}/answer`, lastPostedAnswer);
  }
}

async function addPhoneCandidates(connection) {
  const candidates = await getJson(`${receiverApiBase}/ice`);
  for (const item of candidates) {
    if (peer !== connection) {
      return;
    }
    const key = JSON.stringify(item.candidate);
    if (sentPhoneIce.has(key)) {
      continue;
    }
    try {
      await connection.addIceCandidate(item.candidate);
      sentPhoneIce.add(key);
    } catch (error) {
      console.warn("Failed to add ICE candidate:", error);
    }
  }
}

async function pollPass() {
  const connection = peer || createPeer();
  const offer = await getJson(`${receiverApiBase}/offer`);
  if (peer !== connection) {
    return;
  }
  if (!offer) {
    if (localAnswerPosted || video.srcObject) {
      resetPeer("offer missing");
      if (obsMode && reloadObsOnce()) {
        return;
      }
    }
    markConnected(false);
    setStatus(labels.waitingPhone);
    return;
  }
  const offerKey = JSON.stringify(offer);
  if (currentOfferKey && currentOfferKey !== offerKey) {
    resetPeer("new offer");
    currentOfferKey = offerKey;
    return;
  }
  currentOfferKey = offerKey;
  if (!localAnswerPosted && !answerInProgress) {
    if (connection.signalingState !== "stable") {
      resetPeer("new offer");
      currentOfferKey = offerKey;
      return;
    }
    await answerOffer(connection, offer);
  } else if (localAnswerPosted) {
    await repostLostAnswer();
  }
  if (peer !== connection || !connection.remoteDescription) {
    return;
  }
  await addPhoneCandidates(connection);
}

function startPass() {
  pollOnce().catch(pollErrorStatus);
  if (fullViewer) {
    refreshStreamDetails().catch((error) => console.error("Stream details failed:", error));
  }
}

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
    setStatus(`${labels.resolutionFailed}: ${errorMessage(error)}`);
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

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

postEvent(`page loaded (obs-overlay-check): ${window.location.href}`);
window.addEventListener("message", onWindowMessage);
if (audioButton) {
  audioButton.addEventListener("click", toggleAudio);
}
video.muted = true;
updateAudioButton();
video.addEventListener("loadedmetadata", onVideoSize);
video.addEventListener("resize", onVideoSize);

setInterval(startPass, 1000);

if (!obsMode) {
  const url = new URL(window.location.href);
  if (url.searchParams.get("receiver") !== receiverId) {
    url.searchParams.set("receiver", receiverId);
    window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
  }
}

if (fullViewer) {
  setupViewerControls();
}
applyDisplayTransform();

window.addEventListener("resize", requestDisplayTransform);
window.addEventListener("orientationchange", requestDisplayTransform);
if (window.visualViewport) {
  window.visualViewport.addEventListener("resize", requestDisplayTransform);
}
if (typeof ResizeObserver === "function" && video.parentElement) {
  new ResizeObserver(requestDisplayTransform).observe(video.parentElement);
}

startPass();
