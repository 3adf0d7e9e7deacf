// The update banner and overlay against the real program and a local update
// server whose installer download never finishes.
import assert from "node:assert/strict";
import { afterEach, before, after, describe, test } from "node:test";

import {
  Fakes,
  Program,
  assertNoCspViolations,
  deferred,
  launchBrowser,
  openPage,
  overlayWhere,
  readOverlay,
  screenshot,
  until,
} from "./lib/harness.mjs";

const bannerShown = (page) => page.evaluate(() => !document.getElementById("update-banner").classList.contains("hidden"));

describe("dashboard page: updates", () => {
  let fakes, browser, program, context;

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await context?.close();
    await program?.stop();
    await fakes?.stop();
    context = program = fakes = undefined;
    // The page must work within its Content-Security-Policy.
    assertNoCspViolations();
  });

  test("an update started outside the page brings up the overlay and follows the program through its restart", async () => {
    fakes = await new Fakes().start();
    fakes.offerRelease("0.4.0");
    program = await Program.start({ fakes, name: "update-before" });
    let page;
    ({ context, page } = await openPage(browser, program.origin));

    // A check that finds the release offers it in the banner.
    await program.api("POST", "/api/updater/check");
    await until(() => bannerShown(page), "the update banner");
    const banner = await page.evaluate(() => ({
      version: document.getElementById("ub-version").textContent,
      current: document.getElementById("ub-current").textContent,
      size: document.getElementById("ub-size").textContent,
      notes: document.getElementById("ub-notes").textContent,
    }));
    assert.deepEqual(banner, { version: "v0.4.0", current: "v0.3.1", size: "4.0 MB", notes: "修复若干问题\nsecond line" });
    assert.equal(await page.textContent("#ver-link"), "v0.3.1");

    // The tray starts the installation; the page only sees "downloading".
    await program.api("POST", "/api/updater/apply");
    const downloading = await overlayWhere(page, "the download progress", (o) => o.shown && o.detail === "1.0 / 4.0 MB (25%)");
    assert.deepEqual(downloading, {
      shown: true,
      title: "正在更新",
      tone: "",
      phase: "下载新版安装包...",
      bar: "25%",
      detail: "1.0 / 4.0 MB (25%)",
      cancel: false,
    });
    assert.equal(await bannerShown(page), false, "the banner stays hidden during an update");
    await screenshot(page, "update-overlay");

    // The old program goes away: the page waits for the new one.
    const port = program.port;
    const dir = program.dir;
    await program.kill();
    const waiting = await overlayWhere(page, "the restart phase", (o) => o.phase === "正在重启新版本...");
    assert.deepEqual(waiting, {
      shown: true,
      title: "正在更新",
      tone: "",
      phase: "正在重启新版本...",
      bar: null,
      detail: "等待新进程响应（这个过程一般 5-10 秒）",
      cancel: false,
    });

    // A program of the same version answering is not a finished update...
    program = await Program.start({ fakes, dir, port, name: "update-after" });
    const installing = await overlayWhere(page, "the install phase", (o) => o.phase === "正在安装并启动新版...");
    assert.equal(installing.bar, "100%");
    assert.equal(installing.detail, "约 5-15 秒");

    // Only this build's version can run here, so the answers of the new
    // program are the real ones with the version rewritten.
    await page.route("**/api/state", async (route) => {
      const res = await route.fetch();
      const state = await res.json();
      state.updater.currentVersion = "0.4.0";
      await route.fulfill({ response: res, json: state });
    });
    const done = await overlayWhere(page, "the success title", (o) => o.title === "✓ 已更新到 v0.4.0");
    assert.deepEqual(done, {
      shown: true,
      title: "✓ 已更新到 v0.4.0",
      tone: "ok",
      phase: "新版本已启动",
      bar: null,
      detail: "",
      cancel: false,
    });
    await until(async () => !(await readOverlay(page)).shown, "the overlay to close after the success", 10000);
    assert.equal(await page.textContent("#ver-link"), "v0.4.0");
    // The page keeps polling; a poll caught inside the handler when the
    // context closes would fail after this test has ended.
    await page.unrouteAll({ behavior: "wait" });
  });

  test("an update whose new program does not come gives up after 90 s with a way out", async () => {
    fakes = await new Fakes().start();
    fakes.offerRelease("0.4.0");
    program = await Program.start({ fakes, name: "update-stuck" });
    let page;
    ({ context, page } = await openPage(browser, program.origin));
    await program.api("POST", "/api/updater/check");
    await program.api("POST", "/api/updater/apply");
    await overlayWhere(page, "the download progress", (o) => o.phase === "下载新版安装包...");
    const { port, dir } = program;
    await program.kill();
    await overlayWhere(page, "the restart phase", (o) => o.phase === "正在重启新版本...");

    // Nothing answers for 90 s.
    await page.clock.setFixedTime(Date.now() + 91000);
    const offline = await overlayWhere(page, "the offline timeout", (o) => o.phase === "新进程没有起来");
    assert.equal(offline.title, "更新可能失败");
    assert.equal(offline.tone, "bad");
    assert.equal(offline.bar, null);
    assert.match(offline.detail, /vandro_install_\*\.log/);
    assert.equal(offline.cancel, true);

    // The old version answering again after that is no success either.
    program = await Program.start({ fakes, dir, port, name: "update-stuck-after" });
    const stale = await overlayWhere(page, "the online timeout", (o) => o.phase === "等待新版本启动超时");
    assert.equal(stale.title, "更新可能失败");
    assert.equal(stale.cancel, true);
    assert.notEqual(stale.detail, "");

    await page.click("#ov-cancel");
    await until(async () => !(await readOverlay(page)).shown, "the overlay to close");
    await new Promise((r) => setTimeout(r, 1700));
    assert.equal((await readOverlay(page)).shown, false, "cancelled updates stay closed");
  });

  test("a refused apply request closes the overlay and shows the server's message", async () => {
    fakes = await new Fakes().start();
    fakes.offerRelease("0.4.0");
    program = await Program.start({ fakes, name: "update-refused" });
    let page;
    ({ context, page } = await openPage(browser, program.origin));
    await program.api("POST", "/api/updater/check");
    await until(() => bannerShown(page), "the update banner");

    // The apply request is held until the release has been withdrawn on
    // the server, so the program's own refusal comes back.
    const held = deferred();
    const release = deferred();
    await page.route("**/api/updater/apply", async (route) => {
      held.resolve();
      await release.promise;
      await route.continue();
    });
    await page.click("#ub-apply");
    await held.promise;
    const preparing = await readOverlay(page);
    assert.equal(preparing.shown, true);
    assert.equal(preparing.phase, "准备下载 v0.4.0...");
    assert.equal(preparing.bar, "0%");

    fakes.offerRelease("0.3.1");
    await program.api("POST", "/api/updater/check");
    assert.equal((await program.state()).updater.available, undefined);
    release.resolve();

    await until(async () => !(await readOverlay(page)).shown, "the overlay to close");
    const toast = await page.$eval("#toast", (el) => ({ text: el.textContent, error: el.classList.contains("error") }));
    assert.deepEqual(toast, { text: "更新失败: no update available\n", error: true });
    assert.equal(await bannerShown(page), false);
  });

  test("a skipped release leaves the banner but the footer link still installs it", async () => {
    fakes = await new Fakes().start();
    fakes.offerRelease("0.4.0");
    program = await Program.start({ fakes, name: "update-skip" });
    let page;
    ({ context, page } = await openPage(browser, program.origin));
    let prompt = "";
    page.removeAllListeners("dialog");
    page.on("dialog", (d) => {
      prompt = d.message();
      d.accept();
    });
    await program.api("POST", "/api/updater/check");
    await until(() => bannerShown(page), "the update banner");

    await page.click("#ub-skip");
    await until(async () => (await page.textContent("#toast")) === "已跳过 v0.4.0", "the skip toast");
    assert.equal(prompt, "跳过 v0.4.0？以后这个版本不会再提醒，下个版本仍会提醒。");
    assert.deepEqual((await program.state()).updater.skipped, ["0.4.0"]);
    // A later check finds the release again; it stays out of the banner.
    await program.api("POST", "/api/updater/check");
    assert.equal((await program.state()).updater.available.version, "0.4.0");
    await new Promise((r) => setTimeout(r, 1700));
    assert.equal(await bannerShown(page), false);

    await page.click("#ver-link");
    const o = await overlayWhere(page, "the download progress", (x) => x.shown && x.phase === "下载新版安装包...");
    assert.equal(o.title, "正在更新");
  });
});
