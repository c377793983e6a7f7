// Shared pieces of the browser benchmarks: the browser test bench's velto
// start-up and Chromium flags, a signed-in admin session, waiting, and the
// CPU time of a browser's process tree. The benchmarks run in a network
// namespace that holds only `lo` (bench/lib.sh), so velto's usual ports are
// free.
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

import { chromiumFlags, chromiumPath, startVelto } from "../tests/browser/harness.mjs";

const require = createRequire(new URL("../web/dev/package.json", import.meta.url));
export const { chromium } = require("playwright-core");
export { chromiumFlags, chromiumPath };

// /proc/<pid>/stat counts in these.
export const ticksPerSecond = 100;

// Velto from `veltoPath` with fresh folders, signed in as admin with a first
// password. `key` is the receiver key from the banner, `cookie` the admin
// session's Cookie header value and `token` its value alone.
export async function startBenchVelto(veltoPath, { env = {} } = {}) {
  // The program opens its dashboard in the default browser; keep it closed.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), "velto-bench-bin-"));
  fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  process.env.VELTO_BINARY = veltoPath;
  const velto = await startVelto({ env: { PATH: `${bin}:${process.env.PATH}`, ...env } });
  const key = await until("the receiver key in the banner",
    () => /OBS:\s+\S+\?key=([A-Za-z0-9_-]{43})/.exec(velto.output())?.[1], { timeout: 5000 });
  const setup = await fetch(`${velto.http}/api/admin/setup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: "bench-password" }),
  });
  const cookie = (setup.headers.get("set-cookie") || "").split(";")[0];
  return {
    base: velto.http,
    key,
    cookie,
    token: cookie.split("=")[1],
    log: path.join(velto.dataDir, "logs", "velto.log"),
    async stop() {
      await velto.stop();
      fs.rmSync(bin, { recursive: true, force: true });
    },
  };
}

// Polls `probe` until it gives a true value, which it returns.
export async function until(what, probe, { timeout = 30000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const value = await probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// CPU ticks (user and system) so far of a process and all its descendants.
export function processTreeTicks(rootPid) {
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
