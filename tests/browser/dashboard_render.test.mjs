// The dashboard as the server renders it, in a real browser, signed out and
// signed in, in English and Japanese: the page's script runs without an
// error, the sign-in overlay covers the page only without a session, the
// texts are in the page's language. A screenshot of each stays in the build
// tree. What the script itself does is tested with the script.
import assert from "node:assert/strict";

import { addSession, setUpAdmin, until } from "./dashboard_support.mjs";
import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";

let session;
const { velto, browser } = veltoForFile({}, async () => {
  session = await setUpAdmin(velto);
});

const texts = {
  en: { tabs: ["Links", "Certificate", "Settings"], access: /administrator password/i },
  ja: { tabs: ["リンク", "証明書", "設定"], access: /管理パスワード/ },
};

for (const signedIn of [false, true]) {
  for (const lang of ["en", "ja"]) {
    const state = signedIn ? "signed-in" : "signed-out";
    browserTest(`dashboard ${state} in ${lang}`, browser, async ({ page, context, console }) => {
      if (signedIn) await addSession(context, session);
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.goto(`${velto.http}/?lang=${lang}`, { waitUntil: "load" });
      const overlay = page.locator("#admin-access-panel");
      if (signedIn) {
        // Once the script has shown the sources, the page must still be uncovered.
        await until("the sources", () => page.evaluate(() => document.querySelectorAll("#camera-tabs button").length > 0));
        assert.equal(await overlay.isVisible(), false);
        assert.equal(await page.locator("main.dashboard-page.admin-gated").count(), 0);
        // The phone's QR code is an image the browser can draw.
        await page.waitForFunction(() => {
          const img = document.getElementById("phone-qr");
          return img && img.complete && img.naturalWidth > 0;
        }, null, { timeout: 5000 });
      } else {
        await overlay.waitFor({ state: "visible", timeout: 5000 });
        assert.match(await page.locator("#admin-access-heading").textContent(), texts[lang].access);
        assert.equal(await page.locator("#admin-access-form").isVisible(), true);
      }
      // The settings stay out of reach without a session, whatever the tabs show.
      const gated = await page.locator("#protected-settings").evaluate((e) => getComputedStyle(e).display === "none");
      assert.equal(gated, !signedIn);
      const tabs = await page.locator(".header-actions [data-tab]").allTextContents();
      assert.deepEqual(tabs.map((t) => t.trim()), texts[lang].tabs);
      assert.equal(await page.locator(".lang-switch a.active").first().textContent(), lang === "ja" ? "JP" : "EN");

      await page.screenshot({ path: artifactPath(`dashboard-${state}-${lang}.png`), fullPage: true });
      assert.deepEqual(console.filter((m) => m.startsWith("[pageerror]")), []);
    });
  }
}
