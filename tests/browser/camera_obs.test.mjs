// The phone camera road end to end: a camera page in one browser context
// (Chromium's fake camera and microphone), OBS and viewer pages in others,
// negotiating through the real relay and streaming over loopback.
// Top-level names of the page scripts that the page.evaluate callbacks read:
/* global peers, stream, currentOfferKey */
import assert from "node:assert/strict";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { adminSession, assertPlaying, receiverKeyOf, recordTextsOnLoad, until } from "./support.mjs";

let api;
let receiverKey;
const { velto, browser } = veltoForFile({}, async () => {
  receiverKey = receiverKeyOf(velto);
  ({ api } = await adminSession(velto));
});

async function newPage(context) {
  return (context || (await newContext(browser()))).newPage();
}

function obsAddress(source) {
  return `${velto.http}/obs/${source}/camera?key=${receiverKey}`;
}

async function receiverRow(source, receiverId) {
  const { json } = await api("GET", `/api/receivers/${source}`);
  return json.find((row) => row.id === receiverId);
}

browserTest("the phone's camera plays on the OBS page", browser, async ({ page: phone }) => {
  const obs = await newPage();
  await obs.goto(obsAddress("cam1"));
  await phone.goto(`${velto.http}/cam1/camera`);
  await assertPlaying(obs);
  await until("the phone to see OBS connected", async () => (await phone.textContent("#status")) === "OBS: connected");
  const rows = (await api("GET", "/api/receivers/cam1")).json;
  assert.equal(rows[0].id, "obs");
  assert.equal(rows[0].has_offer, true);
  assert.equal(rows[0].has_answer, true);
  await until("the OBS overlay to go", () => obs.evaluate(() => document.getElementById("obs-status").hidden));
  // OBS plays sound without a click; its sound button stays hidden.
  await until("OBS sound", () => obs.evaluate(() => !document.getElementById("remote").muted));
  assert.equal(await obs.locator("#audio-toggle").isVisible(), false);
  await obs.context().close();
});

// Makes every peer connection of a page report its candidate gathering as
// running for 1.5 s, longer than the one-second receiver pass.
function slowGathering() {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    async setLocalDescription(...args) {
      this.gatheringUntil = performance.now() + 1500;
      await super.setLocalDescription(...args);
      setTimeout(() => this.dispatchEvent(new Event("icegatheringstatechange")), 1600);
    }
    get iceGatheringState() {
      return performance.now() < (this.gatheringUntil || 0) ? "gathering" : super.iceGatheringState;
    }
  };
}

browserTest("a phone whose candidate gathering outlasts a pass still connects", browser, async ({ page: phone, context }) => {
  await context.addInitScript(slowGathering);
  const obs = await newPage();
  await obs.goto(obsAddress("slow"));
  await phone.goto(`${velto.http}/slow/camera`);
  await assertPlaying(obs);
  await until("the phone to see OBS connected", async () => (await phone.textContent("#status")) === "OBS: connected");
  await obs.context().close();
});

browserTest("a viewer needs the receiver key", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/cam2/camera`);
  const viewer = await newPage();
  // The viewer's later statuses replace its connected line.
  const viewerStatus = await recordTextsOnLoad(viewer, "#footer-notification");
  await viewer.goto(`${velto.http}/viewer/cam2/camera?receiver=viewer-keyed&key=${receiverKey}`);
  await assertPlaying(viewer);
  await viewerStatus.shown("the viewer's connected status", "Camera connected");
  assert.equal((await receiverRow("cam2", "viewer-keyed")).has_answer, true);

  const stranger = await newPage();
  await stranger.goto(`${velto.http}/viewer/cam2/camera?receiver=viewer-stranger`);
  const refused = await until("the stranger's refusal", async () => {
    const text = await stranger.textContent("#footer-notification");
    return text.includes(":") ? text : null;
  });
  assert.equal(refused, "Camera connection failed: this address carries no valid receiver key. Open it again from the dashboard.");
  // The phone serves the keyed viewer meanwhile, never the stranger.
  assert.equal(await receiverRow("cam2", "viewer-stranger"), undefined);
  assert.equal((await api("GET", "/api/status/cam2")).json.receivers.some((row) => row.id === "viewer-stranger"), false);
  assert.equal(await stranger.evaluate(() => document.getElementById("remote").srcObject), null);
  assert.equal(await phone.evaluate(() => peers.has("viewer-stranger")), false);
  await viewer.context().close();
  await stranger.context().close();
});

browserTest("the OBS stream comes back after a session reset", browser, async ({ page: phone }) => {
  const obs = await newPage();
  await obs.goto(obsAddress("cam3"));
  await phone.goto(`${velto.http}/cam3/camera`);
  await assertPlaying(obs);
  // The offer the page holds; none while a reloaded document's script has
  // not run yet.
  const offerKey = () => obs.evaluate(() => (typeof currentOfferKey === "undefined" ? "" : currentOfferKey));
  const answered = await offerKey();
  assert.ok(answered);
  assert.equal((await api("POST", "/api/session/reset/cam3")).status, 204);
  // Whether the OBS page first sees no offer (and reloads) or the phone's
  // new one, it ends up answering a new offer.
  await until("a new offer on the OBS page", async () => {
    const key = await offerKey();
    return key && key !== answered;
  });
  await assertPlaying(obs);
  await until("the relay to list obs answered", async () => (await receiverRow("cam3", "obs"))?.has_answer);
  await obs.context().close();
});

browserTest("an OBS page reloads once for a lost offer", browser, async ({ page: firstPhone, context: phoneBrowser }) => {
  const obs = await newPage();
  await obs.goto(obsAddress("cam4"));
  await firstPhone.goto(`${velto.http}/cam4/camera`);
  await assertPlaying(obs);
  let loads = 0;
  obs.on("load", () => {
    loads += 1;
  });
  const reloadMark = () => obs.evaluate(() => sessionStorage.getItem("velto-obs-recovery-reload:cam4:obs"));

  // The phone goes away and the session is reset: the offer is gone.
  await firstPhone.close();
  assert.equal((await api("POST", "/api/session/reset/cam4")).status, 204);
  await until("one reload", () => loads === 1);
  await until("the waiting status", async () => (await obs.textContent("#status")) === "Camera waiting");
  assert.equal(await reloadMark(), "1");

  // The phone returns (same browser, so the same owner credential): the
  // stream plays without a further reload and the mark is gone, so the next
  // loss may reload once more.
  const phone = await phoneBrowser.newPage();
  await phone.goto(`${velto.http}/cam4/camera`);
  await assertPlaying(obs);
  assert.equal(loads, 1);
  assert.equal(await reloadMark(), null);
  await obs.context().close();
});

browserTest("the phone follows the PC's resolution and frame rate and reports them", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/cam5/camera`);
  // Started: the first receiver pass has made the connection for "obs".
  await until("the phone's start", () => phone.evaluate(() => peers.size > 0));
  // Every text of the status line: the next receiver pass may replace the
  // settings' outcome before a loaded machine polls it.
  await phone.evaluate(() => {
    window.statusTexts = [];
    // Each setStatus replaces the line's text node: one record per text.
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) window.statusTexts.push(node.textContent);
    }).observe(document.getElementById("status"), { childList: true });
  });
  assert.equal((await api("POST", "/api/device/cam5/settings", { resolution: "1280x720", frame_rate: "15" })).status, 204);
  const captured = await until("the capture at 1280x720", () =>
    phone.evaluate(() => {
      const settings = stream.getVideoTracks()[0].getSettings();
      return settings.width === 1280 && settings.height === 720 ? settings : null;
    }),
  );
  assert.equal(captured.frameRate, 15);
  // The outcome of the last apply, the one that brought 1280x720.
  await until("the applied status", () =>
    phone.evaluate(() => {
      const texts = window.statusTexts;
      const from = texts.lastIndexOf("Applying camera settings.");
      return from >= 0 && texts.slice(from).includes("Camera settings applied.");
    }),
  );

  const status = await until("the phone's reports", async () => {
    const { json } = await api("GET", "/api/status/cam5");
    const probe = json.phone_capabilities?.resolution_results.find((entry) => entry.requested === "1280x720");
    return json.phone_metadata?.actual_width === 1280 && probe ? json : null;
  });
  const metadata = status.phone_metadata;
  assert.deepEqual(
    [metadata.actual_width, metadata.actual_height, metadata.actual_aspect_ratio, metadata.frame_rate, metadata.requested_resolution],
    [1280, 720, "16:9", 15, "1280x720"],
  );
  assert.equal(metadata.microphone_enabled, true);
  const capabilities = status.phone_capabilities;
  assert.ok(capabilities.cameras.length >= 1);
  assert.ok(capabilities.ranges.width_max >= 1280);
  const probe = capabilities.resolution_results.find((entry) => entry.requested === "1280x720");
  assert.deepEqual(
    [probe.success, probe.actual_width, probe.actual_height, probe.actual_aspect_ratio, probe.error],
    [true, 1280, 720, "16:9", ""],
  );

  // The microphone follows the PC as well.
  assert.equal((await api("POST", "/api/device/cam5/settings", { microphone_enabled: false })).status, 204);
  await until("the microphone off", async () => !(await api("GET", "/api/status/cam5")).json.phone_metadata.microphone_enabled);
  assert.equal(await phone.isChecked("#microphone-enabled"), false);
});

browserTest("window messages steer a framed viewer of the same origin only", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/cam6/camera`);
  const parent = await newPage();
  // `rotate=45` is no valid rotation: the frame starts unturned.
  const frameAddress = (receiver) =>
    `${velto.http}/viewer/cam6/camera?embed=1&receiver=${receiver}&key=${receiverKey}&rotate=45`;
  const host = async (parentOrigin, receiver) => {
    // Any page of that origin will do as the parent; the connect page of an
    // unused source is at hand.
    await parent.goto(`${parentOrigin}/parent`);
    // The listener comes before the frame, which speaks as soon as it starts.
    await parent.setContent(
      "<script>window.received = []; addEventListener('message', (event) => window.received.push(event.data));</script>" +
        `<iframe src="${frameAddress(receiver)}" style="width:480px;height:360px"></iframe>`,
    );
    const frame = await until("the viewer frame", async () => parent.frames().find((f) => f.url().includes(`receiver=${receiver}`)));
    await assertPlaying(frame);
    return frame;
  };
  const shape = (frame) =>
    frame.evaluate(() => {
      const video = document.getElementById("remote");
      const box = video.parentElement;
      return {
        transform: video.style.transform,
        width: parseFloat(video.style.width),
        height: parseFloat(video.style.height),
        videoWidth: video.videoWidth,
        videoHeight: video.videoHeight,
        boxWidth: box.clientWidth,
        boxHeight: box.clientHeight,
        muted: video.muted,
      };
    });
  // Turned by 90 degrees, the picture fits its box: the scale is limited by
  // the box's width against the video's height and the other way round.
  const fitsTurned = (s) => {
    const scale = Math.min(s.boxWidth / s.videoHeight, s.boxHeight / s.videoWidth);
    return Math.abs(s.width - s.videoWidth * scale) < 0.5 && Math.abs(s.height - s.videoHeight * scale) < 0.5;
  };
  const toFrame = (message, targetOrigin) =>
    parent.evaluate(([data, origin]) => document.querySelector("iframe").contentWindow.postMessage(data, origin), [message, targetOrigin]);

  const same = await host(velto.http, "viewer-same");
  assert.equal((await shape(same)).transform, "rotate(0deg) scale(1, 1)");
  // The page has set its current address (key and receiver kept).
  assert.match(same.url(), /receiver=viewer-same/);
  await until("the first sound state", async () => (await parent.evaluate(() => window.received)).length > 0);
  assert.deepEqual(await parent.evaluate(() => window.received), [{ type: "velto-audio-state", enabled: false }]);

  await toFrame({ type: "velto-display-settings", settings: { rotate: "90", fit: "contain", mirror: "h" } }, velto.http);
  const turned = await until("the turned video", async () => {
    const s = await shape(same);
    return s.transform === "rotate(90deg) scale(-1, 1)" ? s : null;
  });
  assert.ok(fitsTurned(turned), JSON.stringify(turned));
  // A resize keeps the settings the dashboard sent.
  await same.evaluate(() => {
    const box = document.getElementById("remote").parentElement;
    box.style.width = "200px";
    box.style.height = "300px";
  });
  const resized = await until("the resized video", async () => {
    const s = await shape(same);
    return s.boxWidth === 200 && fitsTurned(s) ? s : null;
  });
  assert.equal(resized.transform, "rotate(90deg) scale(-1, 1)");

  await toFrame({ type: "velto-audio-toggle" }, velto.http);
  await until("the sound on", async () => (await parent.evaluate(() => window.received)).some((m) => m.enabled === true));
  await until("the video unmuted", async () => !(await shape(same)).muted);

  // The same viewer under a parent of another origin (localhost is not
  // 127.0.0.1 to the browser) hears nothing and says nothing.
  const other = await host(velto.http.replace("127.0.0.1", "localhost"), "viewer-other");
  await toFrame({ type: "velto-display-settings", settings: { rotate: "180" } }, "*");
  await toFrame({ type: "velto-audio-toggle" }, "*");
  // A message of the frame's own origin, sent after those two, still
  // arrives: the two were ignored, not late.
  await other.evaluate((origin) => window.postMessage({ type: "velto-display-settings", settings: { rotate: "270" } }, origin), velto.http);
  await until("the own-origin message", async () => (await shape(other)).transform.startsWith("rotate(270deg)"));
  assert.equal((await shape(other)).muted, true);
  assert.deepEqual(await parent.evaluate(() => window.received), []);
  await parent.context().close();
});

browserTest("a camera page on a plain-HTTP LAN address says it cannot open the camera", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.lanHttp}/cam8/camera`);
  const failure = "Camera sender failed: Camera access needs a secure (HTTPS) address.";
  await until("the failure in the status line", async () => (await phone.textContent("#status")) === failure);
  // The credential is made without randomUUID, which such pages lack.
  assert.equal(await phone.evaluate(() => typeof crypto.randomUUID), "undefined");
  const credential = await phone.evaluate(() => localStorage.getItem("velto-owner:cam8"));
  assert.match(credential, /^([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}){2}$/);
  // The start-up failure reached the relay as a client event.
  const expected = "Phone startup: startup-failed (NotSupportedError: Camera access needs a secure (HTTPS) address.).";
  await until("the reported failure", async () => (await api("GET", "/api/status/cam8")).json.last_event === expected);
});
