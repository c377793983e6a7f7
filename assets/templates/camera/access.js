// ---------------------------------------------------------------------------
// Start-up and access
// ---------------------------------------------------------------------------

function retryableError(message, retryable) {
  const error = new Error(message);
  error.retryable = retryable;
  return error;
}

// A busy server is waited out with the wait on the status line; a request
// that gets no answer (the server stopped, the network gone) is said in the
// page's words and tried again, like the first access check.
async function ensureSourceAccess() {
  reportClientEvent("pairing-access-requested");
  try {
    await ensureOwnAccess((seconds) => setStatus(busyWaitText(seconds, labels)));
  } catch (error) {
    if (error && error.unreachable) {
      reportFailureOnce("pairing-access-network-error", errorMessage(error), "access");
      throw retryableError(labels.serverUnavailable, true);
    }
    reportFailureOnce("pairing-access-denied", error && error.status ? String(error.status) : errorMessage(error), "access");
    throw error;
  }
  failureEnded("access");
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

function unsupportedError(message) {
  const error = new Error(message);
  error.name = "NotSupportedError";
  return error;
}

// `chosenResolution`: the size the user picked on this page before this
// start; it is opened instead of the PC's, which stays the one the settings
// poll compares with.
async function start(chosenResolution = "") {
  // Browsers offer no camera to plain-HTTP pages; say so instead of failing
  // later on a missing API. Without WebRTC nothing could be sent: the source
  // is left unclaimed for a phone that can.
  if (!cameraAvailable) {
    throw unsupportedError(labels.insecureOrigin);
  }
  if (!webrtcAvailable) {
    throw unsupportedError(labels.webrtcUnavailable);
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
  resolutionSelect.value = chosenResolution && isOfferedResolution(chosenResolution) ? chosenResolution : resolution;
  lastAppliedDesiredResolution = resolution;
  lastAppliedDesiredFrameRate = initial.frameRate;

  await openCamera();
  // The camera's first report found the pairing gone (reset while the camera
  // prompt was open): nothing more is started.
  if (senderStopped) {
    return;
  }
  await loadBackgroundImage();
  // An effect that cannot start leaves the camera picture on; the sender
  // starts all the same and says why the effect is missing.
  const effectError = await applyVisualFiltersReportingFailure();
  await publishCapabilities();
  relayPostEmpty(`/api/phone/${devicePath}/preview-ready`, ownerHeaders()).catch((error) => console.error("Preview-ready failed:", error));
  // The camera is sending: an effect that did not start is said beside its
  // control, and here after the ready text.
  setStatus(effectError ? `${labels.waitingReceivers} ${effectFailureText(effectError)}` : labels.waitingReceivers);
  // The owner credential was refused meanwhile (a camera report): nothing
  // more is sent, and the status line kept its words.
  if (senderStopped) {
    return;
  }

  senderTimers.push(setInterval(() => runReceiverPass(), 1000));
  senderTimers.push(setInterval(() => runSenderWork("Desired settings poll failed:", pollDesiredSettings), 1000));
  senderTimers.push(setInterval(() => runSenderWork("Camera report work failed:", updateActualInfo), 3000));
  startOutcome = "running";
  await syncReceivers();
}

async function startWithRecovery(chosenResolution = "") {
  startOutcome = "starting";
  try {
    await start(chosenResolution);
    failureEnded("startup-failed");
  } catch (error) {
    reportFailureOnce("startup-failed", error && error.message ? errorNameAndMessage(error) : String(error));
    setStatus(`${labels.senderFailed}: ${failureText(error)}`);
    // The first receiver pass failing leaves the sender running.
    if (startOutcome === "running") {
      return;
    }
    if (error && error.retryable && !senderStopped) {
      startOutcome = "retrying";
      setTimeout(() => {
        startWithRecovery().catch((retryError) => console.error(retryError));
      }, 2000);
    } else {
      startOutcome = error && error.cameraSide ? "camera-failed" : "failed";
    }
  }
}

// A change of camera mode, camera or resolution. Running, it opens the
// camera anew. After a start that failed on the camera it starts the page
// again, with the size now chosen: sending only begins through a whole
// start. Any other failed start keeps its words: the page cannot mend a
// source owned elsewhere, a full pairing list, a browser without WebRTC or
// an insecure address. While a start or its retry is on its way, that start
// reads the choice.
function onCameraChoice() {
  if (senderStopped) {
    return;
  }
  if (startOutcome === "camera-failed") {
    startWithRecovery(resolutionSelect.value).catch((error) => console.error(error));
    return;
  }
  if (startOutcome === "running" || (startOutcome === "starting" && stream)) {
    applySettings().catch((error) => setStatus(`${labels.settingsFailed}: ${failureText(error)}`));
  }
}
