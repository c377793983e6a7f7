// Every page in both languages, in the states where its script writes
// texts of its own (a refused receiver, a camera without HTTPS, the
// dashboard's views): what is on screen, and what buttons say to a screen
// reader, is in the page's language. Names, addresses and the few texts
// that are the same in both languages are listed below; anything else in
// the other language is a fault.
import assert from "node:assert/strict";

import { addSession, openDashboard, receiverKeyOf, setUpAdmin, until } from "./dashboard_support.mjs";
import { browserTest, newContext, veltoForFile } from "./harness.mjs";

let token;
const { velto, browser } = veltoForFile({}, async () => {
  token = await setUpAdmin(velto);
});

// The same in both languages: product and protocol names, the host option
// labels, the chroma presets, the screen page's own words, the receiver's
// footer links and the templates' fixed accessibility names.
const sameInBoth = [
  "Language", "Certificate host", "Screen Viewer", "Camera connection QR",
  "Velto screen sharing", "Third-party licenses", "Details", "Enterprise DNS / FQDN", "PC name .local",
  "Green", "Blue", "Magenta", "Custom", "Ready", "Sharing", "Stopped", "Velto Viewer", "Viewer", "PC Web UI",
  "Velto", "OBS", "URL", "Web", "HTTPS", "HTTP", "FPS", "fps", "Mbps", "mDNS", "IPv4", "Offer", "Profile", "iPhone", "Android",
  "Safari", "Chrome", "Edge", "Firefox", "Pixel", "Galaxy", "English", "default", "defaultProfile", "OFF", "ON",
];
// Japanese the Parts fix for both languages, and the language's own name.
const japaneseInBoth = ["音量: ON", "音量: OFF", "PC音声: ON", "PC音声: OFF", "PC音声: 利用不可", "日本語"];

function englishLeft(text) {
  let rest = text.replace(/\b[a-z]+:\/\/\S+/gi, " ");
  for (const phrase of [...sameInBoth].sort((a, b) => b.length - a.length)) rest = rest.split(phrase).join(" ");
  rest = rest.replace(/\S*[/_.\d@]\S*/g, " ");
  return rest.match(/[A-Za-z]{3,}(?:[ \t]+[A-Za-z]{2,})*/g) || [];
}

function japaneseLeft(text) {
  let rest = text;
  for (const phrase of japaneseInBoth) rest = rest.split(phrase).join(" ");
  return rest.match(/[\u3040-\u30ff\u4e00-\u9fff][^\n]*/g) || [];
}

// What the page shows and what its controls say.
function pageTexts(page) {
  return page.evaluate(() => {
    const spoken = Array.from(document.querySelectorAll("[aria-label], [title], [placeholder]")).flatMap((element) =>
      ["aria-label", "title", "placeholder"].map((name) => element.getAttribute(name) || ""),
    );
    return [document.body.innerText, ...spoken].join("\n");
  });
}

const source = (lang) => `w1-${lang}`;
const pages = [
  { name: "connect page", open: async (page, lang) => page.goto(`${velto.http}/${source(lang)}?lang=${lang}`) },
  {
    name: "camera page with its controls",
    open: async (page, lang) => {
      await page.goto(`${velto.https}/${source(lang)}/camera?lang=${lang}`);
      await until("the camera", () => page.evaluate(() => document.getElementById("preview").videoWidth > 0));
      await page.click("#show-controls");
    },
  },
  {
    name: "camera page over plain HTTP",
    open: async (page, lang) => {
      await page.goto(`${velto.lanHttp}/${source(lang)}/camera?lang=${lang}`);
      await until("the refusal", async () => (await page.textContent("#status")).includes(":"));
    },
  },
  {
    name: "connect page waiting on a busy Velto",
    open: async (page, lang) => {
      await page.route("**/api/pairing/*/claim", (route) => route.fulfill({ status: 429, headers: { "Retry-After": "30" }, body: "" }));
      await page.goto(`${velto.http}/${source(lang)}?lang=${lang}`);
      await page.click("#connect-camera");
      await page.locator("#connect-waiting").waitFor({ state: "visible" });
    },
  },
  {
    name: "connect page after a claim Velto could not store",
    open: async (page, lang) => {
      await page.route("**/api/pairing/*/claim", (route) => route.fulfill({ status: 409, body: "" }));
      await page.goto(`${velto.http}/${source(lang)}?lang=${lang}`);
      await page.click("#connect-camera");
      await page.locator("#connect-blocked").waitFor({ state: "visible" });
    },
  },
  {
    name: "camera page waiting on a busy Velto",
    open: async (page, lang) => {
      await page.route("**/api/pairing/*/claim", (route) => route.fulfill({ status: 503, headers: { "Retry-After": "30" }, body: "" }));
      await page.goto(`${velto.https}/busy-${lang}/camera?lang=${lang}`);
      await until("the wait", async () => /\d/.test(await page.textContent("#status")));
    },
  },
  {
    name: "camera page whose camera report is refused as owner",
    open: async (page, lang) => {
      await page.route("**/api/phone/*/metadata", (route) => route.fulfill({ status: 401, body: "" }));
      await page.goto(`${velto.https}/lost-${lang}/camera?lang=${lang}`);
      await until("the lost pairing", async () => (await page.textContent("#status")).length > 40);
    },
  },
  {
    name: "viewer without WebRTC",
    open: async (page, lang, context) => {
      await context.addInitScript(() => {
        delete window.RTCPeerConnection;
      });
      await page.goto(`${velto.http}/viewer/${source(lang)}/camera?lang=${lang}&key=${receiverKeyOf(velto)}`);
    },
  },
  { name: "screen page", open: async (page, lang) => page.goto(`${velto.https}/${source(lang)}/screen?lang=${lang}`) },
  {
    name: "viewer with its key",
    open: async (page, lang) => page.goto(`${velto.http}/viewer/${source(lang)}/camera?lang=${lang}&key=${receiverKeyOf(velto)}`),
  },
  {
    name: "viewer without a key",
    open: async (page, lang) => {
      await page.goto(`${velto.http}/viewer/${source(lang)}/camera?lang=${lang}`);
      await until("the refusal", async () => (await page.textContent("#footer-notification")).includes(":"));
    },
  },
  {
    name: "OBS screen page without a key",
    open: async (page, lang) => {
      await page.goto(`${velto.http}/obs/${source(lang)}/screen?lang=${lang}`);
      await until("the refusal", async () => (await page.textContent("#status")).includes(":"));
    },
  },
  { name: "dashboard signed out", open: async (page, lang) => page.goto(`${velto.http}/?lang=${lang}`) },
  ...["view=qr", "view=viewer", "view=screen-viewer", "tab=certificate", "tab=settings"].map((query) => ({
    name: `dashboard ${query}`,
    open: async (page, lang, context) => {
      await addSession(context, token);
      await openDashboard(page, velto, `?lang=${lang}&${query}`);
    },
  })),
];

for (const { name, open } of pages) {
  browserTest(`${name}: every text in the page's language`, browser, async () => {
    for (const lang of ["en", "ja"]) {
      const own = await newContext(browser());
      const tab = await own.newPage();
      await open(tab, lang, own);
      // A second for the script's first texts (status lines, button labels).
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const texts = await pageTexts(tab);
      const foreign = lang === "ja" ? englishLeft(texts) : japaneseLeft(texts);
      assert.deepEqual(foreign, [], `${lang}: ${texts}`);
      await own.close();
    }
  });
}
