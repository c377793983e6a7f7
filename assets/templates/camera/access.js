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
    throw retryableError(labels.serverUnavailable, true);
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
    const error = new Error(labels.insecureOrigin);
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
  // The camera is sending: an effect that did not start is said beside its
  // control, and here after the ready text.
  setStatus(effectError ? `${labels.waitingReceivers} ${effectFailureText(effectError)}` : labels.waitingReceivers);

  senderTimers.push(setInterval(() => runReceiverPass(), 1000));
  senderTimers.push(
    setInterval(() => {
      pollDesiredSettings().catch((error) => senderWorkFailed("Desired settings poll failed:", error));
    }, 1000),
  );
  senderTimers.push(
    setInterval(() => {
      updateActualInfo().catch((error) => senderWorkFailed("Camera report failed:", error));
    }, 3000),
  );
  await syncReceivers();
}

async function startWithRecovery() {
  try {
    await start();
  } catch (error) {
    reportClientEvent("startup-failed", error && error.message ? errorNameAndMessage(error) : String(error));
    setStatus(`${labels.senderFailed}: ${failureText(error)}`);
    if (error && error.retryable) {
      setTimeout(() => {
        startWithRecovery().catch((retryError) => console.error(retryError));
      }, 2000);
    }
  }
}
