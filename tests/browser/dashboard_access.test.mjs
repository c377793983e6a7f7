// The dashboard's door and frame: first setup from this PC only, sign-in,
// password change, tabs and views kept in the address bar, the language
// links, and the sign-in coming back by itself after Velto restarted.
// Top-level names of the dashboard script read by page.evaluate callbacks:
/* global dashboardLang, hostOptions */
import assert from "node:assert/strict";

import { browserTest, newContext, startVelto, veltoForFile } from "./harness.mjs";
import { adminPassword, readSettings, signIn, until } from "./dashboard_support.mjs";

let password = adminPassword;
const { velto, browser } = veltoForFile({ settings: { language: "en" } });

async function overlay(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById("admin-access-panel").hidden,
    heading: document.getElementById("admin-access-heading").textContent,
    summary: document.getElementById("admin-access-summary").textContent,
    notice: document.getElementById("admin-access-notice").textContent,
    disabled: document.getElementById("admin-access-password").disabled,
    submitDisabled: document.getElementById("admin-access-submit").disabled,
    autocomplete: document.getElementById("admin-access-password").autocomplete,
    gated: document.querySelector("main").classList.contains("admin-gated"),
    options: typeof hostOptions === "undefined" ? null : hostOptions.length,
  }));
}

async function signInThroughOverlay(page, text) {
  await page.fill("#admin-access-password", text);
  await page.click("#admin-access-submit");
}

async function waitForDashboard(page) {
  await until("the signed-in dashboard", () =>
    page.evaluate(
      () =>
        typeof hostOptions !== "undefined" &&
        hostOptions.length > 0 &&
        !document.querySelector("main").classList.contains("admin-gated"),
    ),
  );
  await until("the sources", () => page.evaluate(() => document.querySelectorAll("#camera-tabs button").length > 0));
}

browserTest("first setup is offered to this PC only and signs the administrator in", browser, async ({ page, context }) => {
  // From an address the server does not count as this PC.
  const remote = await context.newPage();
  await remote.goto(`${velto.lanHttp}/`);
  assert.deepEqual(await overlay(remote), {
    shown: true,
    heading: "Set administrator password",
    summary: "Initial setup is available only from the local PC.",
    notice: "",
    disabled: true,
    submitDisabled: true,
    autocomplete: "new-password",
    gated: true,
    options: 0,
  });
  // Nothing behind the overlay asked the server for anything.
  const requests = [];
  page.on("request", (request) => requests.push(new URL(request.url()).pathname));

  await page.goto(`${velto.http}/`);
  const local = await overlay(page);
  assert.equal(local.heading, "Set administrator password");
  assert.equal(local.summary, "Set the administrator password on this local PC.");
  assert.equal(local.disabled, false);
  assert.deepEqual(requests.filter((route) => route.startsWith("/api/") || route === "/qr"), []);

  await signInThroughOverlay(page, password);
  await waitForDashboard(page);
  assert.equal((await overlay(page)).shown, false);
  assert.match(readSettings(velto).admin_password.digest, /^\$argon2id\$/);
});

browserTest("sign-in refuses a wrong password and opens with the right one", browser, async ({ page }) => {
  await page.goto(`${velto.http}/`);
  const login = await overlay(page);
  assert.equal(login.heading, "Administrator password");
  assert.equal(login.summary, "Enter the administrator password to open the dashboard.");
  assert.equal(login.autocomplete, "current-password");

  await signInThroughOverlay(page, "not the password");
  await until("the failure text", async () => (await overlay(page)).notice === "Authentication or initial setup failed.");
  assert.equal(await page.inputValue("#admin-access-password"), "not the password");
  assert.equal((await overlay(page)).gated, true);

  await signInThroughOverlay(page, password);
  await waitForDashboard(page);
});

browserTest("the administrator password changes from the settings tab and ends every other session", browser, async ({ page, context }) => {
  await context.addCookies([{ name: "velto_admin", value: await signIn(velto, password), domain: "127.0.0.1", path: "/" }]);
  await page.goto(`${velto.http}/?tab=settings`);
  await waitForDashboard(page);
  // Another browser's dashboard, signed in with a session of its own.
  const elsewhere = await newContext(browser());
  await elsewhere.addCookies([{ name: "velto_admin", value: await signIn(velto, password), domain: "127.0.0.1", path: "/" }]);
  const other = await elsewhere.newPage();
  await other.goto(`${velto.http}/`);
  await waitForDashboard(other);
  const notice = () => page.textContent("#admin-password-notice");

  // Too short: the button submits no form, so the server decides.
  await page.fill("#admin-password", "short");
  await page.click("#change-admin-password");
  await until("the refusal", async () => (await notice()) === "Could not change the administrator password.");
  assert.equal(await page.inputValue("#admin-password"), "short");

  const next = "a new and longer password";
  await page.fill("#admin-password", next);
  await page.click("#change-admin-password");
  await until("the change", async () => (await notice()) === "Administrator password changed.");
  assert.equal(await page.inputValue("#admin-password"), "");
  const old = await fetch(`${velto.http}/api/admin/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password }),
  });
  assert.equal(old.status, 401);
  password = next;
  await signIn(velto, password);
  // The session that changed it stays valid; the other dashboard falls back to the sign-in.
  assert.equal((await page.request.get(`${velto.http}/api/settings`)).status(), 200);
  await until("the other dashboard's sign-in", async () => (await overlay(other)).options === 0);
  const login = await overlay(other);
  assert.equal(login.heading, "Administrator password");
  assert.equal(login.gated, true);
  assert.equal((await other.request.get(`${velto.http}/api/settings`)).status(), 401);
  assert.equal((await overlay(page)).gated, false);
  await elsewhere.close();
});

browserTest("tabs and views follow the address bar and keep other keys", browser, async ({ page, context }) => {
  await context.addCookies([{ name: "velto_admin", value: await signIn(velto, password), domain: "127.0.0.1", path: "/" }]);
  await page.goto(`${velto.http}/?tab=settings&view=viewer&lang=en&extra=1`);
  await waitForDashboard(page);
  const shown = () =>
    page.evaluate(() => ({
      tabs: Array.from(document.querySelectorAll("[data-tab-panel]"))
        .filter((panel) => !panel.hidden)
        .map((panel) => panel.dataset.tabPanel),
      views: Array.from(document.querySelectorAll("[data-camera-view-panel]"))
        .filter((panel) => !panel.hidden)
        .map((panel) => panel.dataset.cameraViewPanel),
      activeButtons: Array.from(document.querySelectorAll("[data-tab].active")).map((button) => button.dataset.tab),
      footerHidden: document.getElementById("footer-notification").hidden,
      viewMode: document.querySelector("main").classList.contains("view-mode-viewer"),
      query: window.location.search,
    }));
  assert.deepEqual(await shown(), {
    tabs: ["settings"],
    views: ["viewer"],
    activeButtons: ["settings"],
    footerHidden: true,
    viewMode: true,
    query: "?tab=settings&view=viewer&lang=en&extra=1&profile=default&camera=default",
  });

  await page.click('[data-tab="camera"]');
  const camera = await shown();
  assert.deepEqual([camera.tabs, camera.views, camera.footerHidden], [["camera"], ["viewer"], false]);
  assert.equal(camera.query, "?tab=camera&view=viewer&lang=en&extra=1&profile=default&camera=default");
  await page.click('[data-camera-view="qr"]');
  assert.match((await shown()).query, /view=qr/);

  // Values the page does not know give the camera tab and the Links view.
  await page.goto(`${velto.http}/?tab=bogus&view=bogus`);
  await waitForDashboard(page);
  const fallback = await shown();
  assert.deepEqual([fallback.tabs, fallback.views], [["camera"], ["qr"]]);
  assert.equal(fallback.query, "?tab=camera&view=qr&lang=en&profile=default&camera=default");
});

browserTest("the language links keep the tab and switch the page's language", browser, async ({ page, context }) => {
  await context.addCookies([{ name: "velto_admin", value: await signIn(velto, password), domain: "127.0.0.1", path: "/" }]);
  await page.goto(`${velto.http}/?tab=certificate`);
  await waitForDashboard(page);
  const links = await page.$$eval("header .lang-switch a", (all) => all.map((a) => [a.textContent, a.getAttribute("href")]));
  assert.deepEqual(links, [
    ["JP", "/?tab=certificate&lang=ja&view=qr&profile=default&camera=default"],
    ["EN", "/?tab=certificate&lang=en&view=qr&profile=default&camera=default"],
  ]);
  await page.click('header .lang-switch a:text("JP")');
  await until("the Japanese page", () => page.evaluate(() => typeof dashboardLang !== "undefined" && dashboardLang === "ja"));
  await waitForDashboard(page);
  assert.equal(await page.textContent('[data-tab="certificate"]'), "証明書");
  assert.equal(await page.evaluate(() => document.querySelector('[data-tab-panel="certificate"]').hidden), false);
  assert.match(await page.getAttribute("#phone-url", "href"), /\?lang=ja$/);
});

browserTest("after a restart the open page brings back the sign-in by itself", browser, async ({ page, context }) => {
  await context.addCookies([{ name: "velto_admin", value: await signIn(velto, password), domain: "127.0.0.1", path: "/" }]);
  await page.goto(`${velto.http}/`);
  await waitForDashboard(page);
  // Sessions live in memory only: the restarted program knows none.
  await velto.stop({ keepHome: true });
  // The file's after hook stops whichever program runs by then.
  Object.assign(velto, await startVelto({ home: velto.home }));
  await until("the sign-in overlay", async () => (await overlay(page)).options === 0);
  const login = await overlay(page);
  assert.equal(login.heading, "Administrator password");
  assert.equal(login.gated, true);
});

// After failed tries the sign-in throttle answers even the right password
// with 429 for a while, and a full hashing lane answers 503: the overlay says
// how long to wait, not that the password is wrong. Last in the file: it
// leaves the throttle waiting until its final sign-in.
browserTest("a throttled or busy sign-in says how long to wait, in both languages", browser, async ({ page }) => {
  const login = (text) =>
    fetch(`${velto.http}/api/admin/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password: text }),
    });
  // Each failure past the free ones doubles the wait, for the PC up to 4 s:
  // wrong passwords until a failure has just started the longest one.
  let wait = 0;
  const throttle = async () => {
    for (;;) {
      const answer = await login("not the password");
      if (answer.status === 401) continue;
      assert.equal(answer.status, 429);
      wait = Number(answer.headers.get("retry-after"));
      if (wait >= 4) return;
      await new Promise((resolve) => setTimeout(resolve, wait * 1000 + 100));
    }
  };
  const throttled = {
    en: /^Too many failed sign-ins\. Try again in (\d+) seconds?\.$/,
    ja: /^ログインの失敗が続いたため、(\d+)秒後にもう一度お試しください。$/,
  };
  for (const lang of ["en", "ja"]) {
    await page.goto(`${velto.http}/?lang=${lang}`);
    // The page's own sign-in goes out the moment a failure has started the
    // wait: however slow the page was to load, it is sent within the wait.
    await page.route("**/api/admin/login", async (route) => {
      await throttle();
      await route.continue();
    });
    await signInThroughOverlay(page, password);
    await until("the wait", async () => throttled[lang].test((await overlay(page)).notice));
    await page.unroute("**/api/admin/login");
    const seconds = Number(throttled[lang].exec((await overlay(page)).notice)[1]);
    assert.ok(seconds >= 1 && seconds <= 4, String(seconds));
    assert.equal((await overlay(page)).gated, true);
  }

  const busy = { en: "Velto is busy. Try again in 2 seconds.", ja: "Veltoが混み合っています。2秒後にもう一度お試しください。" };
  await page.route("**/api/admin/login", (route) => route.fulfill({ status: 503, headers: { "Retry-After": "2" }, body: "" }));
  for (const lang of ["en", "ja"]) {
    await page.goto(`${velto.http}/?lang=${lang}`);
    await signInThroughOverlay(page, password);
    await until("the busy text", async () => (await overlay(page)).notice === busy[lang]);
  }
  await page.unroute("**/api/admin/login");

  // Once the wait is over the right password opens the dashboard.
  await new Promise((resolve) => setTimeout(resolve, wait * 1000 + 200));
  await page.goto(`${velto.http}/?lang=en`);
  await signInThroughOverlay(page, password);
  await waitForDashboard(page);
});
