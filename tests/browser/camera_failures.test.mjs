// The phone's camera page when things go wrong around it: Velto stopping
// and coming back while the phone streams, the PC resetting the pairing of a
// phone that is still sending, a plain-HTTP address, an effect that cannot
// start. Each says so in the page's language, in the status line or beside
// the control, and no promise rejection is left unhandled.
// Top-level names of the page script read by page.evaluate callbacks:
/* global peers, visualSettingsUpdateInFlight, stream, microphoneStream */
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { browserTest, launchBrowser, newContext, startVelto } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";
import { adminSession, assertPlaying, receiverKeyOf, requestsSeen, requestWithCookie, until } from "./support.mjs";

// Velto is started per test here: one of them stops and restarts it.
let velto;
let browser;
before(async () => {
  velto = await startVelto();
  browser = await launchBrowser();
  await adminSession(velto);
});

// Requests as the administrator; a fresh sign-in, since sessions do not
// outlive a restart.
async function adminApi() {
  const login = await fetch(`${velto.http}/api/admin/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: "correct horse battery" }),
  });
  assert.equal(login.status, 204);
  const cookie = login.headers.get("set-cookie").split(";")[0];
  return (method, route, body) => requestWithCookie(velto, cookie, method, route, body);
}
after(async () => {
  await browser?.close();
  await velto?.stop();
});

const texts = {
  en: {
    senderFailed: "Camera sender failed",
    waiting: "Camera ready. Waiting for receivers.",
    serverUnavailable: "Velto server is temporarily unavailable.",
    unpaired: "This phone is no longer paired with this source. Reload the page to pair it again.",
    insecure: "Camera access needs a secure (HTTPS) address.",
    effectsUnavailable: "Background effects are unavailable: this Velto has no segmentation model.",
    noWebrtc: "This browser cannot send video. Open this page in a current Safari or Chrome.",
    settingsFailed: "Camera settings failed",
    fileUnreadable: "The file could not be read.",
    allUnsupported: "Sending is not available on this device.",
    settingsApplied: "Camera settings applied.",
    busyWait: (seconds) => `Velto is busy. Trying again in ${seconds} s.`,
    tooManySources: "Velto cannot pair more sources. Reset the pairing of an unused source on the PC.",
    serverError: "Velto could not carry out the request. See velto.log on the PC.",
    taken: "This source is already connected on another device.",
    idTooLong: "This source's id is too long to pair. Give the source a shorter id on the PC.",
  },
  ja: {
    senderFailed: "カメラ送信に失敗しました",
    waiting: "カメラ準備完了。受信側を待機しています。",
    serverUnavailable: "Veltoサーバーに一時的に接続できません。",
    unpaired: "この端末とこの送信元のペアリングは解除されました。再度ペアリングするにはページを再読み込みしてください。",
    insecure: "カメラを使うには安全な (HTTPS) アドレスが必要です。",
    effectsUnavailable: "背景エフェクトは利用できません: このVeltoにはセグメンテーションモデルがありません。",
    noWebrtc: "このブラウザは映像を送信できません。最新のSafariまたはChromeで開いてください。",
    settingsFailed: "カメラ設定に失敗しました",
    fileUnreadable: "ファイルを読み込めませんでした。",
    allUnsupported: "このデバイスでは送信機能を利用できません。",
    settingsApplied: "カメラ設定を反映しました。",
    busyWait: (seconds) => `Veltoが混み合っています。${seconds}秒後にもう一度試します。`,
    tooManySources: "Veltoはこれ以上の送信元をペアリングできません。PCで使っていない送信元のペアリングをリセットしてください。",
    serverError: "Veltoが要求を処理できませんでした。PCのvelto.logを確認してください。",
    taken: "この送信元は別のデバイスで接続済みです。",
    idTooLong: "この送信元のIDは長すぎるためペアリングできません。PCで送信元に短いIDを付けてください。",
  },
};

// Every rejection nothing handled, as the page saw it, and every text the
// status line showed (a later pass may replace one before a poll sees it).
function recordRejections() {
  window.unhandledRejections = [];
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    window.unhandledRejections.push(String((reason && reason.message) || reason));
  });
  window.statusTexts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const line = document.getElementById("status");
    if (!line) return;
    new MutationObserver(() => window.statusTexts.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

async function assertNothingUnhandled(page, console) {
  assert.deepEqual(await page.evaluate(() => window.unhandledRejections), []);
  assert.deepEqual(console.filter((line) => line.startsWith("[pageerror]")), []);
}

async function phonePage(context, source, lang) {
  await context.addInitScript(recordRejections);
  const phone = await context.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(`${velto.http}/${source}/camera?lang=${lang}`);
  return phone;
}

async function openObs(source) {
  const obs = await (await newContext(browser)).newPage();
  await obs.goto(`${velto.http}/obs/${source}/camera?key=${receiverKeyOf(velto)}`);
  return obs;
}

const status = (phone) => phone.textContent("#status");

// Resolves once the phone has said `text`, whatever it says after it (later
// statuses replace it); when it never comes, the failure gives what it said.
async function said(phone, what, text) {
  try {
    await until(what, () => phone.evaluate((wanted) => window.statusTexts.includes(wanted), text));
  } catch (error) {
    error.message += `; the phone said ${JSON.stringify(await phone.evaluate(() => window.statusTexts))}`;
    throw error;
  }
}

browserTest("Velto stopping mid-stream is said on the phone, and its return clears it", () => browser, async ({ page, context, console }) => {
  await page.close();
  const phone = await phonePage(context, "gone1", "ja");
  const obs = await openObs("gone1");
  await assertPlaying(obs);
  await until("OBS connected", async () => (await status(phone)) === "OBS: connected");

  await velto.stop({ keepHome: true });
  await until("the server's absence", async () => (await status(phone)) === texts.ja.serverUnavailable);
  // Several passes fail meanwhile; the status stays, nothing is thrown.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(await status(phone), texts.ja.serverUnavailable);
  await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-server-gone-ja.png` });
  await assertNothingUnhandled(phone, console);

  // The same folders: the pairing and the receiver key stay.
  velto = await startVelto({ home: velto.home });
  await until("the message to go", async () => (await status(phone)) !== texts.ja.serverUnavailable);
  await obs.reload();
  await assertPlaying(obs);
  await until("OBS connected again", async () => (await status(phone)) === "OBS: connected");
  await assertNothingUnhandled(phone, console);
  await obs.context().close();
});

browserTest("a phone whose pairing the PC reset stops sending and says why", () => browser, async ({ page, context, console }) => {
  await page.close();
  const api = await adminApi();
  const phone = await phonePage(context, "unpair1", "en");
  const viewer = await (await newContext(browser)).newPage();
  await viewer.goto(`${velto.http}/viewer/unpair1/camera?receiver=viewer-one&key=${receiverKeyOf(velto)}`);
  await assertPlaying(viewer);
  await until("the viewer connected", async () => /^Viewer: connected$|^OBS: /.test(await status(phone)));

  const relayRequests = [];
  phone.on("request", (request) => {
    const route = new URL(request.url()).pathname;
    if (route.startsWith("/api/") && !route.endsWith("/client-event")) relayRequests.push(route);
  });
  assert.equal((await api("POST", "/api/pairing/unpair1/reset")).status, 204);
  await until("the unpaired text", async () => (await status(phone)) === texts.en.unpaired);
  assert.equal(await phone.evaluate(() => peers.size), 0);
  // Nothing more goes to the relay: no second of 401s.
  await requestsSeen(phone);
  relayRequests.length = 0;
  await new Promise((resolve) => setTimeout(resolve, 3500));
  assert.deepEqual(relayRequests, []);
  assert.equal(await status(phone), texts.en.unpaired);
  await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-unpaired-en.png` });
  await assertNothingUnhandled(phone, console);

  // A reload claims the source again and sends.
  await phone.reload();
  await until("sending again", async () => [texts.en.waiting, "OBS: connected", "Viewer: connected"].includes(await status(phone)) || /^Offer sent/.test(await status(phone)));
  await viewer.context().close();
});

for (const lang of ["en", "ja"]) {
  browserTest(`a plain-HTTP address and an unavailable effect are said in the page's language (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    // From the LAN over plain HTTP the browser offers no camera.
    const insecure = await (await newContext(browser)).newPage();
    await insecure.goto(`${velto.lanHttp}/plain${lang}/camera?lang=${lang}`);
    await until("the insecure-address text", async () => (await insecure.textContent("#status")) === `${texts[lang].senderFailed}: ${texts[lang].insecure}`);
    await insecure.context().close();

    if ((await fetch(`${velto.http}/vendor/mediapipe/selfie_multiclass_256x256.tflite`, { method: "HEAD" })).ok) {
      return; // a build with the segmentation model starts the effect
    }
    // The PC asked for blur before the phone came: the camera is sent all
    // the same, and the page says the effect is missing, not that sending failed.
    const api = await adminApi();
    assert.equal((await api("POST", `/api/device/fx${lang}/settings`, { background_mode: "blur" })).status, 204);
    const phone = await phonePage(context, `fx${lang}`, lang);
    const ready = `${texts[lang].waiting} ${texts[lang].effectsUnavailable}`;
    await until("the ready text", () => phone.evaluate((text) => window.statusTexts.includes(text), ready));
    assert.deepEqual(await phone.evaluate((prefix) => window.statusTexts.filter((text) => text.startsWith(prefix)), texts[lang].senderFailed), []);
    await phone.click("#show-controls");
    const effectState = phone.locator("#effect-state");
    await until("the effect state", () => effectState.isVisible());
    assert.equal(await effectState.textContent(), texts[lang].effectsUnavailable);
    assert.equal(await phone.inputValue("#background-mode"), "blur");
    // Beside the filter controls, inside the open panel, on screen.
    const [select, line, panel] = await Promise.all(
      ["#background-mode", "#effect-state", "#controls"].map((css) => phone.locator(css).boundingBox()),
    );
    assert.ok(line.y > select.y && line.y - select.y < 200, JSON.stringify({ select, line }));
    assert.ok(line.y >= panel.y && line.y + line.height <= panel.y + panel.height && line.y + line.height <= 844, JSON.stringify({ line, panel }));
    await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-effect-unavailable-${lang}.png` });
    assert.deepEqual(await layoutFaults(phone, { lang }), []);

    // Back to none: the line goes; a new choice on the phone brings it back.
    await phone.selectOption("#background-mode", "none");
    await until("the effect state to go", async () => !(await effectState.isVisible()));
    await phone.selectOption("#background-mode", "chroma");
    await until("the effect state again", () => effectState.isVisible());
    assert.equal(await effectState.textContent(), texts[lang].effectsUnavailable);
    assert.ok(!(await status(phone)).startsWith(texts[lang].senderFailed), await status(phone));
    await assertNothingUnhandled(phone, console);
  });
}

browserTest("a screen shared from a device whose pairing the PC reset stops and says why", () => browser, async ({ page, context, console }) => {
  await page.close();
  await context.addInitScript(recordRejections);
  const sender = await context.newPage();
  await sender.goto(`${velto.http}/unpair2?lang=ja`);
  await sender.click("#connect-screen");
  await sender.waitForURL(/\/unpair2\/screen/);
  await sender.click("#screen-start");
  await until("sharing", async () => !(await sender.isHidden("#screen-stop")));

  const api = await adminApi();
  assert.equal((await api("POST", "/api/pairing/unpair2/reset")).status, 204);
  await until("the unpaired text and the sharing stopped", async () =>
    (await sender.textContent("#screen-status")) === texts.ja.unpaired && (await sender.isHidden("#screen-stop")),
  );
  assert.equal(await sender.evaluate(() => peers.size), 0);
  assert.deepEqual(await sender.evaluate(() => window.unhandledRejections), []);
  assert.deepEqual(console.filter((line) => line.startsWith("[pageerror]")), []);
});

// The client events a page (or every page of a context) sends, as
// {phase, detail}.
function clientEvents(pages) {
  const events = [];
  pages.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname.endsWith("/client-event")) events.push(request.postDataJSON());
  });
  return events;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pairedOf(source) {
  const api = await adminApi();
  return (await api("GET", `/api/pairing/${source}/status`)).json.paired;
}

for (const lang of ["en", "ja"]) {
  browserTest(`a browser without WebRTC is told so and claims nothing (${lang})`, () => browser, async ({ page, context, console }) => {
    await context.addInitScript(() => {
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    });
    const source = `nortc${lang}`;
    const pairing = [];
    context.on("request", (request) => {
      if (new URL(request.url()).pathname.startsWith("/api/pairing/")) pairing.push(new URL(request.url()).pathname);
    });
    // The connect page offers nothing to send.
    await page.goto(`${velto.http}/${source}?lang=${lang}`);
    assert.equal(await page.isVisible("#connect-camera"), false);
    assert.equal(await page.isVisible("#connect-screen"), false);
    assert.equal((await page.textContent("#all-unsupported")).trim(), texts[lang].allUnsupported);

    // Opened straight, the camera page says so once and leaves the source free.
    const events = clientEvents(context);
    const phone = await phonePage(context, source, lang);
    await until("the refusal", async () => (await status(phone)) === `${texts[lang].senderFailed}: ${texts[lang].noWebrtc}`);
    await pause(3000);
    assert.deepEqual(pairing, []);
    assert.equal(await pairedOf(source), false);
    assert.deepEqual(events.map((event) => event.phase), ["startup-failed"]);
    assert.equal(await phone.evaluate(() => document.getElementById("preview").srcObject), null);
    await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-no-webrtc-${lang}.png` });
    assert.deepEqual(await layoutFaults(phone, { lang }), []);
    await assertNothingUnhandled(phone, console);
  });
}

browserTest("a lasting failure of the sender's work is reported once, and again when it changes", () => browser, async ({ page, context, console }) => {
  await page.close();
  const source = "lasting1";
  let answer = 500;
  const phone = await phonePage(context, source, "en");
  const events = clientEvents(phone);
  await said(phone, "the camera", texts.en.waiting);
  await phone.route(`**/api/receivers/${source}`, (route) => (answer ? route.fulfill({ status: answer, body: "" }) : route.continue()));
  const failures = () => events.filter((event) => event.phase === "sender-work-failed").map((event) => event.detail);
  await until("the first report", async () => failures().length === 1);
  await pause(3500);
  assert.deepEqual(failures(), [`/api/receivers/${source} failed: 500`]);
  answer = 503;
  await until("the changed failure", async () => failures().length === 2);
  await pause(2500);
  assert.deepEqual(failures(), [`/api/receivers/${source} failed: 500`, `/api/receivers/${source} failed: 503`]);
  // Once the work goes through, the same failure is news again.
  answer = 0;
  await pause(2500);
  answer = 503;
  await until("the failure again", async () => failures().length === 3);
  await assertNothingUnhandled(phone, console);
});

// The phone's claim, and the access check after it, meeting no server: the
// words of the first check, and a new try every 2 s until one goes through.
const unansweredSteps = [
  { lang: "ja", step: "the claim", pattern: "claim", unanswered: (request, seen) => seen === 1 },
  { lang: "en", step: "the access check after the claim", pattern: "access", unanswered: (request, seen) => seen === 2 },
];
for (const { lang, step, pattern, unanswered } of unansweredSteps) {
  browserTest(`${step} without an answer is said in words and tried again (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const source = `claim-${pattern}`;
    let seen = 0;
    await context.route(`**/api/pairing/${source}/${pattern}`, (route) => {
      seen += 1;
      return unanswered(route.request(), seen) ? route.abort() : route.continue();
    });
    const phone = await phonePage(context, source, lang);
    await until("the server's absence", () =>
      phone.evaluate((text) => window.statusTexts.includes(text), `${texts[lang].senderFailed}: ${texts[lang].serverUnavailable}`),
    );
    await until("the next try to send", async () => (await status(phone)) === texts[lang].waiting);
    assert.equal(await pairedOf(source), true);
    await assertNothingUnhandled(phone, console);
  });
}

// Saving an effect change and choosing a background image: a refusal of
// this phone and a server that does not answer are said as everywhere else.
const effectFailures = [
  { name: "an effect change refused", lang: "en", answer: (route) => route.fulfill({ status: 401, body: "" }), want: (t) => `${t.settingsFailed}: ${t.unpaired}`, act: (phone) => phone.selectOption("#background-mode", "chroma") },
  { name: "an effect change unanswered", lang: "ja", answer: (route) => route.abort(), want: (t) => `${t.settingsFailed}: ${t.serverUnavailable}`, act: (phone) => phone.selectOption("#background-mode", "chroma") },
  {
    name: "a background image unanswered",
    lang: "ja",
    answer: (route) => route.abort(),
    want: (t) => `${t.settingsFailed}: ${t.serverUnavailable}`,
    act: (phone) =>
      phone.setInputFiles("#background-image", {
        name: "bg.png",
        mimeType: "image/png",
        buffer: Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64"),
      }),
  },
  {
    name: "a background image that is no image",
    lang: "en",
    answer: (route) => route.continue(),
    want: (t) => `${t.settingsFailed}: ${t.fileUnreadable}`,
    act: (phone) => phone.setInputFiles("#background-image", { name: "bg.png", mimeType: "image/png", buffer: Buffer.from("not a picture") }),
  },
];
for (const { name, lang, answer, want, act } of effectFailures) {
  browserTest(`${name} is said in the page's language (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const source = `fxsave-${name.replace(/ /g, "-")}`;
    const phone = await phonePage(context, source, lang);
    await said(phone, "the camera", texts[lang].waiting);
    await phone.click("#show-controls");
    if (name.includes("image")) {
      await phone.selectOption("#background-mode", "image");
      await until("the mode saved", () => phone.evaluate(() => !visualSettingsUpdateInFlight));
    }
    await phone.route(`**/api/device/${source}/settings`, (route) => (route.request().method() === "POST" ? answer(route) : route.continue()));
    await act(phone);
    // A receiver pass may write the line again soon after: every text it showed counts.
    await until("the failure", () => phone.evaluate((text) => window.statusTexts.includes(text), want(texts[lang])));
    await assertNothingUnhandled(phone, console);
  });
}

browserTest("a camera report refused as owner stops the sending", () => browser, async ({ page, context, console }) => {
  await page.close();
  const source = "report401";
  const phone = await phonePage(context, source, "en");
  await said(phone, "the camera", texts.en.waiting);
  await phone.route(`**/api/phone/${source}/metadata`, (route) => route.fulfill({ status: 401, body: "" }));
  await until("the unpaired text", async () => (await status(phone)) === texts.en.unpaired);
  const relay = [];
  phone.on("request", (request) => {
    const route = new URL(request.url()).pathname;
    if (route.startsWith("/api/") && !route.endsWith("/client-event")) relay.push(route);
  });
  await requestsSeen(phone);
  relay.length = 0;
  await pause(3500);
  assert.deepEqual(relay, []);
  await assertNothingUnhandled(phone, console);
});

// The claim answered once with a refusal. A busy server (429, 503 with
// Retry-After) is waited out with the wait on the status line, and the phone
// gets in by itself; a server fault (500) is said in words and tried again;
// a full owner list (409) is said, and neither reads as "taken": only a
// source that another credential holds does.
const stranger = "0123456789abcdef0123456789abcdef-stranger-0123456789abcdef";
const claimAnswers = [
  { lang: "en", status: 429, retryAfter: "1", want: (t) => t.busyWait(1), getsIn: true },
  { lang: "ja", status: 503, retryAfter: "2", want: (t) => t.busyWait(2), getsIn: true },
  { lang: "ja", status: 500, want: (t) => `${t.senderFailed}: ${t.serverError}`, getsIn: true },
  { lang: "en", status: 409, want: (t) => `${t.senderFailed}: ${t.tooManySources}`, getsIn: false },
  { lang: "ja", status: "taken", want: (t) => `${t.senderFailed}: ${t.taken}`, getsIn: false },
];
for (const { lang, status: answer, retryAfter, want, getsIn } of claimAnswers) {
  browserTest(`a claim answered ${answer} is said in the page's language${getsIn ? " and the phone gets in" : ""} (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const source = `claim${answer}${lang}`;
    if (answer === "taken") {
      const taken = await fetch(`${velto.http}/api/pairing/${source}/claim`, { method: "POST", headers: { "X-Velto-Owner": stranger } });
      assert.equal(taken.status, 204);
    }
    let claims = 0;
    await context.route(`**/api/pairing/${source}/claim`, (route) => {
      claims += 1;
      if (claims > 1 || answer === "taken") return route.continue();
      return route.fulfill({ status: answer, headers: retryAfter ? { "Retry-After": retryAfter } : {}, body: "" });
    });
    const phone = await phonePage(context, source, lang);
    await until("the answer in words", () => phone.evaluate((text) => window.statusTexts.includes(text), want(texts[lang])));
    if (getsIn) {
      await said(phone, "the camera sending", texts[lang].waiting);
      assert.equal(claims, 2);
      assert.equal(await pairedOf(source), true);
    } else {
      await pause(3000);
      assert.equal(claims, 1);
      assert.equal(await status(phone), want(texts[lang]));
    }
    if (answer !== "taken") {
      const said = await phone.evaluate(() => window.statusTexts);
      assert.ok(!said.some((text) => text.includes(texts[lang].taken)), said.join("\n"));
    }
    if (answer === 503) await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-busy-${lang}.png` });
    await assertNothingUnhandled(phone, console);
  });
}

// The owner credential refused (the PC reset the pairing) while the camera
// starts, or while a setting changes: the "no longer paired" words stay,
// whatever the start-up or the change would have said after them, and no
// control opens the camera again.
const lostMoments = [
  { lang: "en", moment: "start-up" },
  { lang: "ja", moment: "start-up" },
  { lang: "ja", moment: "a settings change" },
  { lang: "en", moment: "a settings change" },
];
for (const { lang, moment } of lostMoments) {
  browserTest(`a pairing lost during ${moment} keeps its words and opens no camera (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const source = `lost-${moment.replace(/ /g, "-")}-${lang}`;
    await context.addInitScript(() => {
      window.cameraOpenings = 0;
      if (!navigator.mediaDevices) return;
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (constraints) => {
        if (constraints && constraints.video) window.cameraOpenings += 1;
        return getUserMedia(constraints);
      };
    });
    const refuse = (route) => route.fulfill({ status: 401, body: "" });
    if (moment === "start-up") await context.route(`**/api/phone/${source}/metadata`, refuse);
    const phone = await phonePage(context, source, lang);
    await phone.click("#show-controls");
    if (moment !== "start-up") {
      await said(phone, "the camera", texts[lang].waiting);
      await phone.route(`**/api/phone/${source}/metadata`, refuse);
      await phone.selectOption("#resolution", "640x480");
    }
    await until("the unpaired text", async () => (await status(phone)) === texts[lang].unpaired);
    const openings = await phone.evaluate(() => window.cameraOpenings);
    await phone.selectOption("#camera-mode", "user");
    await phone.selectOption("#resolution", "1280x720");
    await phone.click("#microphone-enabled");
    await pause(3000);
    assert.equal(await status(phone), texts[lang].unpaired);
    const since = await phone.evaluate((unpaired) => window.statusTexts.slice(window.statusTexts.indexOf(unpaired)), texts[lang].unpaired);
    assert.deepEqual(since, [texts[lang].unpaired]);
    assert.equal(await phone.evaluate(() => window.cameraOpenings), openings);
    await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-lost-${moment.replace(/ /g, "-")}-${lang}.png` });
    await assertNothingUnhandled(phone, console);
  });
}

// A source whose id is longer than a claim accepts could never be paired:
// the camera page says why and asks nothing of the pairing.
for (const lang of ["en", "ja"]) {
  browserTest(`a source id too long to claim is said on the camera page (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const pairing = [];
    context.on("request", (request) => {
      if (new URL(request.url()).pathname.startsWith("/api/pairing/")) pairing.push(request.url());
    });
    const phone = await phonePage(context, "c".repeat(129), lang);
    await until("the reason", async () => (await status(phone)) === `${texts[lang].senderFailed}: ${texts[lang].idTooLong}`);
    await pause(2500);
    assert.deepEqual(pairing, []);
    await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-id-too-long-${lang}.png` });
    assert.deepEqual(await layoutFaults(phone, { lang }), []);
    await assertNothingUnhandled(phone, console);
  });
}

// Counts the camera openings the page asks for (video requests).
function countCameraOpenings() {
  window.cameraOpenings = 0;
  if (!navigator.mediaDevices) return;
  const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = (constraints) => {
    if (constraints && constraints.video) window.cameraOpenings += 1;
    return getUserMedia(constraints);
  };
}

// A start that failed for a reason no control of the page mends: a later
// choice of camera mode, resolution or microphone opens no camera and
// leaves the failure's words as they were.
const lastingStartFailures = [
  { name: "a source owned elsewhere", lang: "ja", source: "kept-taken", want: (t) => t.taken, prepare: takeSource },
  { name: "a full pairing list", lang: "en", source: "kept-full", want: (t) => t.tooManySources, prepare: (context, source) => context.route(`**/api/pairing/${source}/claim`, (route) => route.fulfill({ status: 409, body: "" })) },
  { name: "a source id too long", lang: "en", source: "k".repeat(129), want: (t) => t.idTooLong },
  { name: "a browser without WebRTC", lang: "ja", source: "kept-nortc", want: (t) => t.noWebrtc, prepare: (context) => context.addInitScript(() => delete window.RTCPeerConnection) },
  { name: "a plain-HTTP address", lang: "ja", source: "kept-plain", want: (t) => t.insecure, plain: true },
  { name: "a plain-HTTP address", lang: "en", source: "kept-plain-en", want: (t) => t.insecure, plain: true },
];

async function takeSource(context, source) {
  const taken = await fetch(`${velto.http}/api/pairing/${source}/claim`, { method: "POST", headers: { "X-Velto-Owner": stranger } });
  assert.equal(taken.status, 204);
}

for (const { name, lang, source, want, prepare, plain } of lastingStartFailures) {
  browserTest(`a start failed on ${name} keeps its words through camera changes (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    await context.addInitScript(countCameraOpenings);
    if (prepare) await prepare(context, source);
    await context.addInitScript(recordRejections);
    const phone = await context.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(`${plain ? velto.lanHttp : velto.http}/${source}/camera?lang=${lang}`);
    const words = `${texts[lang].senderFailed}: ${want(texts[lang])}`;
    await until("the failure", async () => (await status(phone)) === words);
    const openings = await phone.evaluate(() => window.cameraOpenings);
    const written = await phone.evaluate(() => window.statusTexts.length);

    await phone.click("#show-controls");
    await phone.selectOption("#camera-mode", "user");
    // The list is filled only once access is granted: "auto" is all it offers.
    await phone.selectOption("#resolution", "auto");
    await phone.click("#microphone-enabled");
    await requestsSeen(phone);
    assert.equal(await status(phone), words);
    // Nothing written over the words since, not even for a moment.
    assert.deepEqual(await phone.evaluate((from) => window.statusTexts.slice(from), written), []);
    assert.equal(await phone.evaluate(() => window.cameraOpenings), openings);
    assert.equal(await phone.evaluate(() => document.getElementById("preview").srcObject), null);
    await phone.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/camera-kept-${source.slice(0, 16)}-${lang}.png` });
    await assertNothingUnhandled(phone, console);
  });
}

// The camera refused, or held by another app, at start-up: choosing another
// camera or resolution starts the page again, and it sends.
const cameraSideFailures = [
  { lang: "en", error: ["Permission denied", "NotAllowedError"], choose: (phone) => phone.selectOption("#resolution", "1280x720"), size: [1280, 720] },
  { lang: "ja", error: ["Could not start video source", "NotReadableError"], choose: (phone) => phone.selectOption("#camera-mode", "user"), microphoneOff: true },
];
for (const { lang, error, choose, size, microphoneOff } of cameraSideFailures) {
  browserTest(`a camera ${error[1]} at start-up is started again by a camera choice and sends (${lang})`, () => browser, async ({ page, context, console }) => {
    await page.close();
    const source = `camside-${lang}`;
    await context.addInitScript(([message, errorName]) => {
      if (!navigator.mediaDevices) return;
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      let refusals = 1;
      navigator.mediaDevices.getUserMedia = (constraints) => {
        if (constraints && constraints.video && refusals > 0) {
          refusals -= 1;
          return Promise.reject(new DOMException(message, errorName));
        }
        return getUserMedia(constraints);
      };
    }, error);
    const phone = await phonePage(context, source, lang);
    const words = `${texts[lang].senderFailed}: ${error[0]}`;
    await until("the camera's refusal", async () => (await status(phone)) === words);
    const obs = await openObs(source);
    await phone.click("#show-controls");
    if (microphoneOff) {
      // Kept for the next start, which reads it back.
      await phone.click("#microphone-enabled");
      const api = await adminApi();
      await until("the microphone setting stored", async () => (await api("GET", `/api/device/${source}/settings`)).json.microphone_enabled === false);
      assert.equal(await status(phone), words);
    }
    await choose(phone);
    // A whole start and a negotiation: slow on a loaded machine.
    await until("OBS connected", async () => (await status(phone)) === "OBS: connected");
    await assertPlaying(obs);
    const said = await phone.evaluate(() => window.statusTexts);
    assert.ok(said.includes(texts[lang].waiting), said.join("\n"));
    assert.ok(!said.includes(texts[lang].settingsApplied), said.join("\n"));
    if (size) {
      assert.deepEqual(await phone.evaluate(() => [document.getElementById("resolution").value, ...["width", "height"].map((key) => stream.getVideoTracks()[0].getSettings()[key])]), ["1280x720", ...size]);
    }
    if (microphoneOff) {
      assert.deepEqual(await phone.evaluate(() => [document.getElementById("microphone-enabled").checked, microphoneStream]), [false, null]);
    }
    await assertNothingUnhandled(phone, console);
    await obs.context().close();
  });
}
