// The full viewer's panel: display selects, layout, stream details from the
// phone's reports and the resolution request that reaches the phone. A real
// phone page (Chromium's fake camera) streams to the viewer over loopback.
/* global stream */
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { adminSession, assertPlaying, receiverKeyOf, recordTexts, requestsSeen, until } from "./support.mjs";

let api;
let adminCookie;
let receiverKey;
const { velto, browser } = veltoForFile({}, async () => {
  receiverKey = receiverKeyOf(velto);
  ({ api, cookie: adminCookie } = await adminSession(velto));
});

async function openViewer(source, { admin = false, query = "" } = {}) {
  const context = await newContext(browser());
  if (admin) {
    const [name, value] = adminCookie.split("=");
    await context.addCookies([{ name, value, url: velto.http }]);
  }
  const viewer = await context.newPage();
  await viewer.goto(`${velto.http}/viewer/${source}/camera?receiver=viewer-panel&key=${receiverKey}${query}`);
  return viewer;
}

const text = (page, selector) => page.textContent(selector);
const optionTexts = (page) => page.$$eval("#desired-resolution option", (options) => options.map((option) => option.textContent));
const capture = (phone) => phone.evaluate(() => stream.getVideoTracks()[0].getSettings());

function settingsPosts(page, source) {
  const posts = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === `/api/device/${source}/settings`) {
      posts.push(request.postDataJSON());
    }
  });
  return posts;
}

browserTest("the stream details follow the phone and a resolution request reaches it", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/vc1/camera`);
  const viewer = await openViewer("vc1", { admin: true });
  const posts = settingsPosts(viewer, "vc1");
  await assertPlaying(viewer);
  // A request's outcome is a status the status line's next update replaces.
  const footer = await recordTexts(viewer, "#footer-notification");

  const metadata = await until("the phone's metadata", async () => (await api("GET", "/api/status/vc1")).json.phone_metadata);
  const cameras = (await api("GET", "/api/status/vc1")).json.phone_capabilities.cameras.length;
  await until("the camera cell", async () => (await text(viewer, "#info-camera")) === `${metadata.camera_label} / mic=on / pc-audio=off`);
  const actual = `${metadata.actual_width}x${metadata.actual_height} (${metadata.actual_aspect_ratio}) ${Math.round(metadata.frame_rate)}fps / landscape`;
  assert.equal(await text(viewer, "#info-actual"), actual);
  assert.equal(await text(viewer, "#info-capabilities"), `${cameras} cameras / 0 of 0 measured resolutions usable`);
  assert.deepEqual(await optionTexts(viewer), [
    "Select resolution to test",
    "640x360 ~ 1.0 Mbps",
    "640x480 ~ 1.0 Mbps",
    "1280x720 ~ 2.5 Mbps",
    "1440x1080 ~ 4.5 Mbps",
    "1920x1080 ~ 4.5 Mbps",
    "2560x1440 ~ 8.0 Mbps",
    "3840x2160 ~ 15.0 Mbps",
  ]);
  assert.equal(await text(viewer, "#info-requested"), "1920x1080 ~ 4.5 Mbps");
  // The cell follows the viewer's next status read, which may still predate its own answer.
  const receivers = /^obs p=100 offer=true answer=(true|false) \/ viewer-panel p=50 offer=true answer=true$/;
  await until("the receivers cell", async () => receivers.test(await text(viewer, "#info-receivers")));

  // The first option asks for nothing.
  await viewer.click("#apply-resolution");
  await requestsSeen(viewer);
  assert.deepEqual(posts, []);

  // Chromium's fake camera runs at 20 fps at most: "auto" for the rate.
  await viewer.selectOption("#desired-resolution", "1280x720");
  await viewer.selectOption("#desired-fps", "auto");
  await viewer.click("#apply-resolution");
  await footer.shown("the request's status", "Requested camera resolution: 1280x720 @ auto");
  assert.deepEqual(posts, [{ resolution: "1280x720", frame_rate: "auto" }]);
  const settings = await until("the phone at 1280x720", async () => {
    const current = await capture(phone);
    return current.width === 1280 && current.height === 720 ? current : null;
  });
  // The phone's probe comes back as the measured option.
  const measured = `1280x720 (~ 2.5 Mbps) -> 1280x720 @ ${Math.round(settings.frameRate)}fps (16:9)`;
  await until("the measured option", async () => (await optionTexts(viewer))[3] === measured);
  assert.equal((await optionTexts(viewer))[0], "Select measured resolution");
  await until("the requested cell", async () => (await text(viewer, "#info-requested")) === measured);
  assert.equal(await text(viewer, "#info-capabilities"), `${cameras} cameras / 1 of 1 measured resolutions usable`);

  // At 15 fps (no option of the select) a request keeps the frame rate.
  assert.equal((await api("POST", "/api/device/vc1/settings", { frame_rate: "15" })).status, 204);
  await until("the select without a frame rate", () => viewer.evaluate(() => document.getElementById("desired-fps").value === ""));
  await viewer.selectOption("#desired-resolution", "640x480");
  await viewer.click("#apply-resolution");
  await footer.shown("the second request's status", "Requested camera resolution: 640x480 @ 15");
  assert.deepEqual(posts[1], { resolution: "640x480" });
  const stored = (await api("GET", "/api/device/vc1/settings")).json;
  assert.deepEqual([stored.resolution, stored.frame_rate], ["640x480", "15"]);
  await until("the phone at 640x480 and 15 fps", async () => {
    const settings = await capture(phone);
    return settings.width === 640 && settings.height === 480 && settings.frameRate === 15;
  });

  // Without the administrator's session the relay refuses the request.
  const stranger = await openViewer("vc1");
  await until("the stranger's options", async () => (await optionTexts(stranger)).length === 8);
  const strangerFooter = await recordTexts(stranger, "#footer-notification");
  await stranger.selectOption("#desired-resolution", "640x360");
  await stranger.click("#apply-resolution");
  await strangerFooter.shown("the refusal", "Resolution request failed: Velto refused the request (401).");
  assert.equal((await api("GET", "/api/device/vc1/settings")).json.resolution, "640x480");
  await stranger.context().close();

  // A request that gets no answer (the server stopped) is said in words.
  await viewer.route("**/api/device/vc1/settings", (route) => (route.request().method() === "POST" ? route.abort() : route.continue()));
  await viewer.selectOption("#desired-resolution", "640x360");
  await viewer.click("#apply-resolution");
  await footer.shown("the server's absence", "Resolution request failed: Velto server is temporarily unavailable.");
  await viewer.context().close();
});

browserTest("the display selects turn, mirror and fit the video and are kept in the address", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/vc2/camera`);
  // The viewer sees no phone report, so the automatic rotation for an
  // upright phone stays out of the way of the chosen rotation.
  const context = await newContext(browser());
  await context.route(`${velto.http}/api/status/vc2`, async (route) => {
    try {
      const status = await (await route.fetch()).json();
      await route.fulfill({ json: { ...status, phone_metadata: null } });
    } catch {
      // The context closed while the read was on its way.
    }
  });
  const viewer = await context.newPage();
  await viewer.goto(`${velto.http}/viewer/vc2/camera?receiver=viewer-panel&key=${receiverKey}&rotate=180`);
  await assertPlaying(viewer);
  const look = () =>
    viewer.evaluate(() => {
      const video = document.getElementById("remote");
      const query = new URLSearchParams(window.location.search);
      return {
        selects: ["rotate", "mirror", "fit"].map((id) => document.getElementById(id).value),
        address: ["rotate", "mirror", "fit"].map((key) => query.get(key)),
        transform: video.style.transform,
        width: video.style.width,
        videoWidth: video.videoWidth,
      };
    });
  assert.deepEqual((await look()).selects, ["180", "none", "contain"]);
  assert.equal((await look()).transform, "rotate(180deg) scale(1, 1)");

  await viewer.selectOption("#rotate", "90");
  await viewer.selectOption("#mirror", "v");
  await viewer.selectOption("#fit", "real");
  const chosen = await look();
  assert.deepEqual(chosen.address, ["90", "v", "real"]);
  assert.equal(chosen.transform, "rotate(90deg) scale(1, -1)");
  assert.equal(chosen.width, `${chosen.videoWidth}px`);

  await viewer.reload();
  await assertPlaying(viewer);
  const reloaded = await look();
  assert.deepEqual(reloaded.selects, ["90", "v", "real"]);
  assert.equal(reloaded.transform, "rotate(90deg) scale(1, -1)");
  assert.equal(reloaded.width, `${reloaded.videoWidth}px`);
  await context.close();
});

browserTest("the layout is kept in storage unless the address names one", browser, async () => {
  const viewer = await openViewer("vc3");
  const layout = () =>
    viewer.evaluate(() => [
      document.getElementById("viewer-layout").value,
      document.querySelector(".viewer-content-wrapper").classList.contains("layout-vertical"),
    ]);
  assert.deepEqual(await layout(), ["horizontal", false]);
  await viewer.selectOption("#viewer-layout", "vertical");
  assert.deepEqual(await layout(), ["vertical", true]);
  assert.equal(await viewer.evaluate(() => localStorage.getItem("viewer-layout")), "vertical");
  await viewer.reload();
  assert.deepEqual(await layout(), ["vertical", true]);
  await viewer.goto(`${velto.http}/viewer/vc3/camera?receiver=viewer-panel&key=${receiverKey}&layout=horizontal`);
  assert.deepEqual(await layout(), ["horizontal", false]);
  await viewer.close();
});

browserTest("a phone held upright turns the viewer's picture until it is turned back", browser, async ({ page: phone }) => {
  await phone.goto(`${velto.http}/vc4/camera`);
  const viewer = await openViewer("vc4");
  await assertPlaying(viewer);
  const rotation = () => viewer.evaluate(() => [document.getElementById("rotate").value, document.getElementById("remote").style.transform]);
  assert.equal(await viewer.evaluate(() => document.getElementById("remote").videoWidth > document.getElementById("remote").videoHeight), true);
  assert.deepEqual(await rotation(), ["0", "rotate(0deg) scale(1, 1)"]);

  await phone.setViewportSize({ width: 360, height: 640 });
  await until("the upright phone turned", async () => (await rotation())[1] === "rotate(90deg) scale(1, 1)");
  assert.equal((await rotation())[0], "90");
  assert.equal(await viewer.evaluate(() => new URLSearchParams(window.location.search).get("rotate")), null);
  assert.match(await text(viewer, "#info-actual"), / \/ portrait$/);

  await phone.setViewportSize({ width: 640, height: 360 });
  await until("the picture turned back", async () => (await rotation())[0] === "0");
  // A rotation chosen by hand lasts until the next refresh; the address
  // keeps it.
  await viewer.selectOption("#rotate", "180");
  assert.equal(await viewer.evaluate(() => new URLSearchParams(window.location.search).get("rotate")), "180");
  await until("the landscape rotation back", async () => (await rotation())[0] === "0");
  await viewer.close();
});

// The receiver pages report their address to the PC's log; the key of that
// address must stay out of both the report and the log.
browserTest("a viewer and an OBS page opened with the key leave no key in the log", browser, async ({ page }) => {
  const opened = [
    [`${velto.http}/viewer/lk1/camera?receiver=viewer-log&key=${receiverKey}&lang=ja`, `${velto.http}/viewer/lk1/camera?receiver=viewer-log&lang=ja`],
    [`${velto.http}/obs/lk1/camera?key=${receiverKey}`, `${velto.http}/obs/lk1/camera`],
  ];
  for (const [address, reported] of opened) {
    const loaded = page.waitForResponse((response) => response.request().method() === "POST"
      && response.url().endsWith("/lk1/" + (address.includes("/obs/") ? "obs" : "viewer-log") + "/event")
      && response.request().postDataJSON().event.startsWith("page loaded"));
    await page.goto(address);
    const response = await loaded;
    assert.equal(response.status(), 204);
    assert.equal(response.request().postDataJSON().event, `page loaded (obs-overlay-check): ${reported}`);
  }
  const log = fs.readFileSync(path.join(velto.dataDir, "logs", "velto.log"), "utf8");
  assert.ok(!log.includes(receiverKey), "the receiver key is in velto.log");
  for (const [, reported] of opened) assert.ok(log.includes(`event="page loaded (obs-overlay-check): ${reported}"`), reported);
});

// A receiver page in a browser without WebRTC says once, in the page's
// language, that it cannot receive video: no engine error, nothing each
// second, for the viewer and for the OBS page alike.
const noWebrtc = {
  en: "This browser cannot receive video. Open this page in a current Chrome, Edge or OBS.",
  ja: "このブラウザは映像を受信できません。最新のChrome、EdgeまたはOBSで開いてください。",
};
for (const [lang, words] of Object.entries(noWebrtc)) {
  browserTest(`a receiver page without WebRTC says once that it cannot receive video (${lang})`, browser, async ({ page, context, console }) => {
    await context.addInitScript(() => {
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    });
    for (const [kind, line] of [["viewer", "#footer-notification"], ["obs", "#status"]]) {
      await page.goto(`${velto.http}/${kind}/nortc-${lang}/camera?lang=${lang}&key=${receiverKey}`);
      await until("the words", async () => (await text(page, line)) === words);
      // Said once: the line is not written again.
      await page.evaluate((selector) => {
        window.statusWrites = 0;
        new MutationObserver(() => (window.statusWrites += 1)).observe(document.querySelector(selector), { childList: true, characterData: true, subtree: true });
      }, line);
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal(await text(page, line), words, kind);
      assert.equal(await page.evaluate(() => window.statusWrites), 0, kind);
      for (const [width, height] of [[390, 844], [1366, 768]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/${kind}-no-webrtc-${lang}-${width}x${height}.png` });
      }
    }
    assert.deepEqual(console.filter((entry) => entry.startsWith("[pageerror]")), []);
  });
}

// The stream details and the resolution request need no WebRTC: a viewer in
// a browser without it still shows what the phone reports and asks the
// phone for a resolution, in the page's language.
const detailsWithoutWebrtc = {
  en: { toTest: "Select resolution to test", cameras: (n) => `${n} cameras / 0 of 0 measured resolutions usable`, requested: "Requested camera resolution" },
  ja: { toTest: "試す解像度を選択", cameras: (n) => `カメラ${n}台 / 実測0件中0件が使用可能`, requested: "カメラ解像度を要求しました" },
};
for (const [lang, words] of Object.entries(detailsWithoutWebrtc)) {
  browserTest(`a viewer without WebRTC shows the stream details and requests a resolution (${lang})`, browser, async ({ page: phone }) => {
    const source = `vcnortc-${lang}`;
    await phone.goto(`${velto.http}/${source}/camera`);
    const status = await until("the phone's reports", async () => {
      const current = (await api("GET", `/api/status/${source}`)).json;
      return current.phone_metadata && current.phone_capabilities ? current : null;
    });
    const metadata = status.phone_metadata;
    const context = await newContext(browser());
    await context.addInitScript(() => {
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    });
    const [name, value] = adminCookie.split("=");
    await context.addCookies([{ name, value, url: velto.http }]);
    const viewer = await context.newPage();
    const posts = settingsPosts(viewer, source);
    await viewer.goto(`${velto.http}/viewer/${source}/camera?receiver=viewer-nortc&key=${receiverKey}&lang=${lang}`);

    await until("the camera cell", async () => (await text(viewer, "#info-camera")) === `${metadata.camera_label} / mic=on / pc-audio=off`);
    assert.match(await text(viewer, "#info-actual"), new RegExp(`^${metadata.actual_width}x${metadata.actual_height} \\(`));
    assert.equal(await text(viewer, "#info-capabilities"), words.cameras(status.phone_capabilities.cameras.length));
    assert.match(await text(viewer, "#info-receivers"), /^obs p=100 /);
    const options = await optionTexts(viewer);
    assert.deepEqual([options.length, options[0], options[3]], [8, words.toTest, "1280x720 ~ 2.5 Mbps"]);

    const footer = await recordTexts(viewer, "#footer-notification");
    await viewer.selectOption("#desired-resolution", "1280x720");
    await viewer.selectOption("#desired-fps", "auto");
    await viewer.click("#apply-resolution");
    await footer.shown("the request's status", `${words.requested}: 1280x720 @ auto`);
    assert.deepEqual(posts, [{ resolution: "1280x720", frame_rate: "auto" }]);
    assert.equal((await api("GET", `/api/device/${source}/settings`)).json.resolution, "1280x720");
    for (const [width, height] of [[390, 844], [1366, 768]]) {
      await viewer.setViewportSize({ width, height });
      await viewer.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/viewer-no-webrtc-details-${lang}-${width}x${height}.png` });
    }
    await context.close();
  });
}
