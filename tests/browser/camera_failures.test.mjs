// The phone's camera page when things go wrong around it: Velto stopping
// and coming back while the phone streams, the PC resetting the pairing of a
// phone that is still sending, a plain-HTTP address, an effect that cannot
// start. Each says so in the page's language, in the status line or beside
// the control, and no promise rejection is left unhandled.
// Top-level names of the page script read by page.evaluate callbacks:
/* global peers */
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
  },
  ja: {
    senderFailed: "カメラ送信に失敗しました",
    waiting: "カメラ準備完了。受信側を待機しています。",
    serverUnavailable: "Veltoサーバーに一時的に接続できません。",
    unpaired: "この端末とこの送信元のペアリングは解除されました。再度ペアリングするにはページを再読み込みしてください。",
    insecure: "カメラを使うには安全な (HTTPS) アドレスが必要です。",
    effectsUnavailable: "背景エフェクトは利用できません: このVeltoにはセグメンテーションモデルがありません。",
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
