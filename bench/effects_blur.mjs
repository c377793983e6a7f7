// Background blur benchmark: a phone page (Chromium's fake camera at
// 640x480) sends to an OBS page on loopback, first the plain camera, then
// with blur on. For each phase: the frame rate the phone sends (getStats,
// outbound video) and the CPU of the phone's browser; with blur also the
// script time of each composition and the browser's CPU that blur adds per
// composed frame (drawing, rasterising and capturing the canvas). Twice:
// with Chromium's headless defaults (canvas on its software GPU) and with
// --disable-gpu (plain software canvas). This build has no segmentation
// model, so the segmenter is a stand-in that hands back a fixed 256x256
// mask (the model's own size): the model's inference is not in the figures.
// Run it through bench/effects_blur.sh, which puts it into a network
// namespace that holds only `lo`.
//
//   node bench/effects_blur.mjs <path to velto> [seconds per phase]
/* global peers, stream, composeFrame:writable, lastComposedAt, imageSegmenter:writable */
import fs from "node:fs";

import {
  chromium,
  chromiumFlags,
  chromiumPath,
  processTreeTicks,
  startBenchVelto,
  ticksPerSecond,
  until,
} from "./browser_bench.mjs";

const veltoPath = process.argv[2];
const phaseSeconds = Number(process.argv[3] || 10);

// Velto with the admin session that changes a phone's desired settings.
async function startVelto() {
  const velto = await startBenchVelto(veltoPath);
  return {
    ...velto,
    async settings(device, body) {
      const response = await fetch(`${velto.base}/api/device/${device}/settings`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Cookie: velto.cookie },
        body: JSON.stringify(body),
      });
      if (response.status !== 204) throw new Error(`settings: ${response.status}`);
    },
  };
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
  const cpu = (processTreeTicks(pid) - startTicks) / ticksPerSecond / seconds;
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
    const composedBefore = lastComposedAt;
    const begin = performance.now();
    compose();
    if (lastComposedAt !== composedBefore) window.frameTimes.push(performance.now() - begin);
  };
  return typeof imageSegmenter.segmentForVideo === "function";
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function run(velto, receivers, name, extraFlags) {
  const phoneServer = await chromium.launchServer({ executablePath: chromiumPath, args: [...chromiumFlags, ...extraFlags] });
  const phones = await chromium.connect(phoneServer.wsEndpoint());
  try {
    const source = `bench-blur-${extraFlags.length}`;
    await velto.settings(source, { resolution: "640x480", frame_rate: "30" });
    const obs = await (await receivers.newContext()).newPage();
    await obs.goto(`${velto.base}/obs/${source}/camera?key=${velto.key}`);
    const phone = await (await phones.newContext()).newPage();
    await phone.goto(`${velto.base}/${source}/camera`);
    await until("OBS playing", () => obs.evaluate(() => document.getElementById("remote").videoWidth > 0));
    const camera = await phone.evaluate(() => stream.getVideoTracks()[0].getSettings());
    console.log(`${name}: camera ${camera.width}x${camera.height} at ${camera.frameRate} fps`);
    // Let the encoder reach its size and rate before measuring.
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const plain = await phase(`${name}, plain camera`, phone, phoneServer);

    await phone.evaluate(installBenchHooks);
    await velto.settings(source, { background_mode: "blur", background_blur: 12 });
    await until("blur on the phone", () => phone.evaluate(() => window.frameTimes.length > 30));
    await new Promise((resolve) => setTimeout(resolve, 5000));
    await phone.evaluate(() => {
      window.frameTimes = [];
    });
    const blur = await phase(`${name}, blur 12 (stand-in segmenter)`, phone, phoneServer);
    const times = await phone.evaluate(() => window.frameTimes);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    const composedRate = times.length / phaseSeconds;
    console.log(
      `${name}: ${composedRate.toFixed(1)} compositions/s; script time per composition mean ${mean.toFixed(2)} ms, ` +
        `median ${percentile(times, 50).toFixed(2)} ms, p95 ${percentile(times, 95).toFixed(2)} ms`,
    );
    const extra = ((blur.cpu - plain.cpu) / composedRate) * 1000;
    console.log(`${name}: browser CPU added by blur: ${extra.toFixed(1)} ms per composed frame`);
    await obs.context().close();
  } finally {
    await phones.close();
    await phoneServer.close();
  }
}

async function main() {
  if (!veltoPath) throw new Error("usage: node bench/effects_blur.mjs <path to velto> [seconds per phase]");
  console.log(`load before: ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  const velto = await startVelto();
  const receivers = await chromium.launch({ executablePath: chromiumPath, args: chromiumFlags });
  try {
    await run(velto, receivers, "headless defaults", []);
    await run(velto, receivers, "software canvas", ["--disable-gpu"]);
  } finally {
    await receivers.close();
    await velto.stop();
    console.log(`load after: ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
