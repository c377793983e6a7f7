// The camera sender's own decisions, driven through the real page: a
// receiver tab that is reloaded gets a new offer, the access outcomes at
// start-up (owned elsewhere, server unreachable, server failing), a camera
// track that ends is reopened, and the video bitrate cap once connected.
// Top-level names of the camera page script read by page.evaluate callbacks:
/* global peers, stream, applyDynamicBitrate */
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { assertPlaying, receiverKeyOf, until } from "./support.mjs";

let receiverKey;
const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async () => {
  receiverKey = receiverKeyOf(velto);
});

const senderFailed = "Camera sender failed";
const accessDenied = "This source is already connected on another device.";

async function newPage() {
  return (await newContext(browser())).newPage();
}

// The client events the page sends, as "phase detail" lines, in sending order.
function recordClientEvents(page, source) {
  const events = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === `/api/phone/${source}/client-event`) {
      const { phase, detail } = request.postDataJSON();
      events.push(detail ? `${phase} ${detail}` : phase);
    }
  });
  return events;
}

// What the phone asks and posts for one receiver, in order: each answer it
// read (its text) and each offer it posted.
function recordNegotiation(page, source, receiverId) {
  const steps = [];
  const path = (kind) => `/api/phone/${source}/${kind}/${receiverId}`;
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === path("offer")) steps.push({ offer: true });
  });
  page.on("response", async (response) => {
    const request = response.request();
    if (request.method() === "GET" && new URL(request.url()).pathname === path("answer")) {
      // Its place is taken now: the body arrives later, perhaps after the
      // offer that this answer caused has been recorded.
      const step = { answer: null };
      steps.push(step);
      const text = await response.text().catch(() => "");
      if (text && text !== "null") step.answer = text;
    }
  });
  return steps;
}

const receiverTabs = [
  { name: "an OBS source", receiverId: "obs", address: (source) => `/obs/${source}/camera?key=${receiverKey}` },
  { name: "a viewer tab", receiverId: "viewer-tab", address: (source) => `/viewer/${source}/camera?receiver=viewer-tab&key=${receiverKey}` },
];

for (const [index, tab] of receiverTabs.entries()) {
  browserTest(`${tab.name} that is reloaded answers again, the phone offers again and the picture returns`, browser, async ({ page: phone }) => {
    const source = `reload${index}`;
    const receiver = await newPage();
    await receiver.goto(`${velto.http}${tab.address(source)}`);
    const steps = recordNegotiation(phone, source, tab.receiverId);
    await phone.goto(`${velto.http}/${source}/camera`);
    await assertPlaying(receiver);
    const applied = await until("the applied answer", () => phone.evaluate((id) => peers.get(id)?.remoteAnswerKey, tab.receiverId));
    const firstEntry = steps.length;

    await receiver.reload();
    // The reloaded page answers the offer it finds with an answer of its
    // own; the phone reads that changed answer and offers anew.
    await until("a new offer after a changed answer", () => {
      const later = steps.slice(firstEntry);
      const changed = later.findIndex((step) => step.answer && step.answer !== applied);
      return changed >= 0 && later.slice(changed + 1).some((step) => step.offer);
    });
    await assertPlaying(receiver);
    const now = await phone.evaluate((id) => peers.get(id)?.remoteAnswerKey, tab.receiverId);
    assert.ok(now && now !== applied, "the phone holds the new negotiation's answer");
    await receiver.context().close();
  });
}

browserTest("a source that another phone owns is refused once, without a retry", browser, async ({ page: phone }) => {
  const source = "owned";
  const other = "b".repeat(40);
  const claim = await fetch(`${velto.http}/api/pairing/${source}/claim`, { method: "POST", headers: { "X-Velto-Owner": other } });
  assert.equal(claim.status, 204);
  const events = recordClientEvents(phone, source);
  const accessRequests = [];
  phone.on("request", (request) => {
    if (new URL(request.url()).pathname.startsWith(`/api/pairing/${source}/`)) accessRequests.push(`${request.method()} ${new URL(request.url()).pathname}`);
  });
  await phone.goto(`${velto.http}/${source}/camera`);
  await until("the refusal", async () => (await phone.textContent("#status")) === `${senderFailed}: ${accessDenied}`);
  // A retry would come 2 s after the failure; wait well past it. After the
  // refused claim, the access check says another phone holds the source.
  await new Promise((resolve) => setTimeout(resolve, 4500));
  assert.deepEqual(accessRequests, [`GET /api/pairing/${source}/access`, `POST /api/pairing/${source}/claim`, `GET /api/pairing/${source}/access`]);
  assert.deepEqual(events.slice(0, 3), ["pairing-access-requested", "pairing-access-denied 403", `startup-failed Error: ${accessDenied}`]);
  assert.equal(await phone.textContent("#status"), `${senderFailed}: ${accessDenied}`);
  assert.equal(await phone.evaluate(() => stream), null);
});

// The access request fails while `failing` is on; afterwards it goes through.
const unreachable = [
  { name: "no answer", refuse: (route) => route.abort("connectionrefused"), text: "Velto server is temporarily unavailable.", event: "pairing-access-network-error" },
  {
    name: "a server error",
    refuse: (route) => route.fulfill({ status: 500, body: "" }),
    text: "Velto could not carry out the request. See velto.log on the PC.",
    event: "pairing-access-denied 500",
  },
];

for (const [index, row] of unreachable.entries()) {
  browserTest(`access with ${row.name} is tried again every 2 s with the same credential until it goes through`, browser, async ({ page: phone }) => {
    const source = `retry${index}`;
    const events = recordClientEvents(phone, source);
    const attempts = [];
    let failing = true;
    await phone.route(`**/api/pairing/${source}/access`, async (route) => {
      attempts.push({ at: performance.now(), owner: route.request().headers()["x-velto-owner"], refused: failing });
      if (failing) await row.refuse(route);
      else await route.continue();
    });
    await phone.goto(`${velto.http}/${source}/camera`);
    await until("the failure shown", async () => (await phone.textContent("#status")) === `${senderFailed}: ${row.text}`);
    await until("three attempts", () => attempts.length >= 3);
    failing = false;
    await until("the start after the server answers", () => phone.evaluate(() => peers.has("obs")));

    const credential = await phone.evaluate((id) => localStorage.getItem(`velto-owner:${id}`), source);
    assert.ok(credential);
    assert.deepEqual(new Set(attempts.map((attempt) => attempt.owner)), new Set([credential]));
    // Each start asks once; the one that goes through asks again after its
    // claim, at once.
    const starts = attempts.filter((attempt) => attempt.refused).concat(attempts.find((attempt) => !attempt.refused));
    for (let i = 1; i < starts.length; i += 1) {
      const gap = starts[i].at - starts[i - 1].at;
      assert.ok(gap >= 1900, `attempt ${i} came ${gap} ms after the one before`);
    }
    assert.ok(events.some((line) => line.startsWith(row.event)), events.join("\n"));
    assert.ok(events.includes("pairing-access-granted"), events.join("\n"));
  });
}

browserTest("a camera track that ends is reopened and the receiver keeps its picture", browser, async ({ page: phone }) => {
  const source = "ended";
  const obs = await newPage();
  await obs.goto(`${velto.http}/obs/${source}/camera?key=${receiverKey}`);
  const events = recordClientEvents(phone, source);
  await phone.goto(`${velto.http}/${source}/camera`);
  await assertPlaying(obs);

  // The camera goes away as a browser reports it: the track stops and says
  // "ended" (a track the page stops itself says nothing).
  await phone.evaluate(() => {
    window.endedStream = stream;
    const track = stream.getVideoTracks()[0];
    track.stop();
    track.dispatchEvent(new Event("ended"));
  });
  await until("a new camera stream", () =>
    phone.evaluate(() => stream !== window.endedStream && stream.getVideoTracks()[0].readyState === "live"),
  );
  await until("the recovery complete", () => events.includes("camera-recovery-complete track-ended"));
  const recovery = events.filter((line) => line.startsWith("camera-recovery-"));
  assert.deepEqual(recovery, ["camera-recovery-requested track-ended", "camera-recovery-started track-ended", "camera-recovery-complete track-ended"]);
  assert.equal(await phone.evaluate(() => peers.get("obs").videoSender.track.readyState), "live");
  await assertPlaying(obs);
  await obs.context().close();
});

// The cap one second after a connection comes up, through the page's own
// function: a connection whose track settings and statistics are given.
// `stats` is the outbound video report's frame rate and codec, or null when
// the statistics cannot be read.
const bitrateCases = [
  { name: "1280x720 at 30 fps with VP8", track: { width: 1280, height: 720, frameRate: 30 }, stats: { fps: 30, mime: "video/VP8" }, cap: 3500000 },
  { name: "1920x1080 at 60 fps with H.264", track: { width: 1920, height: 1080, frameRate: 60 }, stats: { fps: 60, mime: "video/H264" }, cap: 12000000 },
  { name: "640x480 at 15 fps with VP9", track: { width: 640, height: 480, frameRate: 15 }, stats: { fps: 15, mime: "video/VP9" }, cap: 525000 },
  { name: "3840x2160 at 30 fps with AV1", track: { width: 3840, height: 2160, frameRate: 30 }, stats: { fps: 30, mime: "video/AV1" }, cap: 12000000 },
  { name: "1440x1080 counts as 1280x720's class", track: { width: 1440, height: 1080, frameRate: 30 }, stats: { fps: 30, mime: "video/VP8" }, cap: 3500000 },
  { name: "a reported 10 fps counts as half", track: { width: 1280, height: 720, frameRate: 30 }, stats: { fps: 10, mime: "video/VP8" }, cap: 1750000 },
  { name: "the reported frame rate wins over the track's", track: { width: 1280, height: 720, frameRate: 30 }, stats: { fps: 60, mime: "video/VP8" }, cap: 7000000 },
  { name: "a report without a codec counts as H.264", track: { width: 640, height: 360, frameRate: 30 }, stats: { fps: 30, mime: null }, cap: 1500000 },
  { name: "no statistics: the track's settings", track: { width: 2560, height: 1440, frameRate: 15 }, stats: null, cap: 5000000 },
  { name: "no statistics and no settings: 1920x1080 at 30 fps", track: {}, stats: null, cap: 6000000 },
  { name: "a connection no longer up gets none", track: { width: 1280, height: 720, frameRate: 30 }, stats: { fps: 30, mime: "video/VP8" }, state: "disconnected", cap: null },
];

browserTest("the video bitrate cap follows the size, frame rate and codec of the connection", browser, async ({ page }) => {
  // Any camera page has the function; this one never starts sending.
  const claim = await fetch(`${velto.http}/api/pairing/caps/claim`, { method: "POST", headers: { "X-Velto-Owner": "c".repeat(40) } });
  assert.equal(claim.status, 204);
  await page.goto(`${velto.http}/caps/camera`);
  await until("the refusal", async () => (await page.textContent("#status")).startsWith(senderFailed));
  const caps = await page.evaluate(async (cases) => {
    const results = [];
    for (const { track, stats, state } of cases) {
      const applied = [];
      const sender = {
        track: { kind: "video", getSettings: () => track },
        getParameters: () => ({ encodings: [{ active: true, maxBitrate: 10000000 }] }),
        setParameters: async (parameters) => applied.push(parameters.encodings[0]),
      };
      const reports = new Map();
      if (stats) {
        reports.set("out", { type: "outbound-rtp", kind: "video", framesPerSecond: stats.fps, codecId: stats.mime ? "codec" : undefined });
        reports.set("audio", { type: "outbound-rtp", kind: "audio", framesPerSecond: 99 });
        if (stats.mime) reports.set("codec", { type: "codec", mimeType: stats.mime });
      }
      const peer = {
        connectionState: state || "connected",
        getSenders: () => [{ track: { kind: "audio" } }, sender],
        getStats: async () => {
          if (!stats) throw new Error("no statistics");
          return reports;
        },
        close() {},
      };
      peers.set("bitrate-probe", { peer });
      await applyDynamicBitrate(peer, "bitrate-probe");
      peers.delete("bitrate-probe");
      results.push(applied.length ? applied : null);
    }
    return results;
  }, bitrateCases);
  bitrateCases.forEach((row, i) => {
    if (row.cap === null) assert.equal(caps[i], null, row.name);
    else assert.deepEqual(caps[i], [{ active: true, maxBitrate: row.cap }], row.name);
  });
});
