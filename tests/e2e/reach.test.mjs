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
  COMPLETE_SETTINGS,
  ORADESK_BIN,
  assertNoCspViolations,
  closeAll,
  Fakes,
  Program,
  firstStatePoll,
  launchBrowser,
  openPage,
  openProxySession,
  screenshot,
  tempDir,
  until,
  writeCachedCert,
} from "./lib/harness.mjs";

const FQDN = `${COMPLETE_SETTINGS.subdomain}.${COMPLETE_SETTINGS.zone}`;
const PUBLIC_V6 = "2001:db8::42";

// The card alone, for the closing note.
const screenshotCard = (page, name) => screenshot(page, name, "#reach-card");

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
      firewall: document.getElementById("r-firewall").textContent,
      allowButton: !document.getElementById("btn-firewall").classList.contains("hidden"),
      port: card.querySelector(".reach-port").textContent,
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
    await closeAll({ context, browser, program, fakes });
    await new Promise((r) => (echo6 ? echo6.close(r) : r()));
  });

  test("stopped, then running with nobody from outside: the likely causes in order", async () => {
    const stopped = await readCard(page);
    assert.equal(stopped.state, "stopped");
    assert.match(stopped.summary, /^服务未运行/);
    assert.equal(stopped.causes, false);
    assert.equal(stopped.router, "—");
    assert.equal(stopped.firewallShown, false, "no Windows firewall row on this system");
    await screenshotCard(page, "reach-stopped");

    await program.api("POST", "/api/start");
    const waiting = await cardWhere(page, (c) => c.state === "waiting" && c.router.startsWith("已开放"), "the router row to show the pinhole");
    assert.match(waiting.summary, /^还没有来自外部网络的数据包到达本机/);
    assert.equal(waiting.causes, true);
    const causes = await page.$$eval("#reach-causes li", (lis) => lis.map((li) => li.textContent));
    assert.equal(causes.length, 3);
    assert.match(causes[0], /^本机防火墙：.*UDP 端口 \d+/);
    assert.match(causes[1], /^路由器的 IPv6 防火墙/);
    assert.match(causes[2], /^运营商/);
    // The lease ends within the hour: a time today, or with its date when
    // that hour crosses midnight.
    const until = String.raw`(\d\d:\d\d:\d\d|\d{1,2}/\d{1,2} \d\d:\d\d)`;
    assert.match(waiting.router, new RegExp(`^已开放 \\[${PUBLIC_V6}\\]:${program.udpPort}，有效至 ${until}$`));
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
    await screenshotCard(page, "reach-waiting");
  });

  test("an outside packet without a handshake, then an outside client", async () => {
    const sock = dgram.createSocket("udp6");
    await new Promise((r) => sock.send(Buffer.from("not quic"), program.udpPort, "::1", r));
    sock.close();
    const partial = await cardWhere(page, (c) => c.state === "partial", "the card to see the stray packet");
    assert.match(partial.summary, /^外部数据包已到达本机（最近一次 \d+s 前），但还没有外部客户端完成握手/);
    assert.equal(partial.datagrams, "1");
    assert.equal(partial.handshakes, "0");
    await screenshotCard(page, "reach-partial");

    const outside = await openProxySession({ host: "::1", udpPort: program.udpPort, password: COMPLETE_SETTINGS.password, sni: FQDN });
    try {
      const reached = await cardWhere(page, (c) => c.state === "reached", "the card to see the outside client");
      assert.match(reached.summary, /^外部客户端可以连到本机，最近一次外部数据包在 \d+s 前。$/);
      assert.equal(reached.handshakes, "1");
      assert.equal(reached.causes, false);
      assert.match(reached.last, /^\d+s 前$/);
      await screenshotCard(page, "reach-reached");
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
    await screenshotCard(page, "reach-router-refused");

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

// The Windows firewall row, against a file the test build's endpoint switch
// puts in the firewall's place: the program reads its verdict from the
// file, and the allow button runs the program's own allow step, which
// writes its rule there.
describe("dashboard page: the card's firewall row", () => {
  const RULE_NAME = "Nimbrel服务端 (UDP)";
  const PRIVATE = 2;
  const ALL_PROFILES = 7;
  const foreignRule = { name: "someone else's", application: "", protocol: 6, localPorts: "80", inbound: true, enabled: true, allow: true, profiles: 0x7fffffff };
  let fakes, program, browser, context, page, firewallFile;

  const readFirewall = () => JSON.parse(fs.readFileSync(firewallFile, "utf8"));
  const writeFirewall = (f) => fs.writeFileSync(firewallFile, JSON.stringify(f, null, 2));
  const ownRules = () => readFirewall().rules.filter((r) => r.name === RULE_NAME);
  // The verdict is read when the service starts.
  async function restart() {
    await program.api("POST", "/api/stop");
    await program.api("POST", "/api/start");
    await until(async () => (await program.state()).state === "running", "the service to run again");
  }
  const rowWhere = (probe, what) => cardWhere(page, (c) => c.firewallShown && probe(c), what);

  before(async () => {
    fakes = await new Fakes().start();
    firewallFile = path.join(tempDir("firewall"), "firewall.json");
    writeFirewall({ activeProfiles: PRIVATE, enabledProfiles: ALL_PROFILES, rules: [foreignRule] });
    program = await Program.start({
      fakes,
      name: "reach-firewall",
      settings: { ...COMPLETE_SETTINGS, upnpPinhole: false },
      endpoints: { firewallFile },
    });
    writeCachedCert(program.storage, FQDN, 60);
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program.origin));
    await firstStatePoll(page);
  });
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await closeAll({ context, browser, program, fakes });
    if (firewallFile) fs.rmSync(path.dirname(firewallFile), { recursive: true, force: true });
  });

  test("not allowed, then the button runs the allow step and the row turns allowed", async () => {
    await program.api("POST", "/api/start");
    const blocked = await rowWhere((c) => c.firewall === "未允许（外部客户端会被拦下）", "the blocked verdict");
    assert.equal(blocked.allowButton, true);
    await screenshotCard(page, "reach-firewall-blocked");

    await page.click("#btn-firewall");
    const allowed = await rowWhere((c) => c.firewall === "已允许", "the allowed verdict");
    assert.equal(allowed.allowButton, false);
    assert.equal(await page.textContent("#toast"), "已允许通过防火墙");
    // The toast covers the row until it has faded out.
    await until(() => page.evaluate(() => getComputedStyle(document.getElementById("toast")).opacity === "0"), "the toast to go");
    await screenshotCard(page, "reach-firewall-allowed");

    const rules = readFirewall().rules;
    assert.deepEqual(rules[0], foreignRule, "a rule someone else made stays");
    assert.deepEqual(ownRules(), [
      {
        name: RULE_NAME,
        application: fs.realpathSync(ORADESK_BIN),
        protocol: 17,
        localPorts: String(program.udpPort),
        inbound: true,
        enabled: true,
        allow: true,
        profiles: 0x7fffffff,
      },
    ]);
    const logs = await program.api("GET", "/api/logs");
    assert.ok(logs.some((l) => l.m === "firewall: inbound UDP allowed for the listen port"));
  });

  test("a block rule wins over ours; a firewall that is off lets everything in", async () => {
    const f = readFirewall();
    f.rules.push({ ...foreignRule, name: "block UDP", protocol: 17, localPorts: "*", allow: false });
    writeFirewall(f);
    await restart();
    const blocked = await rowWhere((c) => c.firewall.startsWith("未允许"), "the block rule to win");
    assert.equal(blocked.allowButton, true);
    await screenshotCard(page, "reach-firewall-block-rule");

    // Off for the one active profile (private); on for the others.
    writeFirewall({ ...readFirewall(), enabledProfiles: ALL_PROFILES & ~PRIVATE });
    await restart();
    const off = await rowWhere((c) => c.firewall === "已允许", "the verdict with the firewall off");
    assert.equal(off.allowButton, false);
  });

  test("a new listen port takes the program's rule along", async () => {
    const f = readFirewall();
    writeFirewall({ ...f, enabledProfiles: ALL_PROFILES, rules: f.rules.filter((r) => r.allow) });
    await restart();
    await rowWhere((c) => c.firewall === "已允许", "the rule to let the old port in");

    const newPort = program.udpPort + 1;
    await program.api("PUT", "/api/config", { ...COMPLETE_SETTINGS, upnpPinhole: false, listen: `127.0.0.1:${newPort}` });
    const logs = await until(async () => {
      const l = await program.api("GET", "/api/logs");
      return l.some((e) => e.m === `firewall: the program's rule now allows UDP port ${newPort}`) && l;
    }, "the rule to move");
    assert.ok(logs.some((e) => e.m === `firewall: the listen port changed; moving the program's rule to UDP port ${newPort}`));
    assert.deepEqual(ownRules().map((r) => r.localPorts), [String(newPort)]);
    const moved = await rowWhere((c) => c.port === `端口 ${newPort}` && c.firewall === "已允许", "the verdict for the new port");
    assert.equal(moved.allowButton, false);
    await screenshotCard(page, "reach-firewall-moved");
    assert.deepEqual(readFirewall().rules[0], foreignRule);
  });
});
