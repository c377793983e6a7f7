"use strict";

const deviceId = "__DEVICE_ID__";
// "no" when the source's id is longer than a claim accepts: no phone can
// ever pair it.
const sourceClaimable = "__SOURCE_CLAIMABLE__" !== "no";
const labels = {
  alreadyConnected: "__ALREADY_CONNECTED__",
  serverUnavailable: "__SERVER_UNAVAILABLE__",
  busyWait: "__BUSY_WAIT__",
  busy: "__BUSY__",
  tooLarge: "__TOO_LARGE__",
  tooManySources: "__TOO_MANY_SOURCES__",
  serverError: "__SERVER_ERROR__",
  refused: "__REFUSED__",
  idTooLong: "__ID_TOO_LONG__",
};

function element(id) {
  return document.getElementById(id);
}

// Without WebRTC a browser can capture but send nothing: it claims nothing.
const webrtcSupported = typeof window.RTCPeerConnection === "function";
const cameraSupported = webrtcSupported && typeof navigator.mediaDevices?.getUserMedia === "function";
const screenSupported = webrtcSupported && typeof navigator.mediaDevices?.getDisplayMedia === "function";
const deviceCredential = loadOwnerCredential(deviceId);

const optionsBox = document.querySelector(".connect-options");
const unsupportedBox = element("connect-unsupported");
const cameraOption = element("connect-camera");
const screenOption = element("connect-screen");
const waitingLine = element("connect-waiting");
const blockedLine = element("connect-blocked");
let claiming = false;

function showBlocked(text) {
  optionsBox.hidden = true;
  unsupportedBox.hidden = true;
  waitingLine.hidden = true;
  blockedLine.textContent = text;
  blockedLine.hidden = false;
}

function showWaiting(seconds) {
  waitingLine.textContent = busyWaitText(seconds, labels);
  waitingLine.hidden = false;
}

// Null once the credential owns the source, else why not, in words. A busy
// server is waited out however long it stays busy, so a phone that comes
// at a busy moment gets in by itself. Only the access check says whether
// another device holds the source.
async function claimSource(sourceId, credential) {
  const request = (kind, method) =>
    relayFetchPaced(
      `/api/pairing/${encodeURIComponent(sourceId)}/${kind}`,
      { method, headers: { "X-Velto-Owner": credential }, cache: "no-store" },
      { onBusy: showWaiting, attempts: Infinity },
    );
  const claim = await request("claim", "POST");
  if (claim.ok) {
    return null;
  }
  if (claim.status !== 403) {
    return refusalText(claim.status, labels);
  }
  const access = await request("access", "GET");
  if (access.ok) {
    return null;
  }
  return access.status === 403 ? labels.alreadyConnected : refusalText(access.status, labels);
}

async function claimAndOpen(event) {
  event.preventDefault();
  // A second tap while a busy server is waited out claims nothing more.
  if (claiming) {
    return;
  }
  claiming = true;
  const link = event.currentTarget;
  const destination = link.href;
  const sourceId = link.dataset.sourceId || deviceId;
  const credential = loadOwnerCredential(ownerIdOf(sourceId), deviceCredential);
  let refusal;
  try {
    refusal = await claimSource(sourceId, credential);
  } catch (error) {
    refusal = error && error.unreachable ? labels.serverUnavailable : errorMessage(error);
  }
  claiming = false;
  if (refusal === null) {
    window.location.assign(destination);
    return;
  }
  showBlocked(refusal);
}

if (!sourceClaimable) {
  showBlocked(labels.idTooLong);
} else {
  cameraOption.hidden = !cameraSupported;
  screenOption.hidden = !screenSupported;
  if (!cameraSupported || !screenSupported) {
    unsupportedBox.hidden = false;
    if (!cameraSupported && !screenSupported) {
      element("all-unsupported").hidden = false;
    } else {
      element("camera-unsupported").hidden = cameraSupported;
      element("screen-unsupported").hidden = screenSupported;
    }
  }
  optionsBox.hidden = false;
  cameraOption.addEventListener("click", claimAndOpen);
  screenOption.addEventListener("click", claimAndOpen);
}
