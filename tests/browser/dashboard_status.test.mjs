// The dashboard's status line and pairing state follow the phone: what the
// footer says once the phone has gone, the timer's reads on every tab, and
// where a failed pairing read is said.
import assert from "node:assert/strict";

import { addSession, adminApi, openDashboard, requestsSeen, setUpAdmin, until } from "./dashboard_support.mjs";
import { browserTest, veltoForFile } from "./harness.mjs";

let token;
const { velto, browser } = veltoForFile({}, async () => {
  token = await setUpAdmin(velto);
});

const texts = {
  en: {
    connected: "State: Connected | Rotate: 0 | Mirror: None | Display: Fit to window | Resolution: 1920x1080 | FPS: 30 fps | Estimated bitrate: 4.5 Mbps",
    gone: "State: Disconnected | Rotate: 0 | Mirror: None | Display: Fit to window | Resolution: - | FPS: - | Estimated bitrate: -",
    micOn: "Microphone: ON",
    micOff: "Microphone: OFF",
    waiting: "Waiting for screen sharing.",
    paired: "Device pairing: Paired",
    unpaired: "Device pairing: Not paired",
    state: "State: ",
    copyFallback: "URL selected. Copy it manually.",
    requested: "Requested phone settings (resolution/FPS): 1280x720 @ 60",
    audio: { "dashboard-camera-microphone": "Microphone", "dashboard-screen-microphone": "PC microphone", "dashboard-screen-system-audio": "PC audio" },
  },
  ja: {
    connected: "状態: 接続中 | 回転: 0 | 反転: なし | 表示: ウィンドウに合わせる | 解像度: 1920x1080 | FPS: 30 fps | 推定ビットレート: 4.5 Mbps",
    gone: "状態: 未接続 | 回転: 0 | 反転: なし | 表示: ウィンドウに合わせる | 解像度: - | FPS: - | 推定ビットレート: -",
    micOn: "マイク: ON",
    micOff: "マイク: OFF",
    waiting: "画面共有を待機しています。",
    paired: "端末ペアリング: 登録済み",
    unpaired: "端末ペアリング: 未登録",
    state: "状態: ",
    copyFallback: "URLを選択しました。手動でコピーしてください。",
    requested: "解像度/FPSを要求しました: 1280x720 @ 60",
    audio: { "dashboard-camera-microphone": "マイク", "dashboard-screen-microphone": "PCマイク", "dashboard-screen-system-audio": "PC音声" },
  },
};

const metadata = {
  camera_label: "Back camera",
  camera_mode: "environment",
  device_id: "cam",
  requested_resolution: "1920x1080",
  actual_width: 1920,
  actual_height: 1080,
  actual_aspect_ratio: "16:9",
  frame_rate: 30,
  orientation: "landscape",
  microphone_enabled: true,
  system_audio_enabled: true,
  system_audio_available: true,
};

// The relay's status of `id` as the page reads it, with the phone there or
// gone (the relay keeps its last report either way).
async function answerStatus(page, id, connected) {
  await page.unroute(`**/api/status/${id}`);
  await page.route(`**/api/status/${id}`, (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        phone_connected: connected,
        phone_metadata: metadata,
        phone_capabilities: null,
        desired_settings: null,
        receivers: [],
        last_status: "",
      }),
    }),
  );
}

function toggleLabel(page, id) {
  return page.evaluate((id) => {
    const button = document.getElementById(id);
    return `${button.getAttribute("aria-label")} ${button.classList.contains("is-on") ? "on" : "off"}`;
  }, id);
}

for (const lang of ["en", "ja"]) {
  browserTest(`${lang}: a phone that left reads as disconnected, without its picture's figures`, browser, async ({ page, context }) => {
    const t = texts[lang];
    await addSession(context, token);
    await answerStatus(page, "default", true);
    await answerStatus(page, "default-screen", true);
    await openDashboard(page, velto, `?lang=${lang}&view=viewer`);
    await until("the connected line", async () => (await page.textContent("#footer-notification")) === t.connected);
    assert.equal(await toggleLabel(page, "dashboard-camera-microphone"), `${t.micOn} on`);

    await answerStatus(page, "default", false);
    await until("the disconnected line", async () => (await page.textContent("#footer-notification")) === t.gone);
    assert.equal(await toggleLabel(page, "dashboard-camera-microphone"), `${t.micOff} off`);

    // The screen source likewise: no size, no sound buttons lit.
    await page.click('[data-camera-view="screen-viewer"]');
    await until("the screen's size", async () => (await page.textContent("#dashboard-screen-actual")) === "1920x1080 / 30 fps");
    await answerStatus(page, "default-screen", false);
    await until("the screen gone", async () => (await page.textContent("#dashboard-screen-actual")) === t.waiting);
    assert.equal(await page.textContent("#footer-notification"), t.gone);
    assert.match(await toggleLabel(page, "dashboard-screen-microphone"), / off$/);
    assert.match(await toggleLabel(page, "dashboard-screen-system-audio"), / off$/);
  });
}

browserTest("the timer reads pairing and status on every tab while the page is seen", browser, async ({ page, context }) => {
  const source = "timer-tabs";
  await addSession(context, token);
  await openDashboard(page, velto, "?lang=en&view=qr&tab=settings");
  const camera = await fetch(`${velto.http}/api/profiles/default/cameras`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Cookie: `velto_admin=${token}` },
    body: JSON.stringify({ id: source, name: source, resolution: "", rotate: "0", mirror: "none", fit: "contain" }),
  });
  assert.equal(camera.status, 200);
  await openDashboard(page, velto, `?lang=en&view=qr&tab=settings&camera=${source}`);
  await until("the pairing state", async () => (await page.textContent("#pairing-status")) === texts.en.unpaired);
  const reads = [];
  // The dashboard's own reads; the embedded viewers poll for themselves.
  page.on("request", (request) => {
    if (request.frame() === page.mainFrame()) reads.push(new URL(request.url()).pathname);
  });

  // A phone claims the source while the settings tab is shown.
  const claim = await fetch(`${velto.http}/api/pairing/${source}/claim`, { method: "POST", headers: { "X-Velto-Owner": "o".repeat(72) } });
  assert.equal(claim.status, 204);
  await until("the new pairing state", async () => (await page.textContent("#pairing-status")) === texts.en.paired);
  assert.ok(reads.includes(`/api/status/${source}`), reads.join(" "));

  // A page out of sight asks for nothing.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
  });
  // A read the last tick sent before that is counted before the count restarts.
  await requestsSeen(page);
  reads.length = 0;
  await new Promise((resolve) => setTimeout(resolve, 6500));
  await requestsSeen(page);
  assert.deepEqual(reads.filter((path) => path.startsWith("/api/")), []);
});

for (const [lang, said] of [["en", "Could not read the pairing state (503)"], ["ja", "ペアリング状態を読み込めませんでした (503)"]]) {
  browserTest(`a failed pairing read is said beside the pairing state (${lang})`, browser, async ({ page, context }) => {
    await addSession(context, token);
    await page.route("**/api/pairing/*/status", (route) => route.fulfill({ status: 503, body: "" }));
    await openDashboard(page, velto, `?lang=${lang}&view=qr`);
    // The notice goes after 8 s: everything about it is read in one look, however late the look comes.
    let seen;
    await until("the notice", async () => {
      seen = await page.evaluate(() => {
        const [state, notice] = ["pairing-status", "pairing-notice"].map((id) => document.getElementById(id));
        if (notice.hidden) return null;
        return { text: notice.textContent, stateY: state.getBoundingClientRect().y, noticeY: notice.getBoundingClientRect().y,
                 settings: document.getElementById("settings-notice").textContent.trim() };
      });
      return seen !== null;
    });
    assert.equal(seen.text, said);
    assert.ok(Math.abs(seen.noticeY - seen.stateY) < 20, JSON.stringify(seen));
    assert.equal(seen.settings, "");
  });
}

// An earlier test leaves its own source selected.
async function selectDefault() {
  assert.equal((await adminApi(velto, token, "POST", "/api/profiles/default/cameras/default/select")).status, 200);
}


// With the phone away the audio buttons show the setting the phone will be
// asked for, and a click stores the opposite of what they show.
const audioButtons = [
  { view: "viewer", device: "default", button: "dashboard-camera-microphone", key: "microphone_enabled" },
  { view: "screen-viewer", device: "default-screen", button: "dashboard-screen-microphone", key: "microphone_enabled" },
  { view: "screen-viewer", device: "default-screen", button: "dashboard-screen-system-audio", key: "system_audio_enabled" },
];

for (const lang of ["en", "ja"]) {
  browserTest(`${lang}: the audio buttons switch the stored setting while the phone is away`, browser, async ({ page, context }) => {
    const t = texts[lang];
    await addSession(context, token);
    await selectDefault();
    const stored = async (device, key) => (await adminApi(velto, token, "GET", `/api/device/${device}/settings`)).json[key];
    for (const { view, device, button, key } of audioButtons) {
      await openDashboard(page, velto, `?lang=${lang}&view=${view}`);
      const shows = (on) => `${t.audio[button]}: ${on ? "ON" : "OFF"} ${on ? "on" : "off"}`;
      const first = await stored(device, key);
      await until(`${button} showing the stored ${first}`, async () => (await toggleLabel(page, button)) === shows(first));
      for (const next of [!first, first]) {
        await page.click(`#${button}`);
        await until(`${key} of ${device} stored as ${next}`, async () => (await stored(device, key)) === next);
        await until(`${button} showing ${next}`, async () => (await toggleLabel(page, button)) === shows(next));
      }
    }
  });
}

// The status line comes back every 3 s; a message and a choice in the
// frame-rate list are left alone meanwhile. The page's clock is the test's,
// so a message's while ends when the test says, however slow the machine.
/* global latestCameraStatus:writable */
for (const lang of ["en", "ja"]) {
  browserTest(`${lang}: status reads leave footer messages and an unapplied frame rate alone`, browser, async ({ page, context }) => {
    const t = texts[lang];
    await addSession(context, token);
    await selectDefault();
    assert.equal((await adminApi(velto, token, "POST", "/api/device/default/settings", { resolution: "", frame_rate: "auto" })).status, 204);
    // A browser that refuses the clipboard: the address is selected for copying by hand.
    await page.addInitScript(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
    });
    const footer = () => page.textContent("#footer-notification");
    // The page's time moves on by `ms` and a status read is answered after it.
    const statusReadAfter = async (ms) => {
      await page.evaluate(() => {
        latestCameraStatus = null;
      });
      await page.clock.runFor(ms);
      await until("a status read", () => page.evaluate(() => latestCameraStatus !== null));
    };

    await page.clock.install();
    await openDashboard(page, velto, `?lang=${lang}&view=qr`);
    // Held from here on; far enough ahead that the page's time has not passed it yet.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 30000);
    await page.click('[data-copy-target="phone-url"]');
    await until("the fallback text", async () => (await footer()) === t.copyFallback);
    await statusReadAfter(5000);
    assert.equal(await footer(), t.copyFallback);
    // Not for ever: the status line returns by itself once the while is over.
    await page.clock.runFor(5000);
    await until("the status line again", async () => (await footer()).startsWith(t.state));

    await page.click('[data-camera-view="viewer"]');
    await until("the frame-rate list", () => page.evaluate(() => document.querySelectorAll("#dashboard-fps option").length === 3));
    await page.selectOption("#dashboard-fps", "60");
    assert.ok((await footer()).startsWith(t.state));
    await statusReadAfter(3500);
    assert.equal(await page.inputValue("#dashboard-fps"), "60", "the stored rate is still auto");

    await page.selectOption("#dashboard-resolution", "1280x720");
    await page.click("#apply-dashboard-resolution");
    await until("the request's message", async () => (await footer()) === t.requested);
    await statusReadAfter(5000);
    assert.equal(await footer(), t.requested);
    // The user's next change of what the line shows takes its place at once.
    await page.selectOption("#dashboard-fps", "30");
    assert.ok((await footer()).startsWith(t.state), await footer());
    assert.equal((await adminApi(velto, token, "POST", "/api/device/default/settings", { resolution: "", frame_rate: "auto" })).status, 204);
  });
}
