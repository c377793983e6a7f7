// Start-to-first-frame benchmark of the phone camera road on loopback: the
// time from opening the phone's camera page (camera permission granted by
// the browser's fake UI) to the OBS page's first decoded frame, over RUNS
// fresh phones; then the CPU of the phone's browser while it streams to 1
// and to 4 receivers. Run it through bench/camera_to_obs.sh, which puts it
// into a network namespace that holds only `lo`.
//
//   node bench/camera_to_obs.mjs <path to velto> [runs]
/* global peers, peer */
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
const runs = Number(process.argv[3] || 10);
const runTimeoutMs = 30000;
const cpuWindowMs = 5000;

const until = (what, probe) => waitFor(what, probe, { timeout: runTimeoutMs, interval: 20 });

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

async function cpuPercent(server) {
  const pid = server.process().pid;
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
  const velto = await startBenchVelto(veltoPath);
  // The phones' browser runs apart from the receivers', so that its process
  // tree is the phone side alone.
  const phoneServer = await chromium.launchServer({ executablePath: chromiumPath, args: chromiumFlags });
  const phones = await chromium.connect(phoneServer.wsEndpoint());
  const receivers = await chromium.launch({ executablePath: chromiumPath, args: chromiumFlags });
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
    await velto.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
