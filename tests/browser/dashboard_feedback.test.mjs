// Where the dashboard answers an action: on a 1366x800 screen the text must
// be on screen, near the control that was used, in the page's language,
// and in words rather than a parser's message. Each row is one action.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { addSession, adminPassword, openDashboard, setUpAdmin, until } from "./dashboard_support.mjs";
import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";

let token;
const { velto, browser } = veltoForFile({}, async () => {
  token = await setUpAdmin(velto);
});

const viewport = { width: 1366, height: 800 };
const brokenFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "velto-import-")), "broken.json");
fs.writeFileSync(brokenFile, "{ not json");

const texts = {
  en: {
    passwordFailed: "Could not change the administrator password.",
    passwordChanged: "Administrator password changed.",
    pairingReset: "Device pairing was reset.",
    importInvalid: "Could not import: this file is not a Velto profiles file.",
    settingsFailed: "Could not save. Check the port numbers and file path.",
  },
  ja: {
    passwordFailed: "管理パスワードを変更できませんでした。",
    passwordChanged: "管理パスワードを変更しました。",
    pairingReset: "端末ペアリングをリセットしました。",
    importInvalid: "インポートできませんでした: Veltoのプロファイルファイルではありません。",
    settingsFailed: "保存できませんでした。ポート番号とファイルパスを確認してください。",
  },
};

// Each action: where it starts, what to do, the control and the notice.
const actions = [
  {
    name: "a refused password change",
    query: "tab=settings",
    control: "#change-admin-password",
    notice: "#admin-password-notice",
    text: (t) => t.passwordFailed,
    act: async (page) => {
      await page.fill("#admin-password", "short");
      await page.click("#change-admin-password");
    },
  },
  {
    name: "a password change",
    query: "tab=settings",
    control: "#change-admin-password",
    notice: "#admin-password-notice",
    text: (t) => t.passwordChanged,
    // The same password again: later rows still sign in with it.
    act: async (page) => {
      await page.fill("#admin-password", adminPassword);
      await page.click("#change-admin-password");
    },
  },
  {
    name: "refused application settings",
    query: "tab=settings",
    control: '#app-settings-form button[type="submit"]',
    notice: "#settings-notice",
    text: (t) => t.settingsFailed,
    // Two equal ports: the server refuses, nothing is stored.
    act: async (page) => {
      await until("the loaded settings", async () => (await page.inputValue("#http-port")) !== "" || (await page.getAttribute("#http-port", "placeholder")));
      await page.check("#http-port-enabled");
      await page.fill("#http-port", "47001");
      await page.check("#https-port-enabled");
      await page.fill("#https-port", "47001");
      await page.click('#app-settings-form button[type="submit"]');
    },
  },
  {
    name: "a pairing reset",
    query: "tab=camera",
    control: "#pairing-reset",
    notice: "#pairing-notice",
    text: (t) => t.pairingReset,
    act: async (page) => {
      await page.locator("#pairing-reset").waitFor({ state: "visible" });
      await page.click("#pairing-reset");
    },
  },
  {
    name: "a broken import file",
    query: "tab=camera",
    control: ".profile-bar .import-button",
    notice: "#profile-notice",
    text: (t) => t.importInvalid,
    act: async (page) => {
      await page.click(".profile-bar details summary");
      await page.setInputFiles("#import-profiles", brokenFile);
    },
  },
];

function inViewport(box) {
  return box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height;
}

// The gap between two boxes, 0 when they touch or overlap.
function gap(a, b) {
  const dx = Math.max(0, b.x - (a.x + a.width), a.x - (b.x + b.width));
  const dy = Math.max(0, b.y - (a.y + a.height), a.y - (b.y + b.height));
  return Math.hypot(dx, dy);
}

for (const lang of ["en", "ja"]) {
  for (const action of actions) {
    browserTest(`${action.name} is answered beside its control (${lang})`, browser, async ({ page, context, console }) => {
      await addSession(context, token);
      await page.setViewportSize(viewport);
      await openDashboard(page, velto, `?lang=${lang}&${action.query}`);
      await action.act(page);
      const notice = page.locator(action.notice);
      const expected = action.text(texts[lang]);
      await until("the notice", async () => (await notice.isVisible()) && (await notice.textContent()) === expected);
      const [noticeBox, controlBox] = await Promise.all([notice.boundingBox(), page.locator(action.control).boundingBox()]);
      assert.ok(inViewport(noticeBox), `on screen: ${JSON.stringify(noticeBox)}`);
      assert.ok(gap(noticeBox, controlBox) < 80, `near the control: ${JSON.stringify({ noticeBox, controlBox })}`);
      await page.screenshot({ path: artifactPath(`feedback-${action.notice.slice(1)}-${lang}.png`) });
      assert.deepEqual(await layoutFaults(page, { lang }), []);
      assert.deepEqual(console.filter((line) => line.startsWith("[pageerror]")), []);
    });
  }
}

// A request that fails is said in words in the page's language, never as
// the browser's "Failed to fetch" or an address and a status number.
const failures = {
  en: {
    unreachable: "Velto server is unavailable. Check that Velto is still running.",
    signedOut: "Signed out. Sign in again.",
    busy: "Velto is busy; try again in 2 s (503)",
    tooMany: "Too many requests at once; try again in a moment (429)",
    tooLarge: "Too large for the server to take (413)",
  },
  ja: {
    unreachable: "Veltoサーバーに接続できません。Veltoが起動しているか確認してください。",
    signedOut: "ログアウトしました。もう一度ログインしてください。",
    busy: "Veltoが混み合っています。2秒後にもう一度お試しください (503)",
    tooMany: "要求が集中しています。しばらくしてからもう一度お試しください (429)",
    tooLarge: "大きすぎるためサーバーが受け付けませんでした (413)",
  },
};

// The switch's write answered once with `status` (and its headers).
const refuseWrite = (status, headers = {}) => (page) =>
  page.route("**/api/device/*/settings", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status, headers, body: "" }) : route.continue(),
  );

const failingRequests = [
  {
    name: "with Velto stopped",
    text: (t) => t.unreachable,
    // No request gets an answer, as when the server is not running.
    fail: (page) => page.route("**/api/**", (route) => route.abort("connectionrefused")),
  },
  {
    name: "after the session ended",
    text: (t) => t.signedOut,
    fail: (page) => page.context().clearCookies(),
    // The page goes back to the sign-in.
    after: (page) => until("the sign-in", () => page.evaluate(() => !document.getElementById("admin-access-panel").hidden)),
  },
  { name: "while Velto is busy", text: (t) => t.busy, fail: refuseWrite(503, { "Retry-After": "2" }) },
  { name: "refused as too many", text: (t) => t.tooMany, fail: refuseWrite(429) },
  { name: "refused as too large", text: (t) => t.tooLarge, fail: refuseWrite(413) },
];

for (const lang of ["en", "ja"]) {
  for (const failure of failingRequests) {
    browserTest(`a microphone switch ${failure.name} says so in words (${lang})`, browser, async ({ page, context }) => {
      await addSession(context, token);
      await page.setViewportSize(viewport);
      await page.clock.install();
      await openDashboard(page, velto, `?lang=${lang}&view=viewer`);
      // Kept in the session's storage: a sign-out reloads the page.
      await page.evaluate(() => {
        sessionStorage.setItem("footer", "[]");
        const footer = document.getElementById("footer-notification");
        new MutationObserver(() => {
          sessionStorage.setItem("footer", JSON.stringify([...JSON.parse(sessionStorage.getItem("footer")), footer.textContent]));
        }).observe(footer, { childList: true, characterData: true, subtree: true });
      });
      // The page's timed reads wait while the failure is set up and the
      // switch is pressed: the switch's own request is the one that fails
      // first, however slow the machine (a status read of an ended session
      // would take the page back to the sign-in before the press).
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await failure.fail(page);
      await page.click("#dashboard-camera-microphone");
      await page.clock.resume();
      const said = () => page.evaluate(() => JSON.parse(sessionStorage.getItem("footer") || "[]"));
      const expected = failure.text(failures[lang]);
      await until("the failure in words", async () => (await said()).includes(expected));
      await failure.after?.(page);
      const raw = (await said()).filter((text) => /Failed to fetch|failed: \d/.test(text));
      assert.deepEqual(raw, []);
    });
  }
}
