// Shared pieces of the browser tests: the real program in a temporary
// folder, local fakes of its outside peers, and headless Chromium.
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const ORADESK_BIN = process.env.ORADESK_BIN || "";
export const HY2CLIENT_BIN = process.env.HY2CLIENT_BIN || "";
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
export const ARTIFACTS =
  process.env.E2E_ARTIFACTS || path.join(os.tmpdir(), "oradesk-e2e-artifacts");
export const APP_TAG = "vandro-server";
export const MASK = "•••••";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

// Polls `probe` until it returns a truthy value; fails with the last seen
// value so a broken expectation says what it saw instead.
export async function until(probe, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${String(last)}`);
    await sleep(50);
  }
}

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The proxy's UDP port is bound seconds after it was chosen. A port from the
// kernel's ephemeral range could meanwhile become the source port of some
// other program's datagrams (tests run side by side), so the port is taken
// from below that range, where only explicit binds land.
function ephemeralLow() {
  try {
    return Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

function udpPortIsFree(port) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket("udp4");
    sock.once("error", () => resolve(false));
    sock.bind(port, "127.0.0.1", () => sock.close(() => resolve(true)));
  });
}

function tcpPortIsFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

async function portBelowEphemeral(isFree) {
  const low = 10000;
  const high = Math.max(low + 1000, ephemeralLow()) - 1;
  for (let i = 0; i < 100; i++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (await isFree(port)) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

export const freeUdpPort = () => portBelowEphemeral(udpPortIsFree);
// The dashboard's port is reused when a test restarts the program on it.
export const freeDashboardPort = () => portBelowEphemeral(tcpPortIsFree);

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `oradesk-e2e-${prefix}-`));
}

// A self-signed P-256 certificate in the form the certificate manager
// caches, valid from now for `days` days.
export function writeCachedCert(storageDir, fqdn, days) {
  const dir = path.join(storageDir, "acme");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  execFileSync(
    "openssl",
    [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem"),
      "-days", String(days), "-subj", `/O=Loopback Test CA/CN=${fqdn}`,
      "-addext", `subjectAltName=DNS:${fqdn}`,
    ],
    { stdio: "ignore" },
  );
}

// ---------------------------------------------------------------------------
// Fakes of the outside world, all on one loopback HTTP server.

export class Fakes {
  constructor() {
    this.manifest = null; // latest.json body, or null for 404
    this.files = new Map(); // pathname → bytes served whole
    this.installer = { size: 4 * 1048576, sendFirst: 1048576 };
    this.acmeMode = "fail"; // "fail": 503 at once; "hold": wait for releaseAcme()
    this.acmeHeld = [];
    this.acmeSeen = deferred();
    this.openResponses = new Set();
    this.geo = {
      status: "success",
      country: "Testland",
      regionName: "North <Shore>",
      city: "Port & Harbour",
      isp: "<b>Loop</b> Net",
    };
    // The LAN's router, as far as the pinhole keeper uses it.
    this.igd = { refuse: false, calls: [] };
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.keepAliveTimeout = 1000;
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  handle(req, res) {
    const url = new URL(req.url, this.origin);
    if (url.pathname.startsWith("/acme/")) {
      this.acmeSeen.resolve();
      if (this.acmeMode === "hold") {
        this.acmeHeld.push(res);
        this.openResponses.add(res);
        return;
      }
      res.writeHead(503, { "Content-Type": "application/problem+json" });
      res.end(JSON.stringify({ type: "urn:ietf:params:acme:error:serverInternal", detail: "fake authority is closed" }));
      return;
    }
    if (url.pathname.startsWith("/igd/")) {
      this.answerIgd(req, res, url.pathname);
      return;
    }
    if (url.pathname.startsWith("/geo/json/")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ...this.geo, query: decodeURIComponent(url.pathname.slice(10)) }));
      return;
    }
    // The program under test is the Linux build, which reads its own platform's manifest.
    if (url.pathname === `/apps/${APP_TAG}/linux/latest.json` && this.manifest) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(this.manifest));
      return;
    }
    if (this.files.has(url.pathname)) {
      const body = this.files.get(url.pathname);
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
      res.end(body);
      return;
    }
    if (url.pathname.startsWith("/installer/")) {
      // Sends a known share of the file and then nothing, so the updater
      // stays in its download for as long as the test needs.
      const { size, sendFirst } = this.installer;
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": size });
      res.write(Buffer.alloc(sendFirst, 0x4d));
      this.openResponses.add(res);
      return;
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found\n");
  }

  answerIgd(req, res, pathname) {
    const service = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
    const envelope = (body) =>
      '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
      's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body + "</s:Body></s:Envelope>";
    if (pathname === "/igd/rootDesc.xml") {
      res.writeHead(200, { "Content-Type": "text/xml" });
      res.end(
        '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>' +
          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><deviceList><device>" +
          "<deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType><deviceList><device>" +
          "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType><serviceList><service>" +
          `<serviceType>${service}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId>` +
          "<controlURL>/igd/ctl</controlURL><eventSubURL>/igd/evt</eventSubURL><SCPDURL>/igd/scpd.xml</SCPDURL>" +
          "</service></serviceList></device></deviceList></device></deviceList></device></root>",
      );
      return;
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const action = (/#(\w+)/.exec(req.headers.soapaction || "") || [])[1] || "";
      const args = Object.fromEntries([...body.matchAll(/<(\w+)>([^<]*)<\/\1>/g)].map((m) => [m[1], m[2]]));
      this.igd.calls.push({ action, args });
      res.writeHead(this.igd.refuse ? 500 : 200, { "Content-Type": "text/xml" });
      if (this.igd.refuse) {
        res.end(envelope(
          "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>" +
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>606</errorCode>' +
            "<errorDescription>Action not authorized</errorDescription></UPnPError></detail></s:Fault>",
        ));
        return;
      }
      const id = action === "AddPinhole" ? `<UniqueID>${this.igd.calls.length}</UniqueID>` : "";
      res.end(envelope(`<u:${action}Response xmlns:u="${service}">${id}</u:${action}Response>`));
    });
  }

  igdCalls(action) {
    return this.igd.calls.filter((c) => c.action === action);
  }

  offerRelease(version, notes = "修复若干问题\nsecond line") {
    const { size } = this.installer;
    this.manifest = {
      version,
      notes,
      size,
      url: `${this.origin}/installer/oradesk-setup-${version}.exe`,
      sha256: createHash("sha256").update(Buffer.alloc(size, 0x4d)).digest("hex"),
    };
  }

  releaseAcme() {
    this.acmeMode = "fail";
    for (const res of this.acmeHeld.splice(0)) {
      this.openResponses.delete(res);
      res.writeHead(503, { "Content-Type": "application/problem+json" });
      res.end(JSON.stringify({ type: "urn:ietf:params:acme:error:serverInternal", detail: "fake authority is closed" }));
    }
  }

  endpoints(closedPort) {
    return {
      acmeProduction: `${this.origin}/acme/directory`,
      acmeStaging: `${this.origin}/acme/staging/directory`,
      dnspodAPI: `${this.origin}/dnspod`,
      geoAPI: `${this.origin}/geo`,
      // Nothing listens there: address detection fails quickly and the DNS
      // updater records its error, as on a machine without IPv6.
      ipv6Echo: [`http://[::1]:${closedPort}/`],
      updateBase: this.origin,
      dnsResolvers: [`127.0.0.1:${closedPort}`],
      caFile: "",
      upnpRootDesc: `${this.origin}/igd/rootDesc.xml`,
    };
  }

  async stop() {
    for (const res of this.openResponses) res.destroy();
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(r));
  }
}

// ---------------------------------------------------------------------------
// The real program.

export const COMPLETE_SETTINGS = {
  subdomain: "hy",
  zone: "example.test",
  email: "ops@example.test",
  dnspodToken: "12345,token-secret-value",
  password: "proxy-secret-pass",
  masqURL: "",
  acmeStaging: false,
  autoStart: false,
};

export class Program {
  // settings: config.json keys; the dashboard address and (unless given) the
  // proxy's listen address are filled with free loopback ports. config.json
  // and data/ are in `dir`; the endpoints file and the temporary folder in
  // `workDir` (default: `dir`). `bin` and `env` replace the program and add
  // to its environment. `endpoints` overrides entries of the fakes' endpoint
  // record; `listenHost` is the proxy's host in the listen address.
  static async start({ fakes, settings = {}, dir, port, name = "program", bin = ORADESK_BIN, env = {}, workDir, endpoints = {}, listenHost = "127.0.0.1" } = {}) {
    if (!bin) throw new Error("ORADESK_BIN names no program (run through ctest)");
    const p = new Program();
    p.name = name;
    p.bin = bin;
    p.dir = dir || tempDir("prog");
    p.configPath = path.join(p.dir, "config.json");
    p.storage = path.join(p.dir, "data");
    const ownConfig = !fs.existsSync(p.configPath);
    p.udpPort = await freeUdpPort();
    const work = workDir || p.dir;
    const endpointsPath = path.join(work, "endpoints.json");
    fs.writeFileSync(endpointsPath, JSON.stringify({ ...fakes.endpoints(await freePort()), ...endpoints }));
    const tmp = path.join(work, "tmp");
    fs.mkdirSync(tmp, { recursive: true });

    // A port found free can be taken by a test running beside this one
    // before the program binds it; the program then ends at once, and
    // another program may answer on the port. Both are caught and a fresh
    // port tried.
    for (let attempt = 1; ; attempt++) {
      p.port = port || (await freeDashboardPort());
      p.origin = `http://127.0.0.1:${p.port}`;
      if (ownConfig) {
        const cfg = {
          subdomain: "",
          zone: "",
          email: "",
          dnspodToken: "",
          password: "",
          listen: `${listenHost}:${p.udpPort}`,
          masqURL: "",
          acmeStaging: false,
          dashboardAddr: `127.0.0.1:${p.port}`,
          autoStart: false,
          ...settings,
        };
        fs.writeFileSync(p.configPath, JSON.stringify(cfg, null, 2), { mode: 0o600 });
      }
      p.spawn(endpointsPath, tmp, env);
      // A sanitizer build on a loaded machine can take most of a minute to
      // come up; the limit only stops a hang.
      const up = await until(async () => {
        if (p.proc.exitCode !== null) return "exited";
        const logs = await p.api("GET", "/api/logs");
        return logs[0].m.includes(`config=${p.configPath} `) ? "ours" : "foreign";
      }, "the dashboard to answer", 120000);
      if (up === "ours") return p;
      await p.kill();
      if (port || attempt === 3) throw new Error(`program did not come up (${up}):\n${p.output}`);
    }
  }

  spawn(endpointsPath, tmp, env) {
    this.output = "";
    this.tmp = tmp;
    this.proc = spawn(
      this.bin,
      ["--config", this.configPath, "--storage", this.storage, "--no-open"],
      {
        // A runtime folder of its own: the single-instance lock lives there,
        // so programs of tests running side by side never meet.
        env: { ...process.env, ORADESK_ENDPOINTS: endpointsPath, TMPDIR: tmp, XDG_RUNTIME_DIR: tmp, ...env },
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    this.proc.stdout.on("data", (d) => (this.output += d));
    this.proc.stderr.on("data", (d) => (this.output += d));
    this.exited = new Promise((r) => this.proc.once("exit", (code, sig) => r({ code, sig })));
  }

  async api(method, pathname, body) {
    const init = { method };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(this.origin + pathname, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${pathname}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  state() {
    return this.api("GET", "/api/state");
  }

  savedConfig() {
    return JSON.parse(fs.readFileSync(this.configPath, "utf8"));
  }

  // SIGKILL, as when an installer replaces the program under the page.
  async kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      await this.saveLog();
      this.proc.kill("SIGKILL");
    }
    await this.exited;
  }

  // Keeps the program's log ring and output beside the screenshots, for
  // reading after a failure.
  async saveLog() {
    let lines = "";
    try {
      const entries = (await this.api("GET", "/api/logs")) || [];
      lines = entries.map((e) => `${e.t}  ${e.m}`).join("\n");
    } catch (e) {
      lines = `(log ring unavailable: ${e.message})`;
    }
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, `${this.name}.log`), `${lines}\n--- output ---\n${this.output}`);
  }

  // Ends the program and removes its folder; its log was kept beside the
  // screenshots.
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      await this.saveLog();
      this.proc.kill("SIGTERM");
      const done = await Promise.race([this.exited, sleep(10000).then(() => null)]);
      if (!done) await this.kill();
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// The browser.

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Playwright gives every launch a fresh --user-data-dir of its own.
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Content-Security-Policy violations seen on pages opened by openPage: the
// browser logs each refusal to the console, and the page reports each one
// as an event, which an init script (not itself subject to the policy)
// passes on to the console.
const cspViolations = [];
const CSP_MESSAGE = /Content Security Policy/i;

// Watches a page for refusals of its Content-Security-Policy (openPage does
// this for every page it opens).
export function watchContentPolicy(page) {
  page.on("console", (msg) => {
    if (msg.type() === "error" && CSP_MESSAGE.test(msg.text())) cspViolations.push(msg.text());
  });
  return page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Content Security Policy violation: ${e.violatedDirective} blocked ${e.blockedURI || "inline"}`);
    });
  });
}

// Hands out (and forgets) the violations seen so far.
export function takeCspViolations() {
  return cspViolations.splice(0);
}

// For the end of every page test: the page must have done nothing that its
// policy refuses.
export function assertNoCspViolations() {
  const seen = takeCspViolations();
  if (seen.length > 0) throw new Error(`Content-Security-Policy violations:\n${seen.join("\n")}`);
}

// A page in a context of its own (fresh local storage), sized like the
// program's dashboard window.
export async function openPage(browser, origin) {
  const context = await browser.newContext({
    viewport: { width: 720, height: 700 },
    locale: "zh-CN",
  });
  const page = await context.newPage();
  await watchContentPolicy(page);
  page.on("dialog", (d) => d.accept());
  await page.goto(origin + "/");
  await firstStatePoll(page);
  return { context, page };
}

// Ends what a page test started, the page first and the fakes last; any of
// them may be missing when its start failed.
export async function closeAll({ context, browser, program, fakes }) {
  await context?.close();
  await browser?.close();
  await program?.stop();
  await fakes?.stop();
}

// The served file shows placeholders until the first state poll has been
// rendered; the version link is filled by that render.
export async function firstStatePoll(page) {
  await until(async () => (await page.textContent("#ver-link")) !== "v—", "the first state poll");
}

// What the update overlay shows.
export function readOverlay(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      shown: el("overlay").classList.contains("show"),
      title: el("ov-title").textContent,
      tone: el("ov-title").className,
      phase: el("ov-phase").textContent,
      bar: el("ov-bar").classList.contains("hidden") ? null : el("ov-fill").style.width,
      detail: el("ov-detail").textContent,
      cancel: !el("ov-cancel").classList.contains("hidden"),
    };
  });
}

export function overlayWhere(page, what, pred, timeoutMs) {
  return until(
    async () => {
      const o = await readOverlay(page);
      return pred(o) ? o : null;
    },
    what,
    timeoutMs,
  );
}

// The page, or only the element `selector` names.
export async function screenshot(page, name, selector) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + ".png");
  await (selector ? page.locator(selector) : page).screenshot({ path: file });
  return file;
}

// Width and height from a PNG's header.
export function pngSize(file) {
  const b = fs.readFileSync(file);
  if (b.toString("latin1", 1, 4) !== "PNG") throw new Error(file + " is no PNG");
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

// An independent Hysteria 2 client holding one authenticated connection
// open until close() is called.
export async function openProxySession({ udpPort, password, sni, host = "127.0.0.1" }) {
  if (!HY2CLIENT_BIN) throw new Error("HY2CLIENT_BIN names no client (run through ctest)");
  const proc = spawn(
    HY2CLIENT_BIN,
    ["-server", `${host.includes(":") ? `[${host}]` : host}:${udpPort}`, "-password", password, "-sni", sni, "-timeout", "60s", "idle", "1"],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => proc.once("exit", r));
  await until(() => {
    if (proc.exitCode !== null) throw new Error("client exited: " + out);
    return out.includes("ready");
  }, "the proxy client to authenticate", 15000);
  return {
    async close() {
      proc.stdin.end();
      await Promise.race([exited, sleep(5000)]);
      if (proc.exitCode === null) proc.kill("SIGKILL");
    },
  };
}
