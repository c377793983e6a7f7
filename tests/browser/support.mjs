// Small helpers the page tests share: waiting for a condition, the
// administrator's session and requests, the receiver key, pixel samples.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

const navigationError = /context was destroyed|navigat|Target closed|frame was detached/i;

// Polls `probe` until it gives a truthy value; a page that is reloading
// meanwhile counts as "not yet". Generous by default: under a loaded
// machine a page may take many seconds to get anywhere.
// Deadlines run on the monotonic clock: the machine's wall clock may be
// stepped meanwhile (a virtual machine's is, now and then).
export async function until(what, probe, timeout = 120000) {
  const end = performance.now() + timeout;
  let last;
  while (performance.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      if (!navigationError.test(String(error))) throw error;
      last = String(error);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what} (last seen: ${JSON.stringify(last)})`);
}

// Keeps every text written to the element at `selector` from the moment this
// is installed, the same text written again included: a status the next one
// replaces, or a message that goes after a while, is found in the record
// however late the test looks. The element may come, go or be replaced
// meanwhile. Runs in the page.
function keepShownTexts(selector) {
  window.shownTexts = window.shownTexts || {};
  const record = [];
  window.shownTexts[selector] = record;
  let shown = document.querySelector(selector);
  new MutationObserver((changes) => {
    const element = document.querySelector(selector);
    const written = element !== shown || changes.some((change) => element?.contains(change.target));
    shown = element;
    if (element && written) record.push(element.textContent);
  }).observe(document, { childList: true, characterData: true, subtree: true });
}

// What the record of `selector` holds so far, and a wait for a text in it:
// `wanted` is the exact text, a RegExp or a test of the text.
function textRecord(frame, selector) {
  const texts = () => frame.evaluate((css) => window.shownTexts?.[css] ?? [], selector);
  const matches = (wanted) =>
    typeof wanted === "string" ? (text) => text === wanted : wanted instanceof RegExp ? (text) => wanted.test(text) : wanted;
  return {
    texts,
    shown: (what, wanted, timeout) => until(what, async () => (await texts()).find(matches(wanted)), timeout),
  };
}

// The texts `selector` shows in `frame` (a page or a frame) from now on; to
// be called before the action whose outcome is awaited.
export async function recordTexts(frame, selector) {
  await frame.evaluate(keepShownTexts, selector);
  return textRecord(frame, selector);
}

// The same, for every document `page` loads from its next navigation on: the
// record starts before the page's own scripts run.
export async function recordTextsOnLoad(page, selector) {
  await page.addInitScript(keepShownTexts, selector);
  return textRecord(page, selector);
}

// Resolves once the test has seen every request that `page` started before
// this call, those its event handlers start before their first pause
// included: the page sends a marker request a task later, and a page's
// requests reach the test in the order they went out. For "nothing was
// sent" checks, instead of guessing how long to wait.
let markers = 0;
export async function requestsSeen(page) {
  markers += 1;
  const marker = `/favicon.png?request-marker=${markers}`;
  const seen = page.waitForRequest((request) => request.url().endsWith(marker));
  await page.evaluate((url) => {
    setTimeout(() => fetch(url, { cache: "no-store" }).catch(() => {}), 0);
  }, marker);
  await seen;
}

export function receiverKeyOf(velto) {
  return fs.readFileSync(path.join(velto.dataDir, "receiver.key"), "utf8").trim();
}

// Sets the administrator password; gives the session cookie and a request
// function that carries it.
export async function adminSession(velto) {
  const setup = await fetch(`${velto.http}/api/admin/setup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: "correct horse battery" }),
  });
  assert.equal(setup.status, 204);
  const cookie = setup.headers.get("set-cookie").split(";")[0];
  return { cookie, api: (method, route, body) => requestWithCookie(velto, cookie, method, route, body) };
}

// A request from the test carrying `cookie` ("name=value"); `body` goes as
// JSON. Gives the status, the answer's text and its JSON (null when empty).
export async function requestWithCookie(velto, cookie, method, route, body) {
  const headers = { Cookie: cookie };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(`${velto.http}${route}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text ? JSON.parse(text) : null, text };
}

// The colour of the video element's current picture around each point
// (fractions of its width and height): the mean of a 5x5 block, as [r, g, b].
export function samplePixels(frame, points, selector = "#remote") {
  return frame.evaluate(
    ([where, css]) => {
      const video = document.querySelector(css);
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext("2d", { willReadFrequently: true });
      context.drawImage(video, 0, 0);
      return where.map(([u, v]) => {
        const x = Math.min(canvas.width - 3, Math.max(2, Math.round(u * canvas.width)));
        const y = Math.min(canvas.height - 3, Math.max(2, Math.round(v * canvas.height)));
        const data = context.getImageData(x - 2, y - 2, 5, 5).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < data.length; i += 4) {
          sum[0] += data[i];
          sum[1] += data[i + 1];
          sum[2] += data[i + 2];
        }
        return sum.map((value) => Math.round(value / 25));
      });
    },
    [points, selector],
  );
}

// A small grab of the video's whole picture, to see it move.
export function grab(frame, selector = "#remote") {
  return frame.evaluate((css) => {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 48;
    const context = canvas.getContext("2d");
    context.drawImage(document.querySelector(css), 0, 0, canvas.width, canvas.height);
    return Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data).join(",");
  }, selector);
}

// The receiver shows a picture and the picture moves.
export async function assertPlaying(frame, selector = "#remote") {
  await until("a decoded frame", () => frame.evaluate((css) => document.querySelector(css).videoWidth > 0, selector));
  const first = await grab(frame, selector);
  await until("the picture to change", async () => (await grab(frame, selector)) !== first);
}
