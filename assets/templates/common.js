"use strict";

// Helpers the page scripts share. The server puts this file ahead of a
// page's own script, in the same script element, so these names are the
// page's globals. Nothing here reads a page's values or elements.

// ---------------------------------------------------------------------------
// Local storage, the owner credential
// ---------------------------------------------------------------------------

function storageGet(key) {
  try {
    return window.localStorage.getItem(key) || "";
  } catch {
    return "";
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Private browsing may refuse storage; what was to be kept then lasts as
    // long as the page.
  }
}

// Plain HTTP from the LAN is not a secure context: randomUUID is missing
// there, but getRandomValues is not. Only a browser without any crypto falls
// back to the clock and Math.random. Every form is UUID-shaped.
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

// A screen or avatar source is owned by the credential of its camera device.
function ownerIdOf(sourceId) {
  return sourceId.replace(/-(screen|avatar)$/, "");
}

// The credential stored for the owner device, else `fallback`, else the one
// older pages kept for every device, else a new one; from then on it is
// stored for the owner device.
function loadOwnerCredential(ownerId, fallback = "") {
  const key = `velto-owner:${ownerId}`;
  const credential = storageGet(key) || fallback || storageGet("velto-device-owner") || `${randomUuid()}${randomUuid()}`;
  storageSet(key, credential);
  return credential;
}

// ---------------------------------------------------------------------------
// Messages, sizes, media
// ---------------------------------------------------------------------------

function errorMessage(error) {
  if (error && typeof error === "object" && "message" in error) {
    return String(error.message);
  }
  return String(error);
}

// "WxH" as {width, height}; anything else gives null.
function parseResolution(value) {
  const match = /^(\d+)x(\d+)$/.exec(String(value || ""));
  return match ? { width: Number(match[1]), height: Number(match[2]) } : null;
}

function estimateBitrate(width, height) {
  const pixels = width * height;
  if (pixels <= 640 * 480) {
    return "1.0 Mbps";
  }
  if (pixels <= 1280 * 720) {
    return "2.5 Mbps";
  }
  if (pixels <= 1920 * 1080) {
    return "4.5 Mbps";
  }
  if (pixels <= 2560 * 1440) {
    return "8.0 Mbps";
  }
  return "15.0 Mbps";
}

function stopTracks(mediaStream) {
  if (mediaStream) {
    mediaStream.getTracks().forEach((track) => track.stop());
  }
}

// ---------------------------------------------------------------------------
// The relay
// ---------------------------------------------------------------------------

function relayFailureText(url, status) {
  return `${url} failed: ${status}`;
}

// The request's answer; a request that got none (the server stopped, the
// network gone) throws an error marked `unreachable`, so that callers can
// tell it from a refusal.
async function relayFetch(url, init) {
  try {
    return await fetch(url, init);
  } catch (error) {
    const failure = new Error(errorMessage(error));
    failure.name = (error && error.name) || "Error";
    failure.unreachable = true;
    throw failure;
  }
}

// The server asks for a later try with 429 (a pace, a throttle) and 503 (its
// work lanes full), each with Retry-After.
function isBusyStatus(status) {
  return status === 429 || status === 503;
}

// Whole seconds to wait from Retry-After, at least 1 and at most 30, so that
// a page never looks dead for long; a missing value or a date counts as 1.
const longestBusyWait = 30;

function retryAfterSeconds(response) {
  const seconds = Math.ceil(Number(response.headers.get("Retry-After")));
  return Number.isFinite(seconds) && seconds >= 1 ? Math.min(seconds, longestBusyWait) : 1;
}

function pause(milliseconds) {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

// Requests of repeating work try a busy server this often before the turn
// fails; the next turn tries again.
const busyAttempts = 3;

// The answer to a request that is asked again once each busy answer's wait
// is over, `onBusy(seconds)` told before each wait: at most `attempts`
// requests, the last answer returned whatever it is. Without a bound it
// goes on until the server takes the request.
async function relayFetchPaced(url, init, { onBusy = null, attempts = busyAttempts } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const response = await relayFetch(url, init);
    if (!isBusyStatus(response.status) || attempt >= attempts) {
      return response;
    }
    const seconds = retryAfterSeconds(response);
    if (onBusy) {
      onBusy(seconds);
    }
    await pause(seconds * 1000);
  }
}

// An answer outside 2xx as an error with the request's address and status;
// the status is kept, so that the page can say it in its own words.
function relayRefusal(url, status) {
  const error = new Error(relayFailureText(url, status));
  error.status = status;
  return error;
}

// GET, never cached, with the page's headers; the parsed answer. A status
// outside 2xx throws; a busy server is waited out as `pacing` says.
async function relayGetJson(url, headers, pacing = {}) {
  const response = await relayFetchPaced(url, { cache: "no-store", headers }, pacing);
  if (!response.ok) {
    throw relayRefusal(url, response.status);
  }
  return response.json();
}

// POST of a JSON body with the page's headers; the answer is not read.
async function relayPostJson(url, payload, headers, pacing = {}) {
  const response = await relayFetchPaced(
    url,
    {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(payload),
    },
    pacing,
  );
  if (!response.ok) {
    throw relayRefusal(url, response.status);
  }
}

// POST without a body (the route reads none, and refuses one with 413).
async function relayPostEmpty(url, headers, pacing = {}) {
  const response = await relayFetchPaced(url, { method: "POST", headers }, pacing);
  if (!response.ok) {
    throw relayRefusal(url, response.status);
  }
}

// A refused request in the page's words. `words` are the page's labels:
// busy, tooLarge, tooManySources, serverError, refused ("{status}" filled).
function refusalText(status, words) {
  if (isBusyStatus(status)) {
    return words.busy;
  }
  if (status === 413) {
    return words.tooLarge;
  }
  if (status === 409) {
    return words.tooManySources;
  }
  if (status >= 500) {
    return words.serverError;
  }
  return words.refused.replace("{status}", String(status));
}

// The wait before the next try, in the page's words (`words.busyWait`).
function busyWaitText(seconds, words) {
  return words.busyWait.replace("{seconds}", String(seconds));
}

// Resolves once ICE gathering is complete or after `timeout` ms, whichever
// comes first; never fails.
function waitForIceGatheringComplete(connection, timeout = 5000) {
  if (connection.iceGatheringState === "complete") {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      connection.removeEventListener("icegatheringstatechange", onChange);
      resolve();
    };
    const onChange = () => {
      if (connection.iceGatheringState === "complete") {
        finish();
      }
    };
    const timer = setTimeout(finish, timeout);
    connection.addEventListener("icegatheringstatechange", onChange);
  });
}
