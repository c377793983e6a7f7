// A form's request that the server does not carry out for a reason other
// than the form's values: a body too large (413) or not JSON (415), a server
// too busy for it (429, 503, with the wait it asks for) or no answer at all.
// The application settings, the profile import, the connection settings and
// the sign-in each say which, in the page's language, instead of blaming the
// values. Each row refuses the form's request the way the server would.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";
import { addSession, openDashboard, setUpAdmin, until } from "./dashboard_support.mjs";
import { layoutFaults } from "./layout_check.mjs";

let token;
const { velto, browser } = veltoForFile({}, async () => {
  token = await setUpAdmin(velto);
});
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "velto-refusals-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const profilesFile = path.join(scratch, "profiles.json");
fs.writeFileSync(profilesFile, JSON.stringify({ version: 1, selected_profile_id: "default", profiles: [] }));

// How the server refuses, and the words the forms use for it.
const refusals = [
  { name: "413", answer: { status: 413, body: "" } },
  { name: "415", answer: { status: 415, body: "" } },
  { name: "429", answer: { status: 429, headers: { "Retry-After": "3" }, body: "" } },
  { name: "503", answer: { status: 503, headers: { "Retry-After": "2" }, body: "" } },
  { name: "no answer", answer: null },
];

const words = {
  en: {
    413: "Too large for the server to take (413)",
    415: "The server takes this request only as JSON (415)",
    429: "Too many requests at once; try again in 3 s (429)",
    503: "Velto is busy; try again in 2 s (503)",
    "no answer": "Velto server is unavailable. Check that Velto is still running.",
  },
  ja: {
    413: "大きすぎるためサーバーが受け付けませんでした (413)",
    415: "サーバーはこの要求をJSON形式でのみ受け付けます (415)",
    429: "要求が集中しています。3秒後にもう一度お試しください (429)",
    503: "Veltoが混み合っています。2秒後にもう一度お試しください (503)",
    "no answer": "Veltoサーバーに接続できません。Veltoが起動しているか確認してください。",
  },
};

const prefixes = {
  en: { settings: "Could not save.", network: "Could not save connection settings.", import: "Could not import the profiles file." },
  ja: {
    settings: "保存できませんでした。",
    network: "接続設定を保存できませんでした。",
    import: "プロファイルファイルをインポートできませんでした。",
  },
};

// The form's text, then the words: Japanese sentences follow without a blank.
const joined = (lang, text, said) => `${text}${lang === "ja" ? "" : " "}${said}`;

// The one request of a form that meets the 2 MiB limit is the import.
const importTooLarge = {
  en: "Could not import: the file is larger than the 2 MiB the server takes.",
  ja: "インポートできませんでした: ファイルがサーバーの受け付ける2 MiBを超えています。",
};

const forms = [
  {
    name: "the application settings",
    query: "tab=settings",
    route: "**/api/settings",
    method: "POST",
    notice: "#settings-notice",
    said: (lang, refusal) => joined(lang, prefixes[lang].settings, words[lang][refusal]),
    act: (page) => page.click('#app-settings-form button[type="submit"]'),
  },
  {
    name: "the connection settings",
    query: "tab=camera",
    route: "**/api/network-settings",
    method: "POST",
    notice: "#network-settings-notice",
    said: (lang, refusal) => joined(lang, prefixes[lang].network, words[lang][refusal]),
    open: (page) => page.click("#network-settings summary"),
    act: (page) => page.click("#network-ipv4-enabled"),
  },
  {
    name: "the profile import",
    query: "tab=camera",
    route: "**/api/profiles/import",
    method: "POST",
    notice: "#profile-notice",
    said: (lang, refusal) => (refusal === "413" ? importTooLarge[lang] : joined(lang, prefixes[lang].import, words[lang][refusal])),
    open: (page) => page.click(".profile-bar details summary"),
    act: (page) => page.setInputFiles("#import-profiles", profilesFile),
  },
];

// Answers the form's request as the current row says; everything else goes on.
async function refuseWith(page, pattern, method) {
  const current = { refusal: null };
  await page.route(pattern, (route) => {
    if (route.request().method() !== method) return route.continue();
    return current.refusal.answer === null ? route.abort("connectionrefused") : route.fulfill(current.refusal.answer);
  });
  return current;
}

for (const lang of ["en", "ja"]) {
  for (const form of forms) {
    browserTest(`${form.name} say why the server did not take them (${lang})`, browser, async ({ page, context }) => {
      await addSession(context, token);
      await page.setViewportSize({ width: 1366, height: 768 });
      await openDashboard(page, velto, `?lang=${lang}&${form.query}`);
      await form.open?.(page);
      const current = await refuseWith(page, form.route, form.method);
      const notice = page.locator(form.notice);
      for (const refusal of refusals) {
        current.refusal = refusal;
        await form.act(page);
        const expected = form.said(lang, refusal.name);
        await until(`the words for ${refusal.name}`, async () => (await notice.textContent()) === expected);
        assert.equal(await notice.isVisible(), true, refusal.name);
      }
      for (const [width, height] of [[1366, 768], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: artifactPath(`refusal-${form.notice.slice(1)}-${lang}-${width}.png`) });
        assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
      }
    });
  }
}

// The sign-in's own words: a 429 of the throttle after failed tries carries
// its body; a 429 without it is this browser's tries filling their share of
// the hashing lane, where nothing failed.
const signIn = {
  en: {
    throttled: "Too many failed sign-ins. Try again in 3 seconds.",
    tooMany: "Too many tries at once from this browser. Try again in 3 seconds.",
    busy: "Velto is busy. Try again in 2 seconds.",
    413: "Too large for the server to take (413)",
    415: "The server takes this request only as JSON (415)",
    unreachable: "Velto server is unavailable. Check that Velto is still running.",
  },
  ja: {
    throttled: "ログインの失敗が続いたため、3秒後にもう一度お試しください。",
    tooMany: "このブラウザーからの試行が集中しています。3秒後にもう一度お試しください。",
    busy: "Veltoが混み合っています。2秒後にもう一度お試しください。",
    413: "大きすぎるためサーバーが受け付けませんでした (413)",
    415: "サーバーはこの要求をJSON形式でのみ受け付けます (415)",
    unreachable: "Veltoサーバーに接続できません。Veltoが起動しているか確認してください。",
  },
};

const signInRefusals = [
  { said: "throttled", answer: { status: 429, headers: { "Retry-After": "3" }, contentType: "text/plain; charset=utf-8", body: "too many failed sign-ins" } },
  { said: "tooMany", answer: { status: 429, headers: { "Retry-After": "3" }, body: "" } },
  { said: "busy", answer: { status: 503, headers: { "Retry-After": "2" }, body: "" } },
  { said: "413", answer: { status: 413, body: "" } },
  { said: "415", answer: { status: 415, body: "" } },
  { said: "unreachable", answer: null },
];

for (const lang of ["en", "ja"]) {
  browserTest(`the sign-in says why the server did not take it (${lang})`, browser, async ({ page }) => {
    await page.goto(`${velto.http}/?lang=${lang}`);
    const current = await refuseWith(page, "**/api/admin/login", "POST");
    const notice = page.locator("#admin-access-notice");
    for (const refusal of signInRefusals) {
      current.refusal = refusal;
      await page.fill("#admin-access-password", "a password of some length");
      await page.click("#admin-access-submit");
      const expected = signIn[lang][refusal.said];
      await until(`the words for ${refusal.said}`, async () => (await notice.textContent()) === expected);
    }
    for (const [width, height] of [[1366, 768], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: artifactPath(`refusal-sign-in-${lang}-${width}.png`) });
    }
  });
}
