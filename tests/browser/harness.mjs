// The browser test bench: the real velto binary with temporary folders and
// Debian's Chromium driven by playwright-core, all inside the network
// namespace that run_in_namespace.py made (only loopback).
//
//   import { startVelto, launchBrowser, browserTest } from "./harness.mjs";
//   const velto = await startVelto({ settings: { language: "ja" } });
//   const browser = await launchBrowser();
//   browserTest("connect page claims", browser, async ({ page }) => {
//     await page.goto(`${velto.http}/phone1`);
//   });
//   after(async () => { await browser.close(); await velto.stop(); });
//
// A failing browserTest saves a screenshot and the page's console under
// $VELTO_ARTIFACTS (in the build tree); artifactPath(name) names a file there.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

const require = createRequire(new URL("../../web/dev/package.json", import.meta.url));
const { chromium } = require("playwright-core");

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// Chromium keeps only the last --disable-features, and Playwright passes one
// of its own first: ours repeats Playwright's list (playwright-core 1.61.1;
// look again when the lockfile moves it).
const playwrightDisabledFeatures = [
  "AvoidUnnecessaryBeforeUnloadCheckSync", "BoundaryEventDispatchTracksNodeRemoval", "DestroyProfileOnBrowserClose",
  "DialMediaRouteProvider", "GlobalMediaControls", "HttpsUpgrades", "LensOverlay", "MediaRouter", "PaintHolding",
  "ThirdPartyStoragePartitioning", "Translate", "AutoDeElevate", "RenderDocument", "OptimizationHints",
  "msForceBrowserSignIn", "msEdgeUpdateLaunchServicesPreferredVersion",
];
const disabledFeatures = [
  // Candidates carry the loopback address, not an mDNS name nobody resolves here.
  "WebRtcHideLocalIpsWithMdns",
  // Every window renders its omnibox popups in a process of their own, even
  // headless: they took half the processor time of a test that opens many pages.
  "WebUIOmniboxPopup", "WebUIOmniboxAimPopup",
  ...playwrightDisabledFeatures,
];

export const chromiumFlags = [
  "--headless=new",
  "--no-sandbox",
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  `--disable-features=${disabledFeatures.join(",")}`,
  "--autoplay-policy=no-user-gesture-required",
];

function artifactsDir() {
  const dir = process.env.VELTO_ARTIFACTS || path.join(os.tmpdir(), "velto-browser-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Where a test keeps a file of its own (a screenshot) in the build tree.
export function artifactPath(fileName) {
  return path.join(artifactsDir(), fileName);
}

// Starts velto headless with fresh XDG folders; `settings` becomes its
// settings.json. Resolves once the banner is printed. `home` reuses the
// folders of an earlier run that was stopped with { keepHome: true }, as a
// restart of the program would.
export async function startVelto({ settings, args = [], env = {}, home: reuse } = {}) {
  const binary = process.env.VELTO_BINARY;
  if (!binary) throw new Error("VELTO_BINARY is not set (run through run_in_namespace.py)");
  const home = reuse || fs.mkdtempSync(path.join(os.tmpdir(), "velto-browser-"));
  const config = path.join(home, "config");
  const data = path.join(home, "data");
  if (settings) {
    fs.mkdirSync(path.join(config, "Velto"), { recursive: true });
    fs.writeFileSync(path.join(config, "Velto", "settings.json"), JSON.stringify(settings));
  }
  const child = spawn(binary, ["--no-tray", ...args], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: config,
      XDG_DATA_HOME: data,
      DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stderr.on("data", (chunk) => { output += chunk; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velto printed no banner:\n${output}`)), 30000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      if (/^ {2}OBS:/m.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`velto exited with ${code}:\n${output}`));
    });
  });
  child.removeAllListeners("exit");
  const lan = process.env.VELTO_LAN_ADDRESS || "127.0.0.1";
  return {
    http: "http://127.0.0.1:46392",
    https: "https://127.0.0.1:46393",
    // The same server seen from an address the browser treats as insecure.
    lanHttp: `http://${lan}:46392`,
    home,
    configDir: path.join(config, "Velto"),
    dataDir: path.join(data, "Velto"),
    pid: child.pid,
    output: () => output,
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, "exit");
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!keepHome) fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// `args` are added to the usual flags (for example a file for the fake camera);
// `env` to the environment (HOME, for a certificate store of its own).
export async function launchBrowser({ args = [], env } = {}) {
  return chromium.launch({
    executablePath: chromiumPath,
    args: [...chromiumFlags, ...args],
    headless: true,
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
}

// One velto and one browser for all tests of a file, started in a before
// hook and stopped in an after hook:
//   const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async (velto) => {
//     token = await setUpAdmin(velto);
//   });
//   browserTest("…", browser, async ({ page }) => page.goto(velto.http));
// `velto` is filled in by the time the tests run; `browser` is a function
// that gives the browser (browserTest takes it as it is). `browserArgs` go
// to launchBrowser, the rest to startVelto. `setup` runs in the same hook
// once both are up: the file's own top-level before hooks need not wait for
// this one.
export function veltoForFile({ browserArgs = [], ...options } = {}, setup = async () => {}) {
  const velto = {};
  let browser = null;
  before(async () => {
    Object.assign(velto, await startVelto(options));
    browser = await launchBrowser({ args: browserArgs });
    await setup(velto, browser);
  });
  after(async () => {
    await browser?.close();
    await velto.stop?.();
  });
  return { velto, browser: () => browser };
}

function safeName(text) {
  return text.replace(/[^A-Za-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 80);
}

// A browser context as the tests use them: the test certificate accepted,
// and 60 s for an action or an awaited event (Playwright's 30 s is too short
// on a heavily loaded machine).
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, ...options });
  context.setDefaultTimeout(60000);
  return context;
}

// One test with a fresh browser context and page. `fn` gets
// { page, context, console } where console lists the page's messages.
export function browserTest(name, browser, fn, { contextOptions = {} } = {}) {
  return test(name, async (t) => {
    const b = typeof browser === "function" ? browser() : browser;
    const context = await newContext(b, contextOptions);
    const page = await context.newPage();
    const messages = [];
    const record = (p) => {
      p.on("console", (m) => messages.push(`[${m.type()}] ${m.text()}`));
      p.on("pageerror", (e) => messages.push(`[pageerror] ${e.message}`));
    };
    record(page);
    context.on("page", record);
    try {
      await fn({ page, context, console: messages, t });
    } catch (error) {
      const base = path.join(artifactsDir(), safeName(name));
      await page.screenshot({ path: `${base}.png`, fullPage: true }).catch(() => {});
      fs.writeFileSync(`${base}.console.txt`, `${messages.join("\n")}\n`);
      throw error;
    } finally {
      await context.close();
    }
  });
}
