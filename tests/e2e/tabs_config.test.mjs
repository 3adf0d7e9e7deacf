// The page's tab memory and the settings form with stored secrets, against
// the real program.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { COMPLETE_SETTINGS, Fakes, assertNoCspViolations, MASK, Program, launchBrowser, openPage, until } from "./lib/harness.mjs";

const TAB_KEY = "nimbrel_server_tab";

async function activeTab(page) {
  return page.evaluate(() => {
    const buttons = [...document.querySelectorAll("#tabs button.active")].map((b) => b.dataset.tab);
    const panes = [...document.querySelectorAll(".pane")]
      .filter((p) => getComputedStyle(p).display !== "none")
      .map((p) => p.id);
    return { buttons, panes };
  });
}

describe("dashboard page: tabs and settings", () => {
  let fakes, program, browser;

  before(async () => {
    fakes = await new Fakes().start();
    program = await Program.start({ fakes, settings: COMPLETE_SETTINGS, name: "tabs-config" });
    browser = await launchBrowser();
  });
  // The page must work within its Content-Security-Policy.
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await browser?.close();
    await program?.stop();
    await fakes?.stop();
  });

  test("opens on the overview with nothing saved and reopens on the last chosen tab", async () => {
    const { context, page } = await openPage(browser, program.origin);
    try {
      // The program finds its dashboard windows by this exact title.
      assert.equal(await page.title(), "Nimbrel服务端");
      assert.deepEqual(await activeTab(page), { buttons: ["overview"], panes: ["pane-overview"] });

      const labels = { clients: "客户端", config: "配置", logs: "日志", overview: "概览" };
      for (const [key, label] of Object.entries(labels)) {
        await page.click(`#tabs button:text-is("${label}")`);
        await page.reload();
        assert.deepEqual(await activeTab(page), { buttons: [key], panes: [`pane-${key}`] }, key);
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), TAB_KEY), key);
      }

      // A value left by another version of the page must not leave every
      // pane hidden.
      await page.evaluate((k) => localStorage.setItem(k, "statistics"), TAB_KEY);
      await page.reload();
      assert.deepEqual(await activeTab(page), { buttons: ["overview"], panes: ["pane-overview"] });
    } finally {
      await context.close();
    }

    // A new window with its own storage starts on the overview again.
    const fresh = await openPage(browser, program.origin);
    try {
      assert.deepEqual(await activeTab(fresh.page), { buttons: ["overview"], panes: ["pane-overview"] });
    } finally {
      await fresh.context.close();
    }
  });

  test("stored secrets are shown masked and stay stored when the form is saved", async () => {
    const { context, page } = await openPage(browser, program.origin);
    try {
      await page.click('#tabs button:text-is("配置")');
      await until(async () => (await page.inputValue("#f-zone")) === COMPLETE_SETTINGS.zone, "the form to load");

      assert.equal(await page.inputValue('input[name="password"]'), MASK);
      assert.equal(await page.inputValue('input[name="dnspodToken"]'), MASK);
      const shown = await page.evaluate(() =>
        document.body.innerText + [...document.querySelectorAll("input")].map((i) => i.value).join("\n"),
      );
      for (const secret of [COMPLETE_SETTINGS.password, COMPLETE_SETTINGS.dnspodToken]) {
        assert.ok(!shown.includes(secret), "a stored secret reached the page");
      }
      assert.equal(await page.inputValue('input[name="listen"]'), `127.0.0.1:${program.udpPort}`);
      assert.equal(await page.isChecked('input[name="autoStart"]'), false);
      // The owner's network: a proxy setting, closed unless allowed.
      const lan = await page.$eval('input[name="allowLan"]', (i) => [
        i.closest("label").textContent.trim(),
        i.closest(".panel").querySelector("h2").textContent,
        i.closest("label").nextElementSibling.textContent,
      ]);
      assert.deepEqual(lan.slice(0, 2), ["允许访问局域网", "代理服务"]);
      assert.match(lan[2], /路由器.*本机自己的服务/);
      assert.equal(await page.isChecked('input[name="allowLan"]'), false);

      // Change other fields, leave the masked secrets alone.
      await page.fill('input[name="email"]', "new-contact@example.test");
      await page.check('input[name="acmeStaging"]');
      await page.check('input[name="allowLan"]');
      await page.click("#btn-save");
      await until(async () => (await page.textContent("#toast")) === "配置已保存", "the saved toast");

      const saved = program.savedConfig();
      assert.equal(saved.password, COMPLETE_SETTINGS.password);
      assert.equal(saved.dnspodToken, COMPLETE_SETTINGS.dnspodToken);
      assert.equal(saved.email, "new-contact@example.test");
      assert.equal(saved.acmeStaging, true);
      assert.equal(saved.allowLan, true);
      assert.equal(saved.autoStart, false);
      assert.equal(saved.dashboardAddr, `127.0.0.1:${program.port}`, "the form has no dashboard address");

      // After a reload the form shows the saved values and the mask again.
      await page.reload();
      await until(async () => (await page.inputValue("#f-email")) === "new-contact@example.test", "the reloaded form");
      assert.equal(await page.inputValue('input[name="password"]'), MASK);
      assert.equal(await page.isChecked('input[name="acmeStaging"]'), true);
      assert.equal(await page.isChecked('input[name="allowLan"]'), true);

      // A secret typed over the mask does replace the stored one.
      await page.fill('input[name="password"]', "replaced-pass");
      await page.uncheck('input[name="allowLan"]');
      await page.click("#btn-save");
      await until(() => program.savedConfig().password === "replaced-pass", "the new password on disk");
      assert.equal(program.savedConfig().dnspodToken, COMPLETE_SETTINGS.dnspodToken);
      assert.equal(program.savedConfig().allowLan, false);
    } finally {
      await context.close();
    }
  });

  test("quitting from the page ends the program and leaves only the farewell note", async () => {
    const { context, page } = await openPage(browser, program.origin);
    try {
      let prompt = "";
      page.removeAllListeners("dialog");
      page.on("dialog", (d) => {
        prompt = d.message();
        d.accept();
      });
      await page.click("#btn-quit");
      await until(async () => (await page.textContent("body")).trim() === "已退出，可以关闭此窗口。", "the farewell note");
      assert.equal(prompt, "完全退出Nimbrel服务端？这会停止代理服务并关闭进程。");
      const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
      assert.deepEqual(exit, { code: 0, sig: null }, "the program should end normally");
      // Polls that now fail must not bring anything back.
      await new Promise((r) => setTimeout(r, 1700));
      assert.equal((await page.textContent("body")).trim(), "已退出，可以关闭此窗口。");
    } finally {
      await context.close();
    }
  });
});
