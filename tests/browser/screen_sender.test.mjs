// The screen sender page end to end: a browser that claimed its device on
// the connect page shares its screen (Chromium's fake screen, picked by the
// fake media UI) to a viewer of the "-screen" source over loopback.
/* global peers, microphoneStream */
import assert from "node:assert/strict";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { adminSession, assertPlaying, receiverKeyOf, recordTexts, until } from "./support.mjs";

let api;
let receiverKey;
const { velto, browser } = veltoForFile({}, async () => {
  receiverKey = receiverKeyOf(velto);
  ({ api } = await adminSession(velto));
});

// Per receiver: whether a candidate post ever went out before that
// receiver's offer was stored.
function watchSignalling(page, source) {
  const state = { offersOutstanding: new Map(), offersStored: new Map(), early: [], candidates: 0 };
  const parse = (request) => {
    const match = new RegExp(`^/api/phone/${source}/(offer|ice)/([^/]+)$`).exec(new URL(request.url()).pathname);
    return match && request.method() === "POST" ? { kind: match[1], receiver: match[2] } : null;
  };
  page.on("request", (request) => {
    const post = parse(request);
    if (!post) return;
    const { offersOutstanding: out, offersStored: stored } = state;
    if (post.kind === "offer") {
      out.set(post.receiver, (out.get(post.receiver) || 0) + 1);
    } else {
      state.candidates += 1;
      if ((out.get(post.receiver) || 0) > 0 || !stored.get(post.receiver)) state.early.push(post.receiver);
    }
  });
  // The page goes on when the answer's head arrives, so that is when an
  // offer counts as stored.
  page.on("response", (response) => {
    const request = response.request();
    const post = parse(request);
    if (post && post.kind === "offer") {
      state.offersOutstanding.set(post.receiver, state.offersOutstanding.get(post.receiver) - 1);
      state.offersStored.set(post.receiver, true);
    }
  });
  return state;
}

const button = (page, id) =>
  page.evaluate((selector) => {
    const element = document.getElementById(selector);
    return { text: element.textContent, classes: Array.from(element.classList).sort(), pressed: element.getAttribute("aria-pressed"), disabled: element.disabled, hidden: element.hidden };
  }, id);

browserTest("a shared screen plays in a viewer of the screen source and the microphone is switched from the page", browser, async ({ page }) => {
  await page.goto(`${velto.http}/scr1`);
  await page.click("#connect-screen");
  await page.waitForURL(`${velto.http}/scr1/screen`);
  const signalling = watchSignalling(page, "scr1-screen");
  // Offers take a while to be stored, so a candidate sent early would show.
  await page.route(/\/api\/phone\/scr1-screen\/offer\//, async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 400));
    await route.continue();
  });
  const viewer = await (await newContext(browser())).newPage();
  await viewer.goto(`${velto.http}/viewer/scr1/screen?receiver=viewer-screen&key=${receiverKey}`);
  assert.equal(await page.textContent("#screen-status"), "Ready");
  assert.equal((await button(page, "screen-microphone")).text, "Mic: OFF");
  // The viewer's later statuses replace its connected line.
  const viewerStatus = await recordTexts(viewer, "#footer-notification");

  await page.click("#screen-start");
  await until("sharing", async () => (await page.textContent("#screen-status")) === "Sharing");
  await assertPlaying(viewer);
  await viewerStatus.shown("the viewer connected", "Screen connected");
  assert.equal((await button(page, "screen-start")).hidden, true);
  assert.equal((await button(page, "screen-stop")).hidden, false);

  // A new screen source keeps the relay's defaults, microphone on: the first
  // settings poll opened it. The fake screen brings a sound of its own,
  // off until asked for.
  await until("the microphone on", async () => (await button(page, "screen-microphone")).text === "Mic: ON");
  assert.deepEqual(await button(page, "screen-microphone"), { text: "Mic: ON", classes: ["button", "is-on"], pressed: "true", disabled: false, hidden: false });
  assert.deepEqual(await button(page, "screen-system-audio"), {
    text: "PC音声: OFF",
    classes: ["audio-source-toggle", "button", "is-off"],
    pressed: "false",
    disabled: false,
    hidden: false,
  });
  const metadata = await until("the screen's metadata", async () => {
    const reported = (await api("GET", "/api/status/scr1-screen")).json.phone_metadata;
    return reported && reported.microphone_enabled ? reported : null;
  });
  const track = await page.evaluate(() => document.getElementById("screen-preview").srcObject.getVideoTracks()[0].getSettings());
  assert.deepEqual(
    [metadata.camera_mode, metadata.device_id, metadata.requested_resolution, metadata.orientation, metadata.actual_aspect_ratio],
    ["screen", "screen", "", "landscape", `${track.width}:${track.height}`],
  );
  assert.deepEqual([metadata.system_audio_enabled, metadata.system_audio_available], [false, true]);
  await page.click("#screen-system-audio");
  await until("the screen's sound on", async () => (await button(page, "screen-system-audio")).text === "PC音声: ON");
  assert.deepEqual((await button(page, "screen-system-audio")).classes, ["audio-source-toggle", "button", "is-on"]);
  assert.equal((await api("GET", "/api/device/scr1-screen/settings")).json.system_audio_enabled, true);
  await until("the metadata with the screen's sound", async () => (await api("GET", "/api/status/scr1-screen")).json.phone_metadata.system_audio_enabled);
  // The mixed sound travels as one audio track from the start.
  await until("the viewer's audio track", () => viewer.evaluate(() => document.getElementById("remote").srcObject.getAudioTracks().length === 1));

  await page.click("#screen-microphone");
  await until("the microphone off", async () => (await button(page, "screen-microphone")).text === "Mic: OFF");
  assert.equal((await api("GET", "/api/device/scr1-screen/settings")).json.microphone_enabled, false);
  await until("the metadata without microphone", async () => (await api("GET", "/api/status/scr1-screen")).json.phone_metadata.microphone_enabled === false);
  // The PC switches it back on; the page follows within a second.
  assert.equal((await api("POST", "/api/device/scr1-screen/settings", { microphone_enabled: true })).status, 204);
  await until("the microphone on again", async () => (await button(page, "screen-microphone")).classes.includes("is-on"));

  assert.ok(signalling.candidates > 0);
  assert.deepEqual(signalling.early, [], "candidates posted before their offer was stored");

  await page.click("#screen-stop");
  assert.equal(await page.textContent("#screen-status"), "Stopped");
  assert.equal(await page.evaluate(() => peers.size), 0);
  assert.deepEqual(
    [(await button(page, "screen-start")).hidden, (await button(page, "screen-stop")).hidden, (await button(page, "screen-microphone")).text],
    [false, true, "Mic: OFF"],
  );
  await viewer.context().close();
});

browserTest("a browser that does not own the device is refused, in the page's language", browser, async ({ page }) => {
  const response = await fetch(`${velto.http}/scr2/screen?lang=ja`);
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(response.headers.get("cache-control"), null);
  assert.match(await response.text(), /<title>Velto screen sharing<\/title>/);

  // Another browser owns the device. The page checks as it loads.
  const owner = await (await newContext(browser())).newPage();
  await owner.goto(`${velto.http}/scr2`);
  await owner.click("#connect-screen");
  await owner.waitForURL(`${velto.http}/scr2/screen`);
  await page.addInitScript(countPickerCalls);
  await page.goto(`${velto.http}/scr2/screen?lang=ja`);
  assert.equal((await button(page, "screen-start")).text, "画面共有を開始");
  assert.equal((await button(page, "screen-stop")).text, "画面共有を停止");
  assert.deepEqual(await button(page, "screen-microphone"), { text: "マイク: OFF", classes: ["button", "is-off"], pressed: "false", disabled: false, hidden: false });
  assert.equal((await button(page, "screen-system-audio")).text, "PC音声: OFF");
  const refused = "この送信元は別のデバイスで接続済みです。";
  await until("the refusal on load", async () => (await page.textContent("#screen-status")) === refused);
  // Start checks again, and a refused source opens no picker.
  const checked = page.waitForResponse((response) => response.url().endsWith("/api/pairing/scr2-screen/access"));
  await page.click("#screen-start");
  await checked;
  await until("the refusal", async () => (await page.textContent("#screen-status")) === refused);
  assert.deepEqual(await page.evaluate(() => window.pickerCalls), []);
  assert.equal((await button(page, "screen-start")).hidden, false);
  await owner.context().close();
});

// Records each call of the screen picker with whether the page then still
// had the user's activation (the click's), which browsers require.
function countPickerCalls() {
  window.pickerCalls = [];
  const share = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getDisplayMedia = (constraints) => {
    window.pickerCalls.push(navigator.userActivation.isActive);
    return share(constraints);
  };
}

browserTest("a screen shared without sound marks the screen's sound unavailable", browser, async ({ page, context }) => {
  // The share as a browser gives it for a window without sound.
  await context.addInitScript(() => {
    const share = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getDisplayMedia = async (constraints) => {
      const shared = await share(constraints);
      for (const track of shared.getAudioTracks()) {
        shared.removeTrack(track);
        track.stop();
      }
      return shared;
    };
  });
  await page.goto(`${velto.http}/scr3`);
  await page.click("#connect-screen");
  await page.waitForURL(`${velto.http}/scr3/screen`);
  await page.click("#screen-start");
  await until("sharing", async () => (await page.textContent("#screen-status")) === "Sharing");
  assert.deepEqual(await button(page, "screen-system-audio"), {
    text: "PC音声: 利用不可",
    classes: ["audio-source-toggle", "button", "is-unavailable"],
    pressed: "false",
    disabled: true,
    hidden: false,
  });
  await until("the metadata", async () => {
    const reported = (await api("GET", "/api/status/scr3-screen")).json.phone_metadata;
    return reported && reported.system_audio_available === false && reported.system_audio_enabled === false;
  });
});

// Opens the screen page of `source` after claiming the device on the
// connect page, as a phone does.
async function openScreenPage(page, source) {
  await page.goto(`${velto.http}/${source}`);
  await page.click("#connect-screen");
  await page.waitForURL(`${velto.http}/${source}/screen`);
}

browserTest("sharing ended from the browser's own control stops the page", browser, async ({ page }) => {
  await openScreenPage(page, "scr4");
  const viewer = await (await newContext(browser())).newPage();
  await viewer.goto(`${velto.http}/viewer/scr4/screen?receiver=viewer-ended&key=${receiverKey}`);
  await page.click("#screen-start");
  await assertPlaying(viewer);
  await until("the microphone open", async () => (await button(page, "screen-microphone")).text === "Mic: ON");
  // The browser's control ends the shared track and says "ended"; a track
  // the page stops itself says nothing.
  const tracks = await page.evaluate(() => {
    const shared = document.getElementById("screen-preview").srcObject;
    window.endedTracks = [...shared.getTracks(), ...microphoneStream.getTracks()];
    const video = shared.getVideoTracks()[0];
    video.stop();
    video.dispatchEvent(new Event("ended"));
    return window.endedTracks.length;
  });
  assert.ok(tracks >= 2);
  await until("the stopped page", async () => (await page.textContent("#screen-status")) === "Stopped");
  assert.deepEqual(
    await page.evaluate(() => ({
      peers: peers.size,
      preview: document.getElementById("screen-preview").srcObject,
      live: window.endedTracks.filter((track) => track.readyState === "live").length,
    })),
    { peers: 0, preview: null, live: 0 },
  );
  assert.deepEqual(
    [(await button(page, "screen-start")).hidden, (await button(page, "screen-stop")).hidden, (await button(page, "screen-microphone")).text],
    [false, true, "Mic: OFF"],
  );
  // Sharing again works from the same page.
  await page.click("#screen-start");
  await until("sharing again", async () => (await page.textContent("#screen-status")) === "Sharing");
  await assertPlaying(viewer);
  await viewer.context().close();
});

// How the screen picker can end without a share, and what the page says.
const pickerOutcomes = [
  { name: "the user refuses", error: ["Permission denied", "NotAllowedError"], status: "Screen sharing was cancelled." },
  { name: "no screen can be captured", error: ["Requested device not found", "NotFoundError"], status: "Requested device not found" },
];

for (const [index, outcome] of pickerOutcomes.entries()) {
  browserTest(`a picker that ends because ${outcome.name} says so and sharing can be started again`, browser, async ({ page, context }) => {
    await context.addInitScript(([message, name]) => {
      const share = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
      let refusals = 1;
      navigator.mediaDevices.getDisplayMedia = async (constraints) => {
        if (refusals > 0) {
          refusals -= 1;
          throw new DOMException(message, name);
        }
        return share(constraints);
      };
    }, outcome.error);
    await openScreenPage(page, `scr-picker${index}`);
    await page.click("#screen-start");
    await until("the picker's outcome", async () => (await page.textContent("#screen-status")) === outcome.status);
    assert.deepEqual([(await button(page, "screen-start")).hidden, (await button(page, "screen-stop")).hidden], [false, true]);
    assert.equal(await page.evaluate(() => peers.size), 0);
    await page.click("#screen-start");
    await until("sharing", async () => (await page.textContent("#screen-status")) === "Sharing");
  });
}

for (const [lang, refused] of [
  ["en", "Sharing without microphone sound: the microphone was refused."],
  ["ja", "マイクが許可されなかったため、マイクの音声なしで共有しています。"],
]) {
  browserTest(`a refused microphone leaves the screen shared and says it goes without that sound (${lang})`, browser, async ({ page, context }) => {
    await context.addInitScript(() => {
      const media = navigator.mediaDevices;
      const open = media.getUserMedia.bind(media);
      media.getUserMedia = (constraints) =>
        constraints && constraints.audio ? Promise.reject(new DOMException("Permission denied", "NotAllowedError")) : open(constraints);
    });
    const source = `scrmic${lang}`;
    await page.goto(`${velto.http}/${source}?lang=${lang}`);
    await page.click("#connect-screen");
    await page.waitForURL(new RegExp(`/${source}/screen`));
    // The source's default settings ask for the microphone.
    await page.click("#screen-start");
    await until("the refusal", async () => (await page.textContent("#screen-status")) === refused);
    assert.equal(await page.isVisible("#screen-stop"), true);
    assert.equal(await page.evaluate(() => microphoneStream), null);
    const viewer = await (await newContext(browser())).newPage();
    await viewer.goto(`${velto.http}/viewer/${source}/screen?receiver=viewer-mic&key=${receiverKey}`);
    await assertPlaying(viewer);
    await until("the report without microphone", async () => {
      const status = (await api("GET", `/api/status/${source}-screen`)).json;
      return status.phone_metadata && status.phone_metadata.microphone_enabled === false && status.phone_metadata.actual_width > 0;
    });
    await viewer.context().close();
  });
}

// The screen page claims its source itself, as the camera page does: a busy
// server is waited out with the wait said, and after the PC reset the
// pairing, the reload the page advises pairs the device again.
const screenClaims = [
  {
    lang: "ja",
    status: 429,
    waiting: "Veltoが混み合っています。1秒後にもう一度試します。",
    unpaired: "この端末とこの送信元のペアリングは解除されました。再度ペアリングするにはページを再読み込みしてください。",
  },
  {
    lang: "en",
    status: 503,
    waiting: "Velto is busy. Trying again in 1 s.",
    unpaired: "This device is no longer paired with this source. Reload the page to pair it again.",
  },
];
for (const { lang, status, waiting, unpaired } of screenClaims) {
  browserTest(`the screen page claims its source, waits out a busy server and pairs again on reload (${lang})`, browser, async ({ page, context }) => {
    const source = `scrclaim${lang}`;
    let claims = 0;
    await page.route(`**/api/pairing/${source}-screen/claim`, (route) => {
      claims += 1;
      return claims === 1 ? route.fulfill({ status, headers: { "Retry-After": "1" }, body: "" }) : route.continue();
    });
    await context.addInitScript(() => {
      window.statusTexts = [];
      document.addEventListener("DOMContentLoaded", () => {
        const line = document.getElementById("screen-status");
        new MutationObserver(() => window.statusTexts.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(`${velto.http}/${source}/screen?lang=${lang}`);
    await page.click("#screen-start");
    await until("sharing", async () => !(await page.isHidden("#screen-stop")));
    assert.ok((await page.evaluate(() => window.statusTexts)).includes(waiting));
    assert.equal(claims, 2);

    assert.equal((await api("POST", `/api/pairing/${source}/reset`)).status, 204);
    await until("the unpaired text", async () => (await page.textContent("#screen-status")) === unpaired);
    await page.reload();
    await page.click("#screen-start");
    await until("sharing again", async () => !(await page.isHidden("#screen-stop")) && (await page.textContent("#screen-status")) === "Sharing");
    assert.equal((await api("GET", `/api/pairing/${source}/status`)).json.paired, true);
  });
}

// The picker is asked for at the click, not after the access check: a check
// that has not answered yet (a busy server is waited out for up to 30 s)
// must not outlast the click's activation.
for (const [lang, startText] of [["en", "Start screen sharing"], ["ja", "画面共有を開始"]]) {
  browserTest(`the screen picker opens at the click while the access check is still on its way (${lang})`, browser, async ({ page }) => {
    const source = `scrpick${lang}`;
    await openScreenPage(page, source);
    await page.addInitScript(countPickerCalls);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(`**/api/pairing/${source}-screen/access`, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${velto.http}/${source}/screen?lang=${lang}`);
    assert.equal((await button(page, "screen-start")).text, startText);
    await page.click("#screen-start");
    await until("the picker", () => page.evaluate(() => window.pickerCalls.length === 1));
    assert.deepEqual(await page.evaluate(() => window.pickerCalls), [true]);
    release();
    await until("sharing", async () => (await page.textContent("#screen-status")) === "Sharing");
  });
}

// A sound button pressed before Start, on a page opened straight (nobody
// owns the source yet): the page claimed the source as it loaded, so the
// setting is stored, and the share that follows carries it.
const soundBeforeStart = [
  { lang: "en", id: "screen-system-audio", key: "system_audio_enabled", on: "PC音声: ON" },
  { lang: "ja", id: "screen-microphone", key: "microphone_enabled", on: "マイク: ON" },
];
for (const { lang, id, key, on } of soundBeforeStart) {
  browserTest(`a sound button before Start on a source nobody owned stores its setting (${lang})`, browser, async ({ page, context }) => {
    const source = `screarly${lang}`;
    // The source starts with the sound off.
    assert.equal((await api("POST", `/api/device/${source}-screen/settings`, { [key]: false })).status, 204);
    await context.addInitScript(() => {
      window.statusTexts = [];
      document.addEventListener("DOMContentLoaded", () => {
        const line = document.getElementById("screen-status");
        new MutationObserver(() => window.statusTexts.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(`${velto.http}/${source}/screen?lang=${lang}`);
    await page.click(`#${id}`);
    await until("the setting stored", async () => (await api("GET", `/api/device/${source}-screen/settings`)).json[key] === true);
    assert.equal((await api("GET", `/api/pairing/${source}/status`)).json.paired, true);
    assert.deepEqual(await page.evaluate(() => window.statusTexts), []);
    await page.click("#screen-start");
    await until("sharing with the sound on", async () => (await page.textContent("#screen-status")) !== "Ready" && (await button(page, id)).text === on);
    assert.equal(await page.textContent("#screen-status"), "Sharing");
  });
}
