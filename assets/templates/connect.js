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
// there, but getRandomValues is not. Only a browser without any crypto falls
// back to the clock and Math.random. Every form is UUID-shaped, as the camera
// page makes it.
function randomUuid() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") {
    return window.crypto.randomUUID();
  }
  const bytes = new Uint8Array(16);
  if (window.crypto && typeof window.crypto.getRandomValues === "function") {
    window.crypto.getRandomValues(bytes);
  } else {
    const seed = Date.now();
    for (let i = 0; i < bytes.length; i += 1) {
      bytes[i] = (Math.floor(Math.random() * 256) ^ (seed >>> ((i % 4) * 8))) & 0xff;
    }
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function makeOwnerCredential() {
  return randomUuid() + randomUuid();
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
