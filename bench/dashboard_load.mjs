// Steady load of an open dashboard: with one phone source live (Chromium's
// fake camera in a browser of its own), how many requests a second the
// dashboard causes on the server in each of its views, counted from the
// server's request log, and the CPU of the dashboard's browser (its whole
// process tree: page, embedded viewers, video decoding). Run it through
// bench/dashboard_load.sh, which puts it into a network namespace that
// holds only `lo`.
//
//   node bench/dashboard_load.mjs <path to velto> [seconds per view]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const { chromium } = require(path.join(here, "..", "web", "dev", "node_modules", "playwright-core"));

const veltoPath = process.argv[2];
const windowSeconds = Number(process.argv[3] || 20);
const chromiumFlags = [
  "--headless=new",
  "--no-sandbox",
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--autoplay-policy=no-user-gesture-required",
];

async function until(what, probe, timeout = 60000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await probe()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function startVelto() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velto-bench-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent",
    PATH: `${path.join(home, "bin")}:${process.env.PATH}`,
    // Every finished request gets a log line with its address.
    VELTO_LOG: "info,http::request=debug",
  };
  // The program opens its dashboard in the default browser; keep it closed.
  fs.mkdirSync(path.join(home, "bin"));
  fs.writeFileSync(path.join(home, "bin", "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const child = spawn(veltoPath, ["--no-tray"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => {
    output += chunk;
  });
  child.stderr.on("data", (chunk) => {
    output += chunk;
  });
  await until("the start-up banner", () => /^ {2}OBS:/m.test(output), 15000);
  const base = "http://127.0.0.1:46392";
  const setup = await fetch(`${base}/api/admin/setup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: "bench-password" }),
  });
  const token = (setup.headers.get("set-cookie") || "").split(";")[0].split("=")[1];
  return {
    base,
    token,
    log: path.join(home, "data", "Velto", "logs", "velto.log"),
    stop() {
      child.kill("SIGINT");
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

function processTreeTicks(rootPid) {
  const parents = new Map();
  const ticks = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch {
      // The process ended while the list was read.
    }
  }
  let total = 0;
  for (const [pid, value] of ticks) {
    for (let p = pid; p > 1; p = parents.get(p) || 0) {
      if (p === rootPid) {
        total += value;
        break;
      }
    }
  }
  return total;
}

// Who asked, by the request's address.
function category(uri) {
  if (/^\/api\/receiver\/[^/]+-screen\/viewer-screen-dashboard-/.test(uri)) return "screen viewer frame";
  if (/^\/api\/receiver\/[^/]+\/viewer-dashboard-/.test(uri)) return "camera viewer frame";
  if (/^\/api\/(phone|receivers)\//.test(uri) || /^\/api\/pairing\/[^/]+\/(access|claim)/.test(uri)) return "phone";
  if (/^\/api\/receiver\/[^/]+\/obs\//.test(uri)) return "OBS";
  if (/^\/api\/device\/[^/]+\/settings/.test(uri)) return "phone (desired settings)";
  return "dashboard script";
}

function requestsSince(log, offset) {
  const text = fs.readFileSync(log, "utf8").slice(offset);
  const counts = new Map();
  for (const line of text.split("\n")) {
    if (!line.includes("finished processing request")) continue;
    const match = /uri="?([^"\s]+)/.exec(line);
    if (!match) continue;
    const uri = match[1];
    const key = category(uri);
    const route = uri.split("?")[0].replace(/viewer-(screen-)?dashboard-[0-9a-f-]+/, "viewer-$1dashboard-…");
    if (!counts.has(key)) counts.set(key, new Map());
    counts.get(key).set(route, (counts.get(key).get(route) || 0) + 1);
  }
  return counts;
}

async function measure(velto, server, label) {
  const offset = fs.statSync(velto.log).size;
  const ticksPerSecond = 100;
  const startTicks = processTreeTicks(server.process().pid);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, windowSeconds * 1000));
  const seconds = (Date.now() - started) / 1000;
  const cpu = ((processTreeTicks(server.process().pid) - startTicks) / ticksPerSecond / seconds) * 100;
  const counts = requestsSince(velto.log, offset);
  console.log(`\n${label}: dashboard browser CPU ${cpu.toFixed(1)} % of one core`);
  for (const [key, routes] of [...counts].sort()) {
    const total = [...routes.values()].reduce((a, b) => a + b, 0);
    console.log(`  ${key}: ${(total / seconds).toFixed(2)} req/s`);
    for (const [route, n] of [...routes].sort((a, b) => b[1] - a[1])) {
      console.log(`    ${(n / seconds).toFixed(2)}/s  ${route}`);
    }
  }
}

async function main() {
  const velto = await startVelto();
  const phoneServer = await chromium.launchServer({ executablePath: "/usr/bin/chromium", args: chromiumFlags, headless: true });
  const dashboardServer = await chromium.launchServer({ executablePath: "/usr/bin/chromium", args: chromiumFlags, headless: true });
  try {
    const phoneBrowser = await chromium.connect(phoneServer.wsEndpoint());
    const phone = await (await phoneBrowser.newContext()).newPage();
    await phone.goto(`${velto.base}/default/camera`);

    const browser = await chromium.connect(dashboardServer.wsEndpoint());
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addCookies([{ name: "velto_admin", value: velto.token, domain: "127.0.0.1", path: "/" }]);
    const page = await context.newPage();
    await page.goto(`${velto.base}/?view=viewer`);
    await until("the live camera viewer", async () => {
      const frame = await (await page.$("#dashboard-viewer")).contentFrame();
      return frame && frame.url().includes("/viewer/") &&
        (await frame.evaluate(() => document.getElementById("remote").videoWidth > 0).catch(() => false));
    });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    console.log(`one live source, ${windowSeconds} s per view; load: ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);

    await measure(velto, dashboardServer, "camera view (viewer live)");
    await page.click('[data-camera-view="qr"]');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await measure(velto, dashboardServer, "Links view");
    await page.click('[data-camera-view="screen-viewer"]');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await measure(velto, dashboardServer, "screen view (no screen source)");
    await page.click('[data-tab="settings"]');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await measure(velto, dashboardServer, "settings tab");
    await context.close();
    await browser.close();
    await phoneBrowser.close();
  } finally {
    await dashboardServer.close();
    await phoneServer.close();
    velto.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
