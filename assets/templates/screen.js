"use strict";

// Screen sender: runs in the browser that shares its screen. The shared
// picture goes to every receiver of the source "{device id}-screen" with one
// audio track that mixes the shared sound and the microphone; negotiation
// goes through the relay's HTTP endpoints once a second.

// ---------------------------------------------------------------------------
// Values filled in by the server, page elements, owner credential
// ---------------------------------------------------------------------------

const deviceId = "__DEVICE_ID__";
const labels = {
  start: "__START__",
  stop: "__STOP__",
  micOn: "__MIC_ON__",
  micOff: "__MIC_OFF__",
  unsupported: "__UNSUPPORTED__",
  accessDenied: "__ACCESS_DENIED__",
};
const devicePath = encodeURIComponent(deviceId);
// The screen source is owned by the credential of its device.
const ownerDeviceId = ownerIdOf(deviceId);

const statusElement = document.getElementById("screen-status");
const startButton = document.getElementById("screen-start");
const stopButton = document.getElementById("screen-stop");
const microphoneButton = document.getElementById("screen-microphone");
const systemAudioButton = document.getElementById("screen-system-audio");
const preview = document.getElementById("screen-preview");

const ownerCredential = loadOwnerCredential(ownerDeviceId);

function ownerHeaders(extra = {}) {
  return { ...extra, "X-Velto-Owner": ownerCredential };
}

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

// A refused request's message is its status code alone (such as 401).
function statusOnly(url, status) {
  return String(status);
}

function getJson(url) {
  return relayGetJson(url, ownerHeaders(), statusOnly);
}

function postJson(url, payload) {
  return relayPostJson(url, payload, ownerHeaders(), statusOnly);
}

function settingsUrl() {
  return `/api/device/${devicePath}/settings`;
}

function phoneUrl(kind, receiverId) {
  return `/api/phone/${devicePath}/${kind}/${encodeURIComponent(receiverId)}`;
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

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

async function hasSourceAccess() {
  const response = await fetch(`/api/pairing/${devicePath}/access`, { cache: "no-store", headers: ownerHeaders() });
  return response.ok;
}

function buildMix() {
  audioContext = new AudioContext();
  mixDestination = audioContext.createMediaStreamDestination();
  microphoneGain = audioContext.createGain();
  systemAudioGain = audioContext.createGain();
  microphoneGain.gain.value = 1;
  systemAudioGain.gain.value = 1;
  microphoneGain.connect(mixDestination);
  systemAudioGain.connect(mixDestination);
  const systemTrack = displayStream.getAudioTracks()[0];
  if (systemTrack) {
    audioContext.createMediaStreamSource(new MediaStream([systemTrack])).connect(systemAudioGain);
    systemAudioAvailable = true;
  }
}

async function start() {
  if (!navigator.mediaDevices || typeof navigator.mediaDevices.getDisplayMedia !== "function") {
    setStatus(labels.unsupported);
    startButton.disabled = true;
    return;
  }
  // A second click while the picker is open must not share twice.
  if (starting || displayStream) {
    return;
  }
  starting = true;
  try {
    if (!(await hasSourceAccess())) {
      throw new Error(labels.accessDenied);
    }
    const shared = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    displayStream = shared;
    buildMix();
    preview.srcObject = shared;
    preview.play().catch(() => {});
    const video = sharedVideoTrack();
    if (video) {
      // The user stopped sharing with the browser's own control.
      video.addEventListener("ended", () => {
        if (displayStream === shared) {
          stop();
        }
      });
    }
    startButton.hidden = true;
    stopButton.hidden = false;
    setStatus("Sharing");
    updateControls();
    await pollSettings();
    await publishMetadata();
    await sync();
  } catch (error) {
    setStatus(error && error.name === "NotAllowedError" ? "Screen sharing was cancelled." : errorMessage(error));
  } finally {
    starting = false;
  }
}

// Replaces the window's own stop(), which this page never uses.
// eslint-disable-next-line no-redeclare
function stop() {
  stopTracks(displayStream);
  stopTracks(microphoneStream);
  displayStream = null;
  microphoneStream = null;
  if (audioContext) {
    audioContext.close().catch(() => {});
  }
  audioContext = null;
  mixDestination = null;
  microphoneGain = null;
  systemAudioGain = null;
  microphoneEnabled = false;
  systemAudioEnabled = false;
  systemAudioAvailable = false;
  lastSettingsKey = "";
  for (const receiverId of Array.from(peers.keys())) {
    closePeer(receiverId);
  }
  preview.srcObject = null;
  startButton.hidden = false;
  stopButton.hidden = true;
  setStatus("Stopped");
  updateControls();
}

// ---------------------------------------------------------------------------
// Sound: one mixed track per connection; switching is done by the gains
// ---------------------------------------------------------------------------

async function refreshAudioSenders() {
  const track = mixTrack();
  for (const entry of Array.from(peers.values())) {
    if (entry.audioSender && entry.peer.signalingState !== "closed") {
      await entry.audioSender.replaceTrack(track);
    }
  }
}

async function setMicrophone(enabled) {
  if (enabled && !microphoneStream) {
    const shared = displayStream;
    const opened = await navigator.mediaDevices.getUserMedia({ audio: { autoGainControl: false }, video: false });
    // Sharing stopped while the browser asked: this microphone is not needed.
    if (displayStream !== shared || !audioContext) {
      stopTracks(opened);
      return;
    }
    microphoneStream = opened;
    const track = opened.getAudioTracks()[0];
    if (track) {
      audioContext.createMediaStreamSource(new MediaStream([track])).connect(microphoneGain);
    }
  }
  const hasTrack = Boolean(microphoneStream && microphoneStream.getAudioTracks()[0]);
  microphoneEnabled = enabled && hasTrack;
  if (microphoneGain) {
    microphoneGain.gain.value = microphoneEnabled ? 1 : 0;
  }
  await refreshAudioSenders();
  updateControls();
}

async function setSystemAudio(requested) {
  systemAudioEnabled = requested && systemAudioAvailable;
  if (systemAudioGain) {
    systemAudioGain.gain.value = systemAudioEnabled ? 1 : 0;
  }
  await refreshAudioSenders();
  updateControls();
}

// The settings belong to the source and are shared with the dashboard; a
// click only stores the change, the poll applies it. Only the one key goes
// out, so a change the PC makes meanwhile is not overwritten.
async function toggleStoredSetting(key, current) {
  try {
    await postJson(settingsUrl(), { [key]: !current });
    lastSettingsKey = "";
    await pollSettings();
  } catch (error) {
    setStatus(errorMessage(error));
  }
}

// ---------------------------------------------------------------------------
// Settings, metadata
// ---------------------------------------------------------------------------

async function pollSettings() {
  if (!displayStream || settingsPollInFlight) {
    return;
  }
  settingsPollInFlight = true;
  try {
    const settings = await getJson(settingsUrl());
    const key = JSON.stringify(settings);
    if (key === lastSettingsKey || !displayStream) {
      return;
    }
    lastSettingsKey = key;
    const frameRate = settings.frame_rate || "auto";
    const video = sharedVideoTrack();
    if (video) {
      await video.applyConstraints(frameRate === "auto" ? {} : { frameRate: { ideal: Number(frameRate) } });
    }
    await setMicrophone(Boolean(settings.microphone_enabled));
    await setSystemAudio(Boolean(settings.system_audio_enabled));
    await publishMetadata();
  } finally {
    settingsPollInFlight = false;
  }
}

async function publishMetadata() {
  const video = sharedVideoTrack();
  if (!video) {
    return;
  }
  const settings = video.getSettings();
  const width = settings.width || null;
  const height = settings.height || null;
  await postJson(`/api/phone/${devicePath}/metadata`, {
    camera_label: video.label || "Screen sharing",
    camera_mode: "screen",
    device_id: "screen",
    requested_resolution: "",
    actual_width: width,
    actual_height: height,
    // As reported, not reduced: 1920:1080.
    actual_aspect_ratio: width && height ? `${width}:${height}` : "?",
    frame_rate: settings.frameRate || null,
    orientation: "landscape",
    microphone_enabled: microphoneEnabled,
    system_audio_enabled: systemAudioEnabled,
    system_audio_available: systemAudioAvailable,
  });
}

// ---------------------------------------------------------------------------
// Peer connections
// ---------------------------------------------------------------------------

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

function postCandidate(receiverId, candidate) {
  postJson(phoneUrl("ice", receiverId), { candidate }).catch((error) => console.error("Failed to post ICE candidate:", error));
}

async function createPeer(receiverId) {
  closePeer(receiverId);
  const peer = new RTCPeerConnection({ iceServers: [] });
  // Candidates wait for the offer: storing an offer empties the receiver's
  // candidate lists in the relay, so an earlier one would be lost.
  const entry = { peer, answerKey: null, ice: new Set(), videoSender: null, audioSender: null, offerPosted: false, waiting: [] };
  peers.set(receiverId, entry);
  entry.videoSender = peer.addTransceiver("video", { direction: "sendonly" }).sender;
  entry.audioSender = peer.addTransceiver("audio", { direction: "sendonly" }).sender;
  await entry.videoSender.replaceTrack(sharedVideoTrack());
  await entry.audioSender.replaceTrack(mixTrack());
  peer.onicecandidate = (event) => {
    if (!event.candidate) {
      return;
    }
    const candidate = event.candidate.toJSON();
    if (entry.offerPosted) {
      postCandidate(receiverId, candidate);
    } else {
      entry.waiting.push(candidate);
    }
  };
  peer.onconnectionstatechange = () => {
    const state = peer.connectionState;
    if ((state === "failed" || state === "closed") && peers.get(receiverId) === entry) {
      closePeer(receiverId);
      sync().catch((error) => console.error("Screen pass failed:", error));
    }
  };
  const offer = await peer.createOffer();
  await peer.setLocalDescription(offer);
  if (peers.get(receiverId) !== entry) {
    return entry;
  }
  const local = peer.localDescription;
  await postJson(phoneUrl("offer", receiverId), { type: local.type, sdp: local.sdp });
  entry.offerPosted = true;
  for (const candidate of entry.waiting.splice(0)) {
    postCandidate(receiverId, candidate);
  }
  return entry;
}

// One pass at a time; a tick during a pass does nothing.
async function sync() {
  if (!displayStream || passInFlight) {
    return;
  }
  passInFlight = true;
  try {
    await syncPass();
  } finally {
    passInFlight = false;
  }
}

async function syncPass() {
  const [receivers, status] = await Promise.all([
    getJson(`/api/receivers/${devicePath}`),
    getJson(`/api/status/${devicePath}`),
  ]);
  const offered = new Set((status.receivers || []).filter((row) => row.has_offer).map((row) => row.id));
  for (const receiver of receivers) {
    if (!displayStream) {
      return;
    }
    const receiverId = receiver.id;
    let entry = peers.get(receiverId);
    if (!entry || !offered.has(receiverId)) {
      entry = await createPeer(receiverId);
    }
    const answer = await getJson(phoneUrl("answer", receiverId));
    if (peers.get(receiverId) !== entry) {
      continue;
    }
    const key = answer && typeof answer === "object" ? JSON.stringify(answer) : null;
    if (entry.answerKey !== null && key !== entry.answerKey) {
      // The answer vanished or changed (the receiver reloaded): start afresh.
      await createPeer(receiverId);
      continue;
    }
    if (key !== null && entry.answerKey === null) {
      await entry.peer.setRemoteDescription({ type: answer.type, sdp: answer.sdp });
      entry.answerKey = key;
    }
    // Receiver candidates need the answer in place first; one added before
    // would fail and, being remembered, never be tried again.
    if (entry.answerKey === null) {
      continue;
    }
    const candidates = await getJson(phoneUrl("ice", receiverId));
    for (const item of candidates) {
      const candidateKey = JSON.stringify(item.candidate);
      if (entry.ice.has(candidateKey)) {
        continue;
      }
      entry.ice.add(candidateKey);
      try {
        await entry.peer.addIceCandidate(item.candidate);
      } catch (error) {
        console.warn("Failed to add ICE candidate:", error);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------

updateControls();
startButton.addEventListener("click", () => {
  start();
});
stopButton.addEventListener("click", stop);
microphoneButton.addEventListener("click", () => {
  toggleStoredSetting("microphone_enabled", microphoneEnabled);
});
systemAudioButton.addEventListener("click", () => {
  toggleStoredSetting("system_audio_enabled", systemAudioEnabled);
});
setInterval(() => {
  sync().catch((error) => console.error("Screen pass failed:", error));
  pollSettings().catch((error) => console.error("Screen settings poll failed:", error));
  publishMetadata().catch((error) => console.error("Screen metadata failed:", error));
}, 1000);
