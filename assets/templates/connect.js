"use strict";

const deviceId = "__DEVICE_ID__";
const legacyOwnerKey = "velto-device-owner";

function ownerKey(id) {
  return `velto-owner:${id}`;
}

function readStorage(key) {
  try {
    return window.localStorage.getItem(key) || "";
  } catch {
    return "";
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Private modes may refuse storage; the claim still carries the value.
  }
}

// Plain HTTP from the LAN is not a secure context: randomUUID is missing
// there, so the credential falls back to the clock and Math.random.
function randomPart() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") {
    return window.crypto.randomUUID();
  }
  let text = Date.now().toString(16);
  while (text.length < 36) {
    text += Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0");
  }
  return text.slice(0, 36);
}

function makeOwnerCredential() {
  return randomPart() + randomPart();
}

function ownerCredential(id, fallback) {
  const credential = readStorage(ownerKey(id)) || fallback || readStorage(legacyOwnerKey) || makeOwnerCredential();
  writeStorage(ownerKey(id), credential);
  return credential;
}

function ownerIdOf(sourceId) {
  return sourceId.replace(/-(screen|avatar)$/, "");
}

function element(id) {
  return document.getElementById(id);
}

const cameraSupported = typeof navigator.mediaDevices?.getUserMedia === "function";
const screenSupported = typeof navigator.mediaDevices?.getDisplayMedia === "function";
const deviceCredential = ownerCredential(deviceId);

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
  const credential = ownerCredential(ownerIdOf(sourceId), deviceCredential);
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
