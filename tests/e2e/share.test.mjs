// The overview's client link card against the real program: hidden while
// the settings are incomplete, the link masked until shown, copied exactly,
// and the QR code put away again when the operator looks elsewhere.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  ARTIFACTS,
  COMPLETE_SETTINGS,
  Fakes,
  MASK,
  Program,
  assertNoCspViolations,
  closeAll,
  firstStatePoll,
  launchBrowser,
  until,
  watchContentPolicy,
} from "./lib/harness.mjs";

const PASSWORD = 'p@ss:w/rd?#&%+ 中文"';
const FQDN = `${COMPLETE_SETTINGS.subdomain}.${COMPLETE_SETTINGS.zone}`;

// Percent-encodes everything outside the URI's unreserved set.
const strict = (s) =>
  encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

const cardShown = (page) =>
  page.evaluate(() => getComputedStyle(document.getElementById("share-card")).display !== "none");

function readQr(page) {
  return page.evaluate(() => {
    const box = document.getElementById("share-qr");
    const svg = box.querySelector("svg");
    return {
      shown: getComputedStyle(box).display !== "none",
      svg: svg ? svg.getAttribute("viewBox") : null,
      button: document.getElementById("share-qr-toggle").textContent,
    };
  });
}

describe("dashboard page: client link card", () => {
  let fakes, program, browser, context, page;
  const shareAnswers = [];

  before(async () => {
    fakes = await new Fakes().start();
    program = await Program.start({ fakes, name: "share" });
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 720, height: 700 }, locale: "zh-CN" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.origin });
    page = await context.newPage();
    await watchContentPolicy(page);
    page.on("response", (r) => {
      if (new URL(r.url()).pathname === "/api/share") shareAnswers.push(r.status());
    });
    await page.goto(program.origin + "/");
    await firstStatePoll(page);
  });
  // The page must work within its Content-Security-Policy.
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await closeAll({ context, browser, program, fakes });
  });

  test("incomplete settings: no card, and the API answers 409 with a start's messages", async () => {
    await until(() => shareAnswers.includes(409), "the page to ask for the link");
    assert.equal(await cardShown(page), false);

    const res = await fetch(program.origin + "/api/share");
    const text = await res.text();
    assert.equal(res.status, 409);
    assert.equal(res.headers.get("cache-control"), "no-store");
    assert.match(text, /^配置不完整: 缺少 zone/);
    await program.api("POST", "/api/start");
    const state = await until(async () => {
      const s = await program.state();
      return s.state === "error" ? s : null;
    }, "the refused start");
    assert.equal(text, state.err + "\n");
  });

  test("saved settings bring the card; the link stays masked until shown", async () => {
    await page.click('#tabs button:text-is("配置")');
    await page.fill('input[name="subdomain"]', COMPLETE_SETTINGS.subdomain);
    await page.fill('input[name="zone"]', COMPLETE_SETTINGS.zone);
    await page.fill('input[name="dnspodToken"]', COMPLETE_SETTINGS.dnspodToken);
    await page.fill('input[name="password"]', PASSWORD);
    await page.click("#btn-save");
    await until(async () => (await page.textContent("#toast")) === "配置已保存", "the save toast");
    await page.click('#tabs button:text-is("概览")');
    await until(() => cardShown(page), "the card to appear");

    const { uri, svg } = await program.api("GET", "/api/share");
    const label = strict(`Nimbrel服务端 ${FQDN}`);
    assert.equal(uri, `hysteria2://${strict(PASSWORD)}@${FQDN}:${program.udpPort}/?sni=${FQDN}#${label}`);
    assert.match(svg, /^<svg /);

    const masked = `hysteria2://${MASK}@${FQDN}:${program.udpPort}/?sni=${FQDN}#${label}`;
    assert.equal(await page.textContent("#share-uri"), masked);
    assert.equal(await page.textContent("#share-reveal"), "显示");
    await page.click("#share-reveal");
    assert.equal(await page.textContent("#share-uri"), uri);
    assert.equal(await page.textContent("#share-reveal"), "隐藏");
    await page.click("#share-reveal");
    assert.equal(await page.textContent("#share-uri"), masked);
  });

  test("copy puts the exact link on the clipboard, masked or not", async () => {
    const { uri } = await program.api("GET", "/api/share");
    await page.evaluate(() => navigator.clipboard.writeText("something else"));
    await page.click("#share-copy");
    await until(async () => (await page.textContent("#toast")) === "已复制客户端链接", "the copy toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), uri);
    assert.equal(await page.textContent("#share-uri"), uri.replace(/\/\/[^@]*@/, `//${MASK}@`));
  });

  test("the QR code shows on demand and is put away on a tab change or in the background", async () => {
    const { svg } = await program.api("GET", "/api/share");
    const viewBox = svg.match(/viewBox="([^"]+)"/)[1];
    assert.deepEqual(await readQr(page), { shown: false, svg: null, button: "显示二维码" });

    await page.click("#share-qr-toggle");
    assert.deepEqual(await readQr(page), { shown: true, svg: viewBox, button: "隐藏二维码" });
    await until(
      () => page.evaluate(() => !document.getElementById("toast").classList.contains("show")),
      "the copy toast to go",
    );
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const shot = path.join(ARTIFACTS, "share-card.png");
    await page.locator("#share-card").screenshot({ path: shot });
    assert.ok(fs.statSync(shot).size > 3000, "the card's screenshot looks empty");

    // Another tab of the page.
    await page.click("#share-reveal");
    await page.click('#tabs button:text-is("日志")');
    await page.click('#tabs button:text-is("概览")');
    assert.deepEqual(await readQr(page), { shown: false, svg: null, button: "显示二维码" });
    assert.ok((await page.textContent("#share-uri")).includes(MASK), "the link is masked again");

    // Going to the background. Headless Chromium keeps every page visible
    // (minimised windows and tabs behind others included), so the page gets
    // what a real window sends it: hidden state and its change event.
    await page.click("#share-qr-toggle");
    assert.equal((await readQr(page)).shown, true);
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        if (h) {
          Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
          Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        } else {
          delete document.hidden;
          delete document.visibilityState;
        }
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    assert.deepEqual(await readQr(page), { shown: false, svg: null, button: "显示二维码" });
    await setHidden(false);
    assert.equal(await page.evaluate(() => document.visibilityState), "visible");
    assert.deepEqual(await readQr(page), { shown: false, svg: null, button: "显示二维码" });
    assert.equal(await cardShown(page), true);
  });
});
