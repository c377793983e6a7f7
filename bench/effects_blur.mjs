// Background blur benchmark: a phone page (Chromium's fake camera at
// 640x480) sends to an OBS page on loopback, first the plain camera, then
// with blur on. For each phase: the frame rate the phone sends (getStats,
// outbound video), the CPU of the phone's browser; with blur also the time
// of each composed frame in the page (the drawing, then a one-pixel read
// that makes the canvas finish it). This build has no segmentation model,
// so the segmenter is a stand-in that hands back a fixed 256x256 mask (the
// model's own size): the model's inference is not in the figures. Run it
// through bench/effects_blur.sh, which puts it into a network namespace that
// holds only `lo`.
//
//   node bench/effects_blur.mjs <path to velto> [seconds per phase]
/* global peers, stream, composeFrame:writable, filteredContext, imageSegmenter:writable */
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const { chromium } = require(path.join(here, "..", "web", "dev", "node_modules", "playwright-core"));

const veltoPath = process.argv[2];
const phaseSeconds = Number(process.argv[3] || 10);
const chromiumFlags = [
  "--headless=new",
  "--no-sandbox",
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--autoplay-policy=no-user-gesture-required",
];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startVelto() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velto-bench-"));
  const httpPort = await freePort();
  const httpsPort = await freePort();
  fs.mkdirSync(path.join(home, "bin"));
  // The program opens its dashboard in the default browser; keep it closed.
  fs.writeFileSync(path.join(home, "bin", "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const child = spawn(veltoPath, ["--no-tray", "--http-port", String(httpPort), "--https-port", String(httpsPort)], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_DATA_HOME: path.join(home, "data"),
      DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent",
      PATH: `${path.join(home, "bin")}:${process.env.PATH}`,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stderr.on("data", (chunk) => {
    output += chunk;
  });
  const key = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velto did not start:\n${output}`)), 15000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /OBS:\s+\S+\?key=([A-Za-z0-9_-]{43})/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once("exit", (code) => reject(new Error(`velto exited with ${code}:\n${output}`)));
  });
  const base = `http://127.0.0.1:${httpPort}`;
  const setup = await fetch(`${base}/api/admin/setup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: "bench-password" }),
  });
  const cookie = (setup.headers.get("set-cookie") || "").split(";")[0];
  return {
    base,
    key,
    async settings(device, body) {
      const response = await fetch(`${base}/api/device/${device}/settings`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Cookie: cookie },
        body: JSON.stringify(body),
      });
      if (response.status !== 204) throw new Error(`settings: ${response.status}`);
    },
    stop() {
      child.kill("SIGINT");
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function until(what, probe, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const value = await probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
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
    for (let current = pid; current > 1; current = parents.get(current) || 0) {
      if (current === rootPid) {
        total += value;
        break;
      }
    }
  }
  return total;
}

// Frames the phone's connection to OBS has encoded and sent, and the
// reported rate, from the phone's own statistics.
const outboundVideo = () =>
  peers
    .get("obs")
    .peer.getStats()
    .then((stats) => {
      let found = null;
      stats.forEach((report) => {
        if (report.type === "outbound-rtp" && report.kind === "video") {
          found = { framesSent: report.framesSent, framesPerSecond: report.framesPerSecond || 0, width: report.frameWidth, height: report.frameHeight };
        }
      });
      return found;
    });

async function phase(name, phone, server) {
  const pid = server.process().pid;
  const startTicks = processTreeTicks(pid);
  const start = await phone.evaluate(outboundVideo);
  const started = Date.now();
  const rates = [];
  for (let second = 0; second < phaseSeconds; second += 1) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    rates.push((await phone.evaluate(outboundVideo)).framesPerSecond);
  }
  const end = await phone.evaluate(outboundVideo);
  const seconds = (Date.now() - started) / 1000;
  const cpu = (processTreeTicks(pid) - startTicks) / 100 / seconds;
  const sentRate = (end.framesSent - start.framesSent) / seconds;
  const meanReported = rates.reduce((a, b) => a + b, 0) / rates.length;
  console.log(
    `${name}: ${sentRate.toFixed(1)} frames/s sent (getStats framesPerSecond mean ${meanReported.toFixed(1)}, ` +
      `${end.width}x${end.height}), phone browser CPU ${(cpu * 100).toFixed(0)}% of one core`,
  );
  return { cpu, sentRate };
}

// A stand-in segmenter: a fixed 256x256 category mask with a person-shaped
// box; timing hooks around each composed frame.
function installBenchHooks() {
  const size = 256;
  const mask = new Uint8Array(size * size);
  for (let row = 0; row < size; row += 1) {
    for (let column = 0; column < size; column += 1) {
      mask[row * size + column] = column > 80 && column < 176 && row > 96 ? 1 : 0;
    }
  }
  imageSegmenter = {
    segmentForVideo: () => ({ categoryMask: { width: size, height: size, getAsUint8Array: () => mask }, close() {} }),
  };
  window.frameTimes = [];
  const compose = composeFrame;
  composeFrame = () => {
    const begin = performance.now();
    compose();
    filteredContext.getImageData(0, 0, 1, 1);
    window.frameTimes.push(performance.now() - begin);
  };
  return typeof imageSegmenter.segmentForVideo === "function";
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  if (!veltoPath) throw new Error("usage: node bench/effects_blur.mjs <path to velto> [seconds per phase]");
  console.log(`load before: ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  const velto = await startVelto();
  const phoneServer = await chromium.launchServer({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  const phones = await chromium.connect(phoneServer.wsEndpoint());
  const receivers = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    const source = "bench-blur";
    await velto.settings(source, { resolution: "640x480", frame_rate: "30" });
    const obs = await (await receivers.newContext()).newPage();
    await obs.goto(`${velto.base}/obs/${source}/camera?key=${velto.key}`);
    const phone = await (await phones.newContext()).newPage();
    await phone.goto(`${velto.base}/${source}/camera`);
    await until("OBS playing", () => obs.evaluate(() => document.getElementById("remote").videoWidth > 0));
    const camera = await phone.evaluate(() => stream.getVideoTracks()[0].getSettings());
    console.log(`camera: ${camera.width}x${camera.height} at ${camera.frameRate} fps`);
    // Let the encoder reach its size and rate before measuring.
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const plain = await phase("plain camera", phone, phoneServer);

    await phone.evaluate(installBenchHooks);
    await velto.settings(source, { background_mode: "blur", background_blur: 12 });
    await until("blur on the phone", () => phone.evaluate(() => window.frameTimes.length > 30));
    await new Promise((resolve) => setTimeout(resolve, 5000));
    await phone.evaluate(() => {
      window.frameTimes = [];
    });
    const blur = await phase("blur 12 (stand-in segmenter)", phone, phoneServer);
    const times = await phone.evaluate(() => window.frameTimes);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    const composedRate = times.length / phaseSeconds;
    console.log(
      `composition alone (in the page, drawing and finishing the canvas): mean ${mean.toFixed(2)} ms, ` +
        `median ${percentile(times, 50).toFixed(2)} ms, p95 ${percentile(times, 95).toFixed(2)} ms per frame over ${times.length} frames ` +
        `(${composedRate.toFixed(1)} composed frames/s)`,
    );
    const extra = ((blur.cpu - plain.cpu) / composedRate) * 1000;
    console.log(`phone browser CPU added by blur (composition, canvas capture): ${extra.toFixed(2)} ms per composed frame`);
  } finally {
    await phones.close();
    await phoneServer.close();
    await receivers.close();
    velto.stop();
    console.log(`load after: ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
