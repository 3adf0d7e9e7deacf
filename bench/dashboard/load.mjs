#!/usr/bin/env node
// Load tool for the dashboard API of the real program (not part of the test
// run). It starts the program in a temporary folder, with every outside
// address pointed at a closed loopback port, and measures:
//   1. the program's CPU use while nobody looks at the dashboard, first with
//      the services stopped, then running (cached certificate, proxy up);
//   2. the latency of /api/state while PAGES simulated dashboard pages poll
//      (state and logs every 1.5 s, both client tables every 2.5 s) and
//      HAMMER connections ask /api/state back to back.
//
// Usage: node bench/dashboard/load.mjs [--bin PATH] [--pages 20] [--hammer 4]
//          [--load-seconds 30] [--idle-seconds 20]
// PATH defaults to build/test/src/desktop/oradesk; the program must be built
// with -DORADESK_TEST_ENDPOINTS=ON so that it reads the fake endpoints.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

const here = path.dirname(fileURLToPath(import.meta.url));

// Each hammer runs on a thread of its own, so that its busy loop does not
// delay the simulated pages' requests inside this process.
if (!isMainThread) {
  const { port, seconds } = workerData;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const samples = [];
  const errors = {};
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    try {
      samples.push(await request(agent, port, "/api/state"));
    } catch (e) {
      errors[e.code || e.message] = (errors[e.code || e.message] || 0) + 1;
    }
  }
  agent.destroy();
  parentPort.postMessage({ samples, errors });
}

const args = !isMainThread ? {} : parseArgs(process.argv.slice(2), {
  bin: path.join(here, "../../build/test/src/desktop/oradesk"),
  pages: 20,
  hammer: 4,
  "load-seconds": 30,
  "idle-seconds": 20,
});
const CLK_TCK = !isMainThread ? 0 : Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseArgs(argv, defaults) {
  const out = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m || !(m[1] in defaults)) throw new Error(`unknown argument ${argv[i]}`);
    const value = m[2] !== undefined ? m[2] : argv[++i];
    out[m[1]] = typeof defaults[m[1]] === "number" ? Number(value) : value;
  }
  return out;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  // The command name may hold blanks; the fields after it are fixed.
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

async function cpuPercentOver(pid, seconds) {
  const c0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const c1 = cpuSeconds(pid);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return ((c1 - c0) / wall) * 100;
}

function request(agent, port, pathname, method = "GET") {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: "127.0.0.1", port, path: pathname, method, agent }, (res) => {
      res.resume();
      res.on("end", () => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        if (res.statusCode >= 300) reject(new Error(`${pathname}: HTTP ${res.statusCode}`));
        else resolve(ms);
      });
    });
    req.on("error", reject);
    req.end();
  });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(name, samples) {
  const s = [...samples].sort((a, b) => a - b);
  const f = (x) => x.toFixed(2).padStart(8);
  return `${name.padEnd(28)} n=${String(s.length).padStart(7)}  p50=${f(percentile(s, 50))} ms  p99=${f(
    percentile(s, 99),
  )} ms  max=${f(s[s.length - 1] ?? NaN)} ms`;
}

async function main() {
  if (!fs.existsSync(args.bin)) throw new Error(`no program at ${args.bin}; pass --bin`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "oradesk-dashbench-"));
  const port = await freePort();
  const udpPort = await freePort();
  const closed = await freePort();
  const nowhere = `http://127.0.0.1:${closed}`;
  const storage = path.join(dir, "data");
  const fqdn = "hy.example.test";
  fs.writeFileSync(
    path.join(dir, "config.json"),
    JSON.stringify({
      subdomain: "hy",
      zone: "example.test",
      email: "",
      dnspodToken: "1,bench-token",
      password: "bench-pass",
      listen: `127.0.0.1:${udpPort}`,
      masqURL: "",
      acmeStaging: false,
      dashboardAddr: `127.0.0.1:${port}`,
      autoStart: false,
    }),
  );
  fs.writeFileSync(
    path.join(dir, "endpoints.json"),
    JSON.stringify({
      acmeProduction: `${nowhere}/acme`,
      acmeStaging: `${nowhere}/acme`,
      dnspodAPI: `${nowhere}/dnspod`,
      geoAPI: `${nowhere}/geo`,
      ipv6Echo: [`http://[::1]:${closed}/`],
      updateBase: nowhere,
      dnsResolvers: [`127.0.0.1:${closed}`],
      caFile: "",
    }),
  );
  // A cached certificate far from expiry lets the services start without
  // an authority.
  fs.mkdirSync(path.join(storage, "acme"), { recursive: true, mode: 0o700 });
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", path.join(storage, "acme/key.pem"), "-out", path.join(storage, "acme/cert.pem"),
    "-days", "90", "-subj", `/CN=${fqdn}`,
  ], { stdio: "ignore" });

  const proc = spawn(args.bin, ["--config", path.join(dir, "config.json"), "--storage", storage, "--no-open"], {
    env: { ...process.env, ORADESK_ENDPOINTS: path.join(dir, "endpoints.json"), TMPDIR: dir },
    stdio: "ignore",
  });
  const cleanup = () => {
    if (proc.exitCode === null) proc.kill("SIGTERM");
  };
  process.on("exit", cleanup);

  const plain = new http.Agent({ keepAlive: false });
  for (let i = 0; ; i++) {
    try {
      await request(plain, port, "/api/state");
      break;
    } catch (e) {
      if (i > 200 || proc.exitCode !== null) throw new Error("the program did not come up");
      await sleep(50);
    }
  }
  console.log(`program pid ${proc.pid}, dashboard 127.0.0.1:${port}, ${os.cpus().length} CPUs, CLK_TCK ${CLK_TCK}`);

  // Let the first updater check (after 5 s) fall into the settle time.
  await sleep(6000);
  const idleStopped = await cpuPercentOver(proc.pid, args["idle-seconds"]);
  console.log(`idle CPU, services stopped, dashboard closed:  ${idleStopped.toFixed(3)} %  (over ${args["idle-seconds"]} s)`);

  await request(plain, port, "/api/start", "POST");
  for (let i = 0; ; i++) {
    const state = await new Promise((resolve, reject) => {
      http.get({ host: "127.0.0.1", port, path: "/api/state", agent: plain }, (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve(JSON.parse(body)));
      }).on("error", reject);
    });
    if (state.state === "running") break;
    if (state.state === "error" || i > 200) throw new Error(`start failed: ${state.err || state.state}`);
    await sleep(50);
  }
  await sleep(3000);
  const idleRunning = await cpuPercentOver(proc.pid, args["idle-seconds"]);
  console.log(`idle CPU, services running, dashboard closed:  ${idleRunning.toFixed(3)} %  (over ${args["idle-seconds"]} s)`);

  // --- load -----------------------------------------------------------------
  const pageState = [];
  const pageOther = [];
  const hammer = [];
  const errorKinds = {};
  const failed = (e) => (errorKinds[e.code || e.message] = (errorKinds[e.code || e.message] || 0) + 1);
  let running = true;

  async function page(i) {
    // Like a browser: a few keep-alive connections per page.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
    const jitter = (i * 1500) / args.pages;
    await sleep(jitter);
    let nextFast = Date.now();
    let nextSlow = Date.now();
    const tasks = [];
    while (running) {
      const now = Date.now();
      if (now >= nextFast) {
        nextFast += 1500;
        tasks.push(request(agent, port, "/api/state").then((ms) => pageState.push(ms), failed));
        tasks.push(request(agent, port, "/api/logs").then((ms) => pageOther.push(ms), failed));
      }
      if (now >= nextSlow) {
        nextSlow += 2500;
        tasks.push(request(agent, port, "/api/clients/aggregates").then((ms) => pageOther.push(ms), failed));
        tasks.push(request(agent, port, "/api/clients/sessions?limit=200").then((ms) => pageOther.push(ms), failed));
      }
      await sleep(Math.max(1, Math.min(nextFast, nextSlow) - Date.now()));
    }
    await Promise.allSettled(tasks);
    agent.destroy();
  }

  function hammerThread() {
    return new Promise((resolve, reject) => {
      const w = new Worker(fileURLToPath(import.meta.url), {
        workerData: { port, seconds: args["load-seconds"] },
      });
      w.once("message", ({ samples, errors: e }) => {
        for (const x of samples) hammer.push(x);
        for (const [k, v] of Object.entries(e)) errorKinds[k] = (errorKinds[k] || 0) + v;
        resolve();
      });
      w.once("error", reject);
    });
  }

  const c0 = cpuSeconds(proc.pid);
  const t0 = process.hrtime.bigint();
  const pages = Array.from({ length: args.pages }, (_, i) => page(i));
  const hammers = Array.from({ length: args.hammer }, () => hammerThread());
  await Promise.all(hammers);
  running = false;
  await Promise.all(pages);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const loadCpu = ((cpuSeconds(proc.pid) - c0) / wall) * 100;

  console.log(`load: ${args.pages} pages polling + ${args.hammer} connections hammering /api/state for ${wall.toFixed(1)} s`);
  console.log(summary("/api/state (hammer)", hammer));
  console.log(summary("/api/state (pages)", pageState));
  console.log(summary("logs + clients (pages)", pageOther));
  console.log(`hammer throughput: ${(hammer.length / wall).toFixed(0)} req/s; failed requests: ${JSON.stringify(errorKinds)}`);
  console.log(`program CPU under load: ${loadCpu.toFixed(1)} % of one core`);

  proc.kill("SIGTERM");
  await new Promise((r) => proc.once("exit", r));
  fs.rmSync(dir, { recursive: true, force: true });
}

if (isMainThread) main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
