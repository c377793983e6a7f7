// Start-to-first-frame benchmark of the phone camera road on loopback: the
// time from opening the phone's camera page (camera permission granted by
// the browser's fake UI) to the OBS page's first decoded frame, over RUNS
// fresh phones; then the CPU of the phone's browser while it streams to 1
// and to 4 receivers. Run it through bench/camera_to_obs.sh, which puts it
// into a network namespace that holds only `lo`.
//
//   node bench/camera_to_obs.mjs <path to velto> [runs]
/* global peers, peer */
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
const runs = Number(process.argv[3] || 10);
const runTimeoutMs = 30000;
const cpuWindowMs = 5000;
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
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent",
    PATH: `${path.join(home, "bin")}:${process.env.PATH}`,
  };
  // The program opens its dashboard in the default browser; keep it closed.
  fs.mkdirSync(path.join(home, "bin"));
  fs.writeFileSync(path.join(home, "bin", "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const child = spawn(veltoPath, ["--no-tray", "--http-port", String(httpPort), "--https-port", String(httpsPort)], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => {
    output += chunk;
  });
  child.stderr.on("data", (chunk) => {
    output += chunk;
  });
  const key = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velto did not start:\n${output}`)), 15000);
    const check = () => {
      const match = /OBS:\s+\S+\?key=([A-Za-z0-9_-]{43})/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on("data", check);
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
    cookie,
    stop() {
      child.kill("SIGINT");
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function until(what, probe, timeout = runTimeoutMs) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const value = await probe();
    if (value) {
      return value;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The first frame is taken in the OBS page itself, at the animation frame
// that first sees a decoded picture; the moment its connection came up on
// the way.
const firstFrameProbe = () => {
  const watch = () => {
    if (!window.connectedAt && typeof peer !== "undefined" && peer && peer.connectionState === "connected") {
      window.connectedAt = Date.now();
    }
    const video = document.getElementById("remote");
    if (video && video.videoWidth > 0) {
      window.firstFrameAt = Date.now();
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
};

// Marks on the phone: camera granted, offer stored, answer applied.
const phoneProbe = () => {
  window.marks = {};
  const mark = (name) => {
    window.marks[name] = window.marks[name] || Date.now();
  };
  const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    const result = await getUserMedia(constraints);
    if (constraints && constraints.video) mark("camera");
    return result;
  };
  const nativeFetch = window.fetch.bind(window);
  window.fetch = async (url, options) => {
    const response = await nativeFetch(url, options);
    if (String(url).includes("/offer/") && response.ok) mark("offer");
    return response;
  };
  const setRemoteDescription = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = async function (...args) {
    const result = await setRemoteDescription.apply(this, args);
    mark("answer");
    return result;
  };
};

function processTreeTicks(rootPid) {
  const parents = new Map();
  const ticks = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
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

async function cpuPercent(server) {
  const pid = server.process().pid;
  const ticksPerSecond = 100;
  const before = processTreeTicks(pid);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, cpuWindowMs));
  const seconds = (Date.now() - started) / 1000;
  return ((processTreeTicks(pid) - before) / ticksPerSecond / seconds) * 100;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function main() {
  if (!veltoPath) {
    throw new Error("usage: node bench/camera_to_obs.mjs <path to velto> [runs]");
  }
  const velto = await startVelto();
  // The phones' browser runs apart from the receivers', so that its process
  // tree is the phone side alone.
  const phoneServer = await chromium.launchServer({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  const phones = await chromium.connect(phoneServer.wsEndpoint());
  const receivers = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  const times = [];
  const stepNames = ["camera", "offer", "answer", "connected", "frame"];
  const stepTimes = {};
  let phone = null;
  try {
    for (let run = 1; run <= runs; run += 1) {
      const source = `bench-${run}`;
      const obsContext = await receivers.newContext();
      await obsContext.addInitScript(firstFrameProbe);
      const obs = await obsContext.newPage();
      await obs.goto(`${velto.base}/obs/${source}/camera?key=${velto.key}`);
      if (phone) {
        await phone.context().close();
      }
      phone = await (await phones.newContext()).newPage();
      await phone.context().addInitScript(phoneProbe);
      const started = Date.now();
      await phone.goto(`${velto.base}/${source}/camera`);
      const firstFrameAt = await until("the first frame", () => obs.evaluate(() => window.firstFrameAt));
      const marks = await phone.evaluate(() => window.marks);
      marks.connected = await obs.evaluate(() => window.connectedAt);
      marks.frame = firstFrameAt;
      const steps = {};
      for (const name of stepNames) {
        steps[name] = marks[name] ? marks[name] - started : NaN;
        (stepTimes[name] = stepTimes[name] || []).push(steps[name]);
      }
      times.push(firstFrameAt - started);
      console.log(`run ${run}: ${firstFrameAt - started} ms (${stepNames.map((name) => `${name} ${steps[name]}`).join(", ")})`);
      if (run < runs) {
        await obsContext.close();
      }
    }
    console.log(`start to first frame over ${runs} runs: median ${median(times)} ms, min ${Math.min(...times)} ms, max ${Math.max(...times)} ms`);
    console.log(`median ms after opening the phone page: ${stepNames.map((name) => `${name} ${median(stepTimes[name])}`).join(", ")}`);

    console.log(`phone browser CPU, 1 receiver: ${(await cpuPercent(phoneServer)).toFixed(0)}% of one core`);
    const source = `bench-${runs}`;
    for (let viewer = 1; viewer <= 3; viewer += 1) {
      const page = await (await receivers.newContext()).newPage();
      await page.goto(`${velto.base}/viewer/${source}/camera?receiver=viewer-bench-${viewer}&key=${velto.key}`);
    }
    await until("four answered receivers", async () => {
      const list = await (await fetch(`${velto.base}/api/receivers/${source}`)).json();
      const answered = list.filter((receiver) => receiver.has_answer).length;
      const connected = await phone.evaluate(
        () => Array.from(peers.values()).filter((entry) => entry.peer.connectionState === "connected").length,
      );
      return answered === 4 && connected === 4;
    });
    console.log(`phone browser CPU, 4 receivers: ${(await cpuPercent(phoneServer)).toFixed(0)}% of one core`);
  } finally {
    await phones.close();
    await phoneServer.close();
    await receivers.close();
    velto.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
