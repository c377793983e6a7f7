// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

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

// The screen picker and the access check together. Browsers open the
// picker only while the click that asked for it still counts as the user's,
// so it is asked for first, before any wait; the check (claimed on load,
// checked again in case the PC reset the pairing since) runs beside it. A
// share the source refuses is stopped. Only after a refused check is the
// check made first, so that a refused source opens no picker.
async function pickScreen() {
  if (!accessHeld && !accessCheck) {
    await checkAccess();
    return navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
  }
  const picking = navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
  const [access, picked] = await Promise.allSettled([checkAccess(), picking]);
  if (access.status === "rejected") {
    if (picked.status === "fulfilled") {
      stopTracks(picked.value);
    }
    throw access.reason;
  }
  if (picked.status === "rejected") {
    throw picked.reason;
  }
  return picked.value;
}

async function start() {
  if (!sharingSupported) {
    setStatus(labels.unsupported);
    startButton.disabled = true;
    return;
  }
  // A second click while the picker is open must not share twice.
  if (starting || displayStream) {
    return;
  }
  starting = true;
  let shared = null;
  try {
    shared = await pickScreen();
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
    // This sharing ended meanwhile (the pairing gone, the stop button): what
    // ended it has said so, and this failure belongs to it.
    if (shared && displayStream !== shared) {
      return;
    }
    // Refused as owner once sharing began: nothing this page sends is taken.
    if (error && error.status === 401 && displayStream) {
      stop();
    }
    setStatus(error && error.name === "NotAllowedError" ? "Screen sharing was cancelled." : failureText(error));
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
    let opened = null;
    try {
      opened = await navigator.mediaDevices.getUserMedia({ audio: { autoGainControl: false }, video: false });
    } catch (error) {
      // Refused or missing: the screen is shared all the same, with the
      // shared sound only; the same settings are not tried again.
      console.warn("Microphone unavailable:", error);
      if (displayStream === shared) {
        setStatus(labels.microphoneRefused);
      }
    }
    // Sharing stopped while the browser asked: this microphone is not needed.
    if (displayStream !== shared || !audioContext) {
      stopTracks(opened);
      return;
    }
    microphoneStream = opened;
    const track = opened ? opened.getAudioTracks()[0] : null;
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
  if (!sharingSupported) {
    setStatus(labels.unsupported);
    return;
  }
  try {
    // Before the claim made on load went through (or after it was refused)
    // the source is claimed first.
    if (!accessHeld || accessCheck) {
      await checkAccess();
    }
    await postJson(settingsUrl(), { [key]: !current });
    lastSettingsKey = "";
    await pollSettings();
  } catch (error) {
    setStatus(failureText(error));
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
