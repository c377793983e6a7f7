// Background effects of the camera page, seen where they matter: in the
// picture the OBS page receives. The camera is Chromium's file camera
// playing a fixed picture (left half black, right half white, a grey block
// moving along the top), so sampled pixels say what the phone composed.
// This build has no segmentation model: the unavailable path is tested as
// it is, the composition with a stand-in segmenter put where the page keeps
// its own.
/* global imageSegmenter:writable, imageSegmenterCreation:writable, filteredStream, stream, activeVideoTrack, visualSettingsUpdateInFlight */
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { adminSession, assertPlaying, receiverKeyOf, recordTexts, samplePixels, until } from "./support.mjs";

let api;
let receiverKey;

const unavailable = "Background effects are unavailable: this Velto has no segmentation model.";

// 640x480, 10 frames at 30 fps, 4:2:0.
function writeTestCamera(file) {
  const width = 640;
  const height = 480;
  const chunks = [Buffer.from(`YUV4MPEG2 W${width} H${height} F30:1 Ip A1:1 C420jpeg\n`)];
  for (let frame = 0; frame < 10; frame += 1) {
    const luma = Buffer.alloc(width * height);
    for (let row = 0; row < height; row += 1) {
      luma.fill(16, row * width, row * width + width / 2);
      luma.fill(235, row * width + width / 2, (row + 1) * width);
    }
    for (let row = 16; row < 48; row += 1) {
      const x = row * width + 16 + 16 * frame;
      luma.fill(128, x, x + 32);
    }
    chunks.push(Buffer.from("FRAME\n"), luma, Buffer.alloc((width * height) / 2, 128));
  }
  fs.writeFileSync(file, Buffer.concat(chunks));
}

const cameraDir = fs.mkdtempSync(path.join(os.tmpdir(), "velto-camera-"));
const camera = path.join(cameraDir, "camera.y4m");
// This hook comes first: the file is there before the browser that plays it starts.
before(() => writeTestCamera(camera));
const { velto, browser } = veltoForFile({ browserArgs: [`--use-file-for-fake-video-capture=${camera}`] }, async () => {
  receiverKey = receiverKeyOf(velto);
  ({ api } = await adminSession(velto));
});
// After the browser has closed.
after(() => fs.rmSync(cameraDir, { recursive: true, force: true }));

async function openObs(source) {
  const obs = await (await newContext(browser())).newPage();
  await obs.goto(`${velto.http}/obs/${source}/camera?key=${receiverKey}`);
  return obs;
}

// Where the stand-in segmenter sees the person: a box at the bottom centre.
const person = { left: 0.3, right: 0.7, top: 0.4 };

function installStubSegmenter(box) {
  const width = 64;
  const height = 48;
  const mask = new Uint8Array(width * height);
  for (let row = 0; row < height; row += 1) {
    for (let column = 0; column < width; column += 1) {
      const u = (column + 0.5) / width;
      const v = (row + 0.5) / height;
      mask[row * width + column] = u >= box.left && u < box.right && v >= box.top ? 1 : 0;
    }
  }
  imageSegmenter = {
    segmentForVideo: () => ({ categoryMask: { width, height, getAsUint8Array: () => mask }, close() {} }),
  };
  return typeof imageSegmenter.segmentForVideo === "function";
}

// Sample points: both sides of the black/white edge in the background and
// in the person's box (8 px from the edge at 640 wide), and the two halves
// of each.
const points = {
  backgroundEdge: [
    [0.4875, 0.2],
    [0.5125, 0.2],
  ],
  personEdge: [
    [0.4875, 0.7],
    [0.5125, 0.7],
  ],
  background: [
    [0.1, 0.5],
    [0.9, 0.5],
  ],
  personHalves: [
    [0.35, 0.7],
    [0.65, 0.7],
  ],
};

async function picture(obs) {
  const names = Object.keys(points);
  const flat = await samplePixels(obs, names.flatMap((name) => points[name]));
  return Object.fromEntries(names.map((name, index) => [name, flat.slice(index * 2, index * 2 + 2)]));
}

const brightness = ([r, g, b]) => (r + g + b) / 3;
const dark = (pixel) => Math.max(...pixel) < 70;
const bright = (pixel) => Math.min(...pixel) > 185;
const near = (pixel, [r, g, b]) => Math.abs(pixel[0] - r) < 60 && Math.abs(pixel[1] - g) < 60 && Math.abs(pixel[2] - b) < 60;
// Black on the left, white on the right, the edge kept sharp.
const plainPair = ([left, right]) => dark(left) && bright(right);
const mirroredPair = ([left, right]) => bright(left) && dark(right);
// Blurred, the edge spreads into the points 8 px beside it.
const softPair = ([left, right]) => brightness(right) - brightness(left) < 150 && brightness(left) > 40;
const isCameraPicture = (p) => plainPair(p.backgroundEdge) && plainPair(p.personEdge) && plainPair(p.background) && plainPair(p.personHalves);

function settingsPosts(phone, source) {
  const posts = [];
  phone.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === `/api/device/${source}/settings`) {
      posts.push(request.postDataJSON());
    }
  });
  return posts;
}

const sendsCamera = (phone) => phone.evaluate(() => filteredStream === null && activeVideoTrack() === stream.getVideoTracks()[0]);

browserTest("without the segmentation model an effect says so and the camera picture goes on", browser, async ({ page: phone, t }) => {
  if ((await fetch(`${velto.http}/vendor/mediapipe/selfie_multiclass_256x256.tflite`, { method: "HEAD" })).ok) {
    t.skip("this build carries the segmentation model");
    return;
  }
  // Settings the PC made before: the phone's effect changes leave them be.
  const seeded = { resolution: "640x480", frame_rate: "30", microphone_enabled: false, system_audio_enabled: true, max_width: 1920, max_height: 1080 };
  assert.equal((await api("POST", "/api/device/fx1/settings", seeded)).status, 204);
  const obs = await openObs("fx1");
  const posts = settingsPosts(phone, "fx1");
  await phone.goto(`${velto.http}/fx1/camera`);
  await assertPlaying(obs);
  await until("OBS connected", async () => (await phone.textContent("#status")) === "OBS: connected");
  assert.ok(isCameraPicture(await picture(obs)));
  await phone.click("#show-controls");

  const rows = { blur: "#blur-strength-row", image: "#background-image-row", chroma: "#chroma-color-row" };
  // The next receiver pass may replace a change's outcome in the status line.
  for (const [index, mode] of ["blur", "image", "chroma"].entries()) {
    const status = await recordTexts(phone, "#status");
    await phone.selectOption("#background-mode", mode);
    await until(`the ${mode} change to end`, async () => posts.length === index + 1 && !(await phone.evaluate(() => visualSettingsUpdateInFlight)));
    await status.shown(`the ${mode} change's outcome`, `Camera settings failed: ${unavailable}`);
    assert.deepEqual(posts[index], { background_mode: mode, background_color: "#00ff00", background_blur: 12, beauty_strength: 0, avatar_id: "none" });
    assert.equal(await phone.isVisible(rows[mode]), true);
    const stored = (await api("GET", "/api/device/fx1/settings")).json;
    assert.equal(stored.background_mode, mode);
    for (const [key, value] of Object.entries(seeded)) assert.equal(stored[key], value, key);
    assert.equal(await sendsCamera(phone), true);
    assert.ok(isCameraPicture(await picture(obs)), mode);
  }
  assert.equal(await phone.textContent("#background-image-state"), "背景画像を選択してください。");

  // The same from the PC's side: the poll takes the mode and says why
  // nothing changed.
  const status = await recordTexts(phone, "#status");
  assert.equal((await api("POST", "/api/device/fx1/settings", { background_mode: "blur" })).status, 204);
  await until("the PC's blur on the phone", async () => (await phone.inputValue("#background-mode")) === "blur");
  await status.shown("the reason on the phone", `Camera settings failed: ${unavailable}`);
  assert.equal(await sendsCamera(phone), true);
  await assertPlaying(obs);
  assert.ok(isCameraPicture(await picture(obs)));
  await obs.context().close();
});

browserTest("colour, image, blur and a front camera's mirror change the sent picture; a failed effect gives the live camera back", browser, async ({ page: phone }) => {
  const obs = await openObs("fx2");
  await phone.goto(`${velto.http}/fx2/camera`);
  await assertPlaying(obs);
  assert.ok(isCameraPicture(await picture(obs)));
  assert.equal(await phone.evaluate(installStubSegmenter, person), true);
  await phone.click("#show-controls");

  const showing = (what, test) => until(what, async () => {
    const p = await picture(obs);
    return test(p) ? p : null;
  });
  // Each change on the phone is saved and applied before the next one.
  const settled = () => until("the change saved and applied", async () => !(await phone.evaluate(() => visualSettingsUpdateInFlight)));
  const blue = [0, 0, 255];
  const red = [255, 0, 0];

  await phone.selectOption("#background-mode", "chroma");
  await until("the colour row", () => phone.isVisible("#chroma-color-row"));
  await phone.selectOption("#chroma-preset", "#0000ff");
  // A composed frame before the first mask may show the new background
  // everywhere: what counts is the picture the change settles on.
  let p = await showing("a blue background behind the person", (q) => [...q.background, ...q.backgroundEdge].every((pixel) => near(pixel, blue))
    && plainPair(q.personHalves) && plainPair(q.personEdge));
  assert.ok(plainPair(p.personHalves) && plainPair(p.personEdge), JSON.stringify(p));
  // The label follows the save's answer, which may come after the picture.
  await until("the colour's label", async () => (await phone.textContent("#background-color-value")) === "#0000FF");
  assert.equal((await api("GET", "/api/device/fx2/settings")).json.background_color, "#0000ff");

  await settled();
  // A chosen image goes behind the person and stays on the phone.
  const image = '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><rect width="64" height="48" fill="#ff0000"/></svg>';
  await phone.setInputFiles("#background-image", { name: "red.svg", mimeType: "image/svg+xml", buffer: Buffer.from(image) });
  p = await showing("a red background behind the person", (q) => q.background.every((pixel) => near(pixel, red)) && plainPair(q.personHalves));
  assert.ok(plainPair(p.personHalves), JSON.stringify(p));
  // The picture can change a moment before the select is redrawn.
  await until("the image mode on the phone", async () => (await phone.inputValue("#background-mode")) === "image");
  assert.equal(await phone.textContent("#background-image-state"), "背景画像を読み込みました。");
  assert.match(await phone.evaluate(() => localStorage.getItem("velto-background-image:fx2")), /^data:image\/svg\+xml/);

  await settled();
  await phone.selectOption("#background-mode", "blur");
  await until("the blur row", () => phone.isVisible("#blur-strength-row"));
  await phone.fill("#background-blur", "30");
  p = await showing("a blurred background behind the person", (q) => softPair(q.backgroundEdge) && plainPair(q.background) && plainPair(q.personEdge));
  assert.ok(plainPair(p.personEdge), JSON.stringify(p));
  assert.equal((await api("GET", "/api/device/fx2/settings")).json.background_blur, 30);

  // The segmenter is gone and cannot be made again: the next effect fails
  // and the receiver gets the live camera again, not the last composed frame.
  const replaced = await phone.evaluate(() => {
    const failing = Promise.reject(new Error("The segmenter could not start."));
    failing.catch(() => {});
    imageSegmenter = null;
    imageSegmenterCreation = failing;
    return imageSegmenterCreation === failing;
  });
  assert.equal(replaced, true);
  await settled();
  // The next receiver pass may replace the settings' outcome in the status line.
  const status = await recordTexts(phone, "#status");
  await phone.selectOption("#background-mode", "chroma");
  await status.shown("the failure", "Camera settings failed: The segmenter could not start.");
  await showing("the camera picture", isCameraPicture);
  assert.equal(await sendsCamera(phone), true);
  await assertPlaying(obs);

  // A front camera is sent mirrored, still without the failed effect.
  await phone.selectOption("#camera-mode", "user");
  p = await showing("the mirrored picture", (q) => mirroredPair(q.background) && mirroredPair(q.personHalves));
  assert.ok(mirroredPair(p.backgroundEdge), JSON.stringify(p));
  assert.equal(await phone.evaluate(() => activeVideoTrack() === filteredStream.getVideoTracks()[0]), true);
  await assertPlaying(obs);
  await obs.context().close();
});

// The model check goes through the page's request helpers: a check that
// gets no answer is said in the page's words beside the effect controls,
// not as the browser's "Failed to fetch", and the camera goes on.
const unansweredModel = [
  ["en", "Background effect could not start: Velto server is temporarily unavailable."],
  ["ja", "背景エフェクトを開始できませんでした: Veltoサーバーに一時的に接続できません。"],
];
for (const [lang, words] of unansweredModel) {
  browserTest(`an unanswered model check is said in the page's words (${lang})`, browser, async ({ page: phone }) => {
    await phone.route("**/*.tflite", (route) => route.abort());
    await phone.goto(`${velto.http}/fxmodel-${lang}/camera?lang=${lang}`);
    await until("the camera", () => phone.evaluate(() => document.getElementById("preview").videoWidth > 0));
    await phone.click("#show-controls");
    await phone.selectOption("#background-mode", "blur");
    await until("the effect state", async () => (await phone.textContent("#effect-state")) === words);
    assert.equal(await sendsCamera(phone), true);
  });
}
