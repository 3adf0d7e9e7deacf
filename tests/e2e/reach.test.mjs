// The reachability card against the real program: what it says before any
// outside client arrived, after a stray outside packet, after an outside
// client connected, and what the router pinhole row shows for a router that
// agrees and one that refuses. A client on ::1 stands for one from outside
// (the test build's endpoint switch judges ::1 as a documentation address);
// 127.0.0.1 stays local.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  ARTIFACTS,
  COMPLETE_SETTINGS,
  assertNoCspViolations,
  Fakes,
  Program,
  firstStatePoll,
  launchBrowser,
  openPage,
  openProxySession,
  until,
  writeCachedCert,
} from "./lib/harness.mjs";

const FQDN = `${COMPLETE_SETTINGS.subdomain}.${COMPLETE_SETTINGS.zone}`;
const PUBLIC_V6 = "2001:db8::42";

// The card alone, for the closing note.
async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + ".png");
  await page.locator("#reach-card").screenshot({ path: file });
  return file;
}

function readCard(page) {
  return page.evaluate(() => {
    const card = document.getElementById("reach-card");
    return {
      state: card.dataset.state,
      summary: document.getElementById("reach-summary").textContent,
      causes: !document.getElementById("reach-causes").classList.contains("hidden"),
      datagrams: document.getElementById("r-datagrams").textContent,
      handshakes: document.getElementById("r-handshakes").textContent,
      last: document.getElementById("r-last").textContent,
      router: document.getElementById("r-router").textContent,
      firewallShown: !document.getElementById("r-firewall-row").classList.contains("hidden"),
    };
  });
}

async function cardWhere(page, probe, what) {
  return until(async () => {
    const card = await readCard(page);
    return probe(card) ? card : null;
  }, what);
}

describe("dashboard page: the reachability card", () => {
  let fakes, echo6, program, browser, context, page;

  before(async () => {
    fakes = await new Fakes().start();
    // The machine's public address, as an IPv6-only echo service reports it.
    echo6 = http.createServer((req, res) => res.end(PUBLIC_V6 + "\n"));
    await new Promise((r) => echo6.listen(0, "::1", r));
    program = await Program.start({
      fakes,
      name: "reach",
      listenHost: "[::]",
      settings: { ...COMPLETE_SETTINGS },
      endpoints: {
        ipv6Echo: [`http://[::1]:${echo6.address().port}/`],
        reachAliases: ["::1=2001:db8::7"],
      },
    });
    writeCachedCert(program.storage, FQDN, 60);
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program.origin));
    await firstStatePoll(page);
  });
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.stop();
    await fakes?.stop();
    await new Promise((r) => (echo6 ? echo6.close(r) : r()));
  });

  test("stopped, then running with nobody from outside: the likely causes in order", async () => {
    const stopped = await readCard(page);
    assert.equal(stopped.state, "stopped");
    assert.match(stopped.summary, /^服务未运行/);
    assert.equal(stopped.causes, false);
    assert.equal(stopped.router, "—");
    assert.equal(stopped.firewallShown, false, "no Windows firewall row on this system");
    await screenshot(page, "reach-stopped");

    await program.api("POST", "/api/start");
    const waiting = await cardWhere(page, (c) => c.state === "waiting" && c.router.startsWith("已开放"), "the router row to show the pinhole");
    assert.match(waiting.summary, /^还没有来自外部网络的数据包到达本机/);
    assert.equal(waiting.causes, true);
    const causes = await page.$$eval("#reach-causes li", (lis) => lis.map((li) => li.textContent));
    assert.equal(causes.length, 3);
    assert.match(causes[0], /^本机防火墙：.*UDP 端口 \d+/);
    assert.match(causes[1], /^路由器的 IPv6 防火墙/);
    assert.match(causes[2], /^运营商/);
    assert.match(waiting.router, new RegExp(`^已开放 \\[${PUBLIC_V6}\\]:${program.udpPort}，有效至 \\d\\d:\\d\\d:\\d\\d$`));
    const add = fakes.igdCalls("AddPinhole")[0];
    assert.equal(add.args.InternalClient, PUBLIC_V6);
    assert.equal(add.args.InternalPort, String(program.udpPort));
    assert.equal(add.args.Protocol, "17");

    // A client on this machine proves nothing about the outside.
    const local = await openProxySession({ udpPort: program.udpPort, password: COMPLETE_SETTINGS.password, sni: FQDN });
    await local.close();
    const state = await program.state();
    assert.equal(state.reach.outsideDatagrams, 0);
    assert.equal((await readCard(page)).state, "waiting");
    await screenshot(page, "reach-waiting");
  });

  test("an outside packet without a handshake, then an outside client", async () => {
    const sock = dgram.createSocket("udp6");
    await new Promise((r) => sock.send(Buffer.from("not quic"), program.udpPort, "::1", r));
    sock.close();
    const partial = await cardWhere(page, (c) => c.state === "partial", "the card to see the stray packet");
    assert.match(partial.summary, /^外部数据包已到达本机（最近一次 \d+s 前），但还没有外部客户端完成握手/);
    assert.equal(partial.datagrams, "1");
    assert.equal(partial.handshakes, "0");
    await screenshot(page, "reach-partial");

    const outside = await openProxySession({ host: "::1", udpPort: program.udpPort, password: COMPLETE_SETTINGS.password, sni: FQDN });
    try {
      const reached = await cardWhere(page, (c) => c.state === "reached", "the card to see the outside client");
      assert.match(reached.summary, /^外部客户端可以连到本机，最近一次外部数据包在 \d+s 前。$/);
      assert.equal(reached.handshakes, "1");
      assert.equal(reached.causes, false);
      assert.match(reached.last, /^\d+s 前$/);
      await screenshot(page, "reach-reached");
    } finally {
      await outside.close();
    }
  });

  test("stop closes the pinhole; a refusing router is shown and the proxy keeps running", async () => {
    await program.api("POST", "/api/stop");
    const deleted = fakes.igdCalls("DeletePinhole");
    assert.equal(deleted.length, 1, "the pinhole is gone once Stop has returned");
    assert.equal(deleted[0].args.UniqueID, String(fakes.igd.calls.indexOf(fakes.igdCalls("AddPinhole")[0]) + 1));

    fakes.igd.refuse = true;
    await program.api("POST", "/api/start");
    const refused = await cardWhere(page, (c) => c.router.startsWith("路由器拒绝"), "the refusal on the card");
    assert.equal(refused.router, "路由器拒绝：AddPinhole: Action not authorized");
    assert.equal((await program.state()).state, "running");
    const logs = await program.api("GET", "/api/logs");
    assert.ok(
      logs.some((l) => l.m === `upnp: router refused the pinhole for [${PUBLIC_V6}]:${program.udpPort}/udp: AddPinhole: Action not authorized`),
      JSON.stringify(logs.map((l) => l.m)),
    );
    await screenshot(page, "reach-router-refused");

    // Turned off in the settings: nothing is asked of the router.
    await program.api("POST", "/api/stop");
    const before = fakes.igd.calls.length;
    await program.api("PUT", "/api/config", { ...COMPLETE_SETTINGS, listen: `[::]:${program.udpPort}`, upnpPinhole: false });
    await program.api("POST", "/api/start");
    const off = await cardWhere(page, (c) => c.state === "waiting" && c.router === "已关闭（可在配置中开启）", "the router row to show the setting");
    assert.ok(off);
    assert.equal(fakes.igd.calls.length, before);
  });
});
