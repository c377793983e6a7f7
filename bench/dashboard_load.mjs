// Steady load of an open dashboard: with one phone source live (Chromium's
// fake camera in a browser of its own), how many requests a second the
// dashboard causes on the server in each of its views, counted from the
// server's request log, and the CPU of the dashboard's browser (its whole
// process tree: page, embedded viewers, video decoding). Run it through
// bench/dashboard_load.sh, which puts it into a network namespace that
// holds only `lo`.
//
//   node bench/dashboard_load.mjs <path to velto> [seconds per view]
import fs from "node:fs";

import {
  chromium,
  chromiumFlags,
  chromiumPath,
  processTreeTicks,
  startBenchVelto,
  ticksPerSecond,
  until as waitFor,
} from "./browser_bench.mjs";

const veltoPath = process.argv[2];
const windowSeconds = Number(process.argv[3] || 20);

const until = (what, probe) => waitFor(what, probe, { timeout: 60000, interval: 100 });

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
  // Every finished request gets a log line with its address.
  const velto = await startBenchVelto(veltoPath, { env: { VELTO_LOG: "info,http::request=debug" } });
  const phoneServer = await chromium.launchServer({ executablePath: chromiumPath, args: chromiumFlags, headless: true });
  const dashboardServer = await chromium.launchServer({ executablePath: chromiumPath, args: chromiumFlags, headless: true });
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
    await velto.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
