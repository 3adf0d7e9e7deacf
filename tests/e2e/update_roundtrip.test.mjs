// The whole update of an installed program, nothing recorded or faked on the
// program's side: this build is installed by its own installer into a
// private HOME and runs from there; a local update server offers the next
// release (the same sources built with the next version) with its real
// installer; 立即更新 on the page downloads, verifies and runs it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  COMPLETE_SETTINGS,
  Fakes,
  ORADESK_BIN,
  Program,
  assertNoCspViolations,
  launchBrowser,
  openPage,
  overlayWhere,
  readOverlay,
  screenshot,
  tempDir,
  until,
  writeCachedCert,
} from "./lib/harness.mjs";

const NEXT_BIN = process.env.ORADESK_NEXT_BIN || "";
const VERSION = process.env.ORADESK_VERSION || "";
const NEXT_VERSION = process.env.ORADESK_NEXT_VERSION || "";
const SOURCE_DIR = process.env.ORADESK_SOURCE_DIR || "";
const SLUG = "vandro-server";
const FQDN = `${COMPLETE_SETTINGS.subdomain}.${COMPLETE_SETTINGS.zone}`;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

function makeInstaller(version, program, outDir, urlBase) {
  execFileSync(
    path.join(SOURCE_DIR, "scripts/make-linux-installer.sh"),
    [version, path.dirname(program), outDir, urlBase],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  return {
    file: path.join(outDir, `${SLUG}-setup-${version}.run`),
    manifest: JSON.parse(fs.readFileSync(path.join(outDir, "latest.json"), "utf8")),
  };
}

// Processes running the installed executable, replaced or not.
function runningFrom(exe) {
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const link = fs.readlinkSync(`/proc/${entry}/exe`);
      if (link === exe || link === `${exe} (deleted)`) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// An installed copy of this build in a HOME of its own, running from its
// install folder with settings and history beside it.
class Installation {
  static async create({ fakes, installer, name }) {
    const inst = new Installation();
    inst.work = tempDir(name);
    inst.home = path.join(inst.work, "home");
    fs.mkdirSync(inst.home);
    inst.env = { HOME: inst.home, XDG_CONFIG_HOME: path.join(inst.home, ".config") };
    const env = { ...process.env, ...inst.env };
    delete env.DISPLAY;
    execFileSync(installer, ["/SILENT", `/LOG=${path.join(inst.work, "first-install.log")}`], {
      env,
      stdio: "ignore",
    });
    inst.appDir = path.join(inst.home, ".local/lib", SLUG);
    inst.exe = path.join(inst.appDir, "oradesk");

    const data = path.join(inst.appDir, "data");
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    writeCachedCert(data, FQDN, 60);
    fs.writeFileSync(
      path.join(data, "stats.json"),
      JSON.stringify({ totalConns: 41, bytesUp: 123456789, bytesDown: 987654321 }, null, 2),
    );
    fs.writeFileSync(
      path.join(data, "clients.json"),
      JSON.stringify({
        sessions: [
          {
            id: "0123456789abcdef0123456789abcdef",
            clientIP: "2001:db8::7",
            clientPort: 50123,
            startedAt: "2026-03-01T08:00:00Z",
            endedAt: "2026-03-01T09:30:00Z",
            bytesUp: 5000,
            bytesDown: 70000,
            geo: { country: "Testland", city: "Harbour", isp: "Loop Net" },
            disconnErr: "timeout: no recent network activity",
          },
        ],
        geoCache: { "2001:db8::7": { country: "Testland", city: "Harbour", isp: "Loop Net" } },
      }),
    );
    inst.program = await Program.start({
      fakes,
      name,
      bin: inst.exe,
      dir: inst.appDir,
      workDir: inst.work,
      env: inst.env,
      settings: { ...COMPLETE_SETTINGS, autoStart: true },
    });
    await inst.untilRunning(inst.program);
    return inst;
  }

  async untilRunning(program) {
    return until(async () => {
      const s = await program.state();
      return s.state === "running" ? s : null;
    }, "the proxy service to run");
  }

  // What the program shows of its settings and history.
  async record(program) {
    const state = await program.state();
    return {
      config: await program.api("GET", "/api/config"),
      fqdn: state.fqdn,
      listen: state.listen,
      lifetime: [state.stats.lifetimeConns, state.stats.lifetimeBytesUp, state.stats.lifetimeBytesDown],
      aggregates: await program.api("GET", "/api/clients/aggregates"),
      sessions: await program.api("GET", "/api/clients/sessions?limit=200"),
    };
  }

  exeDigest() {
    return sha256(fs.readFileSync(this.exe));
  }

  installLogs() {
    return fs.readdirSync(this.program.tmp).filter((f) => /^vandro_install_\d+\.log$/.test(f));
  }

  async remove() {
    await this.program?.kill();
    for (const pid of runningFrom(this.exe)) process.kill(pid, "SIGKILL");
    await until(() => runningFrom(this.exe).length === 0, "the installed program to end");
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}

describe("installed program: update round trip", { skip: !NEXT_BIN && "no next-version build" }, () => {
  let fakes, browser, context, installation, current, next, tampered;

  before(async () => {
    fakes = await new Fakes().start();
    const out = tempDir("installers");
    current = makeInstaller(VERSION, ORADESK_BIN, path.join(out, "current"), `${fakes.origin}/dl`);
    next = makeInstaller(NEXT_VERSION, NEXT_BIN, path.join(out, "next"), `${fakes.origin}/dl`);
    next.bytes = fs.readFileSync(next.file);
    // The same file with one byte of its payload changed on the way.
    tampered = Buffer.from(next.bytes);
    tampered[tampered.length - 100] ^= 0xff;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await fakes?.stop();
  });
  afterEach(async () => {
    await context?.close();
    await installation?.remove();
    context = installation = undefined;
    fakes.manifest = null;
    fakes.files.clear();
    assertNoCspViolations();
  });

  async function offerAndClickUpdate(body) {
    fakes.manifest = next.manifest;
    fakes.files.set(new URL(next.manifest.url).pathname, body);
    const { program } = installation;
    let page;
    ({ context, page } = await openPage(browser, program.origin));
    await program.api("POST", "/api/updater/check");
    await until(
      () => page.evaluate(() => !document.getElementById("update-banner").classList.contains("hidden")),
      "the update banner",
    );
    assert.equal(await page.textContent("#ub-version"), `v${NEXT_VERSION}`);
    await page.click("#ub-apply");
    return page;
  }

  test("立即更新 replaces the running program with the next version, settings and history kept", async () => {
    installation = await Installation.create({ fakes, installer: current.file, name: "roundtrip" });
    const old = installation.program;
    const oldPid = old.proc.pid;
    const before = await installation.record(old);
    assert.deepEqual(before.lifetime, [41, 123456789, 987654321], "history seeded");
    assert.equal(before.sessions.length, 1);
    const configBytes = fs.readFileSync(old.configPath);
    const exeBefore = installation.exeDigest();

    const page = await offerAndClickUpdate(next.bytes);
    await old.exited;
    const done = await overlayWhere(
      page,
      "the page to see the new version",
      (o) => o.title === `✓ 已更新到 v${NEXT_VERSION}`,
      60000,
    );
    assert.equal(done.phase, "新版本已启动");
    await screenshot(page, "update-roundtrip-done");
    await until(async () => !(await readOverlay(page)).shown, "the overlay to close", 10000);
    assert.equal(await page.textContent("#ver-link"), `v${NEXT_VERSION}`);

    // One new process, from the installed file, which now is the next build.
    const [newPid, ...others] = runningFrom(installation.exe);
    assert.deepEqual(others, []);
    assert.notEqual(newPid, oldPid);
    assert.notEqual(installation.exeDigest(), exeBefore);
    const state = await installation.untilRunning(old);
    assert.equal(state.updater.currentVersion, NEXT_VERSION);
    assert.deepEqual(await installation.record(old), before);
    assert.deepEqual(fs.readFileSync(old.configPath), configBytes);

    // The installer wrote its log where the old program said it would.
    const launched = old.output.match(/updater: launched installer \(detached\), log=(\S+)/);
    assert.ok(launched, `no launch line in:\n${old.output}`);
    assert.equal(launched[1], path.join(old.tmp, `vandro_install_${oldPid}.log`));
    const log = fs.readFileSync(launched[1], "utf8");
    assert.match(log, new RegExp(`Setup of Nimbrel服务端 ${NEXT_VERSION.replace(/\./g, "\\.")} started`));
    assert.match(log, /Command line: \/SILENT \/CLOSEAPPLICATIONS \/RESTARTAPPLICATIONS \/NOCANCEL \/SUPPRESSMSGBOXES \/LOG=/);
    // Whether the installer still saw the old program quitting depends on
    // how fast it unpacked; either way it starts the program again.
    assert.match(log, new RegExp(`Process ${oldPid}(, which started this update,)? has quit`));
    assert.match(log, /Started: .*--config/);
    assert.match(log, /finished\.$/m);
  });

  test("a tampered installer is never run: the old version keeps running, its files untouched", async () => {
    installation = await Installation.create({ fakes, installer: current.file, name: "tampered" });
    const { program } = installation;
    const exeBefore = installation.exeDigest();
    const before = await installation.record(program);

    const page = await offerAndClickUpdate(tampered);
    const updater = await until(async () => {
      const u = (await program.state()).updater;
      return u.lastErr && !u.downloading ? u : null;
    }, "the download to fail");
    assert.equal(updater.lastErr, `download: SHA256 mismatch: got ${sha256(tampered)}, want ${next.manifest.sha256}`);
    assert.equal(updater.lastInstallLog, undefined);
    assert.equal(updater.currentVersion, VERSION);

    assert.equal(program.proc.exitCode, null, "the old program still runs");
    assert.deepEqual(runningFrom(installation.exe), [program.proc.pid]);
    assert.equal(installation.exeDigest(), exeBefore);
    assert.deepEqual(await installation.record(program), before);
    assert.deepEqual(installation.installLogs(), []);
    assert.deepEqual(
      fs.readdirSync(program.tmp).filter((f) => f.startsWith("vandro_update_")),
      [],
      "the rejected download is removed",
    );

    // The page waits for a new version that cannot come, then says so.
    await page.clock.setFixedTime(Date.now() + 91000);
    const stuck = await overlayWhere(page, "the update to be given up", (o) => o.phase === "等待新版本启动超时");
    assert.equal(stuck.title, "更新可能失败");
  });

  test("a failed installation leaves its log where the page's failure text says", async () => {
    installation = await Installation.create({ fakes, installer: current.file, name: "failed-install" });
    const old = installation.program;
    const oldPid = old.proc.pid;
    const exeBefore = installation.exeDigest();
    // A directory where the installer stages the new executable: the copy
    // can never be renamed over the program.
    fs.mkdirSync(path.join(installation.appDir, ".oradesk.new"));

    const page = await offerAndClickUpdate(next.bytes);
    await old.exited;
    const logPath = path.join(old.tmp, `vandro_install_${oldPid}.log`);
    await until(
      () => fs.existsSync(logPath) && fs.readFileSync(logPath, "utf8").includes("Installation aborted"),
      "the installer to give up",
    );

    await page.clock.setFixedTime(Date.now() + 91000);
    const failed = await overlayWhere(page, "the page to give up", (o) => o.phase === "新进程没有起来");
    assert.equal(failed.title, "更新可能失败");
    // The page names the temporary folder and the log's name pattern.
    assert.match(failed.detail, /临时文件夹.*vandro_install_\*\.log/);
    assert.deepEqual(installation.installLogs(), [path.basename(logPath)]);
    const log = fs.readFileSync(logPath, "utf8");
    assert.match(log, /Error: cannot replace oradesk/);
    assert.equal(installation.exeDigest(), exeBefore, "the old executable is whole");
    assert.deepEqual(runningFrom(installation.exe), []);
  });
});
