"use strict";

const deviceId = "__DEVICE_ID__";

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

function showBlocked() {
  optionsBox.hidden = true;
  unsupportedBox.hidden = true;
  element("connect-blocked").hidden = false;
}

async function claimAndOpen(event) {
  event.preventDefault();
  const link = event.currentTarget;
  const destination = link.href;
  const sourceId = link.dataset.sourceId || deviceId;
  const credential = loadOwnerCredential(ownerIdOf(sourceId), deviceCredential);
  try {
    const response = await fetch(`/api/pairing/${encodeURIComponent(sourceId)}/claim`, {
      method: "POST",
      headers: { "X-Velto-Owner": credential },
      cache: "no-store",
    });
    if (response.ok) {
      window.location.assign(destination);
      return;
    }
  } catch {
    // A failed request blocks like a refused claim.
  }
  showBlocked();
}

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
