// The order of the adapters in the connection settings, with real adapters:
// veth pairs made in this test's namespace before Velto starts, each named
// for the kind Velto gives it, some with traffic of their own. Connection
// sharing comes from NetworkManager, which the namespace lacks; the page is
// told of it by rewriting that one field of the rendered adapter list.
// Top-level names of the dashboard script read by page.evaluate callbacks:
/* global networkAdapters */
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { performance } from "node:perf_hooks";
import { before } from "node:test";

import { browserTest, veltoForFile } from "./harness.mjs";
import { addSession, openDashboard, setUpAdmin } from "./dashboard_support.mjs";

// name, address, bytes sent out of it before Velto counts them.
const adapters = [
  ["alpha", "192.168.11.1", 0],
  ["gamma", "192.168.12.1", 0],
  ["vpn0", "192.168.13.1", 300000],
  ["docker0", "172.17.0.1", 0],
  ["wsl0", "172.18.0.1", 0],
  ["beta", "192.168.14.1", 100000],
  ["zeta", "192.168.15.1", 0],
];
const sharing = "docker0";
// Each key of the order, and the adapter that shows it:
const expected = [
  "zeta", //    its network was seen before: first, whatever else it is
  "docker0", // shares its connection: next, though internal
  "beta", //    physical with traffic
  "alpha", //   physical without traffic, by name
  "gamma",
  "vpn0", //    a VPN after the physical adapters, whatever its traffic
  "wsl0", //    internal last
];
const history = [
  { network_id: "zeta", successful_connections: 2, last_connected_at: 1765000000 },
  { network_id: "gone-net", successful_connections: 9, last_connected_at: 1765000001 },
];

function ip(...args) {
  execFileSync("ip", args);
}

// Datagrams to the adapter's neighbour, sent before this returns (the hook
// that starts Velto does not wait for an asynchronous one).
function sendFrom(address, bytes) {
  const send = `import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\nfor _ in range(${bytes / 1000}): s.sendto(bytes(1000), ("${address.replace(/\.1$/, ".2")}", 9))`;
  execFileSync("python3", ["-c", send]);
}

// Before Velto starts: it reads the adapters once, at start-up.
before(() => {
  // No IPv6 chatter on the new links: the adapters without traffic of
  // their own stay at zero bytes.
  fs.writeFileSync("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  // The namespace's second loopback address would be one more adapter.
  ip("addr", "del", "10.77.0.1/32", "dev", "lo");
  for (const [name, address, bytes] of adapters) {
    ip("link", "add", name, "type", "veth", "peer", "name", `${name}-p`);
    ip("addr", "add", `${address}/24`, "dev", name);
    ip("link", "set", `${name}-p`, "up");
    ip("link", "set", name, "up");
    if (bytes > 0) {
      // A fixed neighbour: the datagrams leave without waiting for ARP.
      ip("neigh", "add", address.replace(/\.1$/, ".2"), "lladdr", "02:00:00:00:00:02", "dev", name);
      sendFrom(address, bytes);
    }
  }
  // The kernel marks a new link running a moment after it is up; Velto
  // offers only running ones.
  const end = performance.now() + 10000;
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (adapters.some(([name]) => fs.readFileSync(`/sys/class/net/${name}/operstate`, "utf8").trim() !== "up")) {
    assert.ok(performance.now() < end, "the test adapters never came up");
    Atomics.wait(pause, 0, 0, 50);
  }
});

let token;
const { velto, browser } = veltoForFile(
  { settings: { language: "en", network: { mdns_enabled: true, ipv4_enabled: true, adapter_ids: [], connection_history: history } } },
  async () => {
    token = await setUpAdmin(velto);
  },
);

browserTest("the connection settings list seen, sharing, physical, busy adapters first, then by name", browser, async ({ page, context }) => {
  await addSession(context, token);
  await page.route(`${velto.http}/`, async (route) => {
    const response = await route.fetch();
    const shared = new RegExp(`("id":"${sharing}"[^}]*"wifi_sharing":)false`);
    const body = await response.text();
    assert.match(body, shared);
    await route.fulfill({ response, body: body.replace(shared, "$1true") });
  });
  await openDashboard(page, velto);
  const listed = await page.$$eval("#network-adapter-list label", (labels) =>
    labels.map((label) => [label.querySelector("input").value, label.textContent, label.querySelector("input").checked]),
  );
  const address = Object.fromEntries(adapters.map(([name, where]) => [name, where]));
  assert.deepEqual(
    listed,
    expected.map((name) => [name, ` ${name} — ${address[name]}`, true]),
  );
  // The kinds and traffic the order rests on are Velto's own findings.
  const found = await page.evaluate(() => Object.fromEntries(networkAdapters.map((a) => [a.id, [a.kind, a.traffic_bytes > 0]])));
  assert.deepEqual(found, {
    alpha: ["physical", false],
    beta: ["physical", true],
    gamma: ["physical", false],
    zeta: ["physical", false],
    vpn0: ["vpn", true],
    docker0: ["internal", false],
    wsl0: ["internal", false],
  });
});
