// One program walked through its service states with the page's own
// buttons; while it runs, a real proxy client holds a session open and the
// certificate's remaining days are read against a shifted browser clock.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  COMPLETE_SETTINGS,
  assertNoCspViolations,
  closeAll,
  Fakes,
  Program,
  firstStatePoll,
  launchBrowser,
  openPage,
  openProxySession,
  pngSize,
  screenshot,
  tempDir,
  until,
  writeCachedCert,
} from "./lib/harness.mjs";

const FQDN = `${COMPLETE_SETTINGS.subdomain}.${COMPLETE_SETTINGS.zone}`;
const DAY = 86400000;
const AMBER = "rgb(230, 162, 60)";

// A client from an earlier run whose proxy refused three of its targets.
const EARLIER_CLIENT = "2001:db8::7";
function writeEarlierHistory(storage) {
  fs.mkdirSync(storage, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(storage, "clients.json"),
    JSON.stringify({
      sessions: [
        {
          id: "0123456789abcdef0123456789abcdef",
          clientIP: EARLIER_CLIENT,
          clientPort: 50123,
          startedAt: "2026-03-01T08:00:00Z",
          endedAt: "2026-03-01T09:30:00Z",
          bytesUp: 5000,
          bytesDown: 70000,
          refused: 3,
          geo: { country: "Elsewhere" },
        },
      ],
    }),
    { mode: 0o600 },
  );
}

// The cells of the table row whose client address is `ip`.
function rowOf(page, body, ip) {
  return page.$$eval(`#${body} tr`, (rows, ip) => {
    const row = rows.find((r) => [...r.cells].some((c) => c.textContent === ip));
    return row ? [...row.cells].map((c) => [c.className, c.textContent]) : null;
  }, ip);
}

// What the header shows for each service state.
const HEADER = {
  stopped: { pill: "pill stopped", text: "已停止", pulse: false, startDisabled: false, stopDisabled: true },
  starting: { pill: "pill starting", text: "启动中", pulse: true, startDisabled: true, stopDisabled: false },
  running: { pill: "pill running", text: "运行中", pulse: true, startDisabled: true, stopDisabled: false },
  error: { pill: "pill error", text: "错误", pulse: false, startDisabled: false, stopDisabled: false },
};

function readHeader(page) {
  return page.evaluate(() => {
    const pill = document.getElementById("pill");
    const banner = document.getElementById("err-banner");
    return {
      pill: pill.className,
      text: document.getElementById("pill-text").textContent,
      pulse: getComputedStyle(pill.querySelector(".dot")).animationName === "pulse",
      startDisabled: document.getElementById("btn-start").disabled,
      stopDisabled: document.getElementById("btn-stop").disabled,
      banner: banner.classList.contains("hidden") ? null : banner.textContent,
    };
  });
}

async function expectHeader(page, state, bannerCheck) {
  const want = HEADER[state];
  const seen = await until(async () => {
    const h = await readHeader(page);
    return h.pill === want.pill ? h : null;
  }, `the pill to show "${state}"`);
  const { banner, ...rest } = seen;
  assert.deepEqual(rest, want, state);
  bannerCheck(banner);
}

describe("dashboard page: service states against the real program", () => {
  let fakes, program, browser, context, page;

  before(async () => {
    fakes = await new Fakes().start();
    const dir = tempDir("states");
    writeEarlierHistory(path.join(dir, "data"));
    program = await Program.start({ fakes, name: "states", dir });
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program.origin));
  });
  // The page must work within its Content-Security-Policy.
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await closeAll({ context, browser, program, fakes });
  });

  test("the pill, error banner and buttons follow stopped, error, starting and running", async () => {
    await expectHeader(page, "stopped", (b) => assert.equal(b, null));

    // Incomplete settings: the start is refused with the problems listed.
    await page.click("#btn-start");
    await until(async () => (await page.textContent("#toast")) === "正在启动...", "the start toast");
    await expectHeader(page, "error", (b) => assert.match(b, /^错误：配置不完整: .+; /));

    // Complete settings, but the authority does not answer yet: the
    // certificate step keeps the service in "starting".
    await program.api("PUT", "/api/config", { ...COMPLETE_SETTINGS, listen: "" });
    fakes.acmeMode = "hold";
    await page.click("#btn-start");
    await fakes.acmeSeen.promise;
    await expectHeader(page, "starting", (b) => assert.equal(b, null));

    // The authority fails: the start ends in an error naming the step.
    fakes.releaseAcme();
    await expectHeader(page, "error", (b) => assert.match(b, /^错误：cert: /));

    // With a cached certificate far from expiry nothing is issued and the
    // proxy comes up.
    writeCachedCert(program.storage, FQDN, 60);
    await page.click("#btn-start");
    await expectHeader(page, "running", (b) => assert.equal(b, null));
    assert.equal(await page.textContent("#s-listen"), `127.0.0.1:${program.udpPort}`);
    assert.equal(await page.textContent("#s-fqdn"), FQDN);
    assert.match(await page.textContent("#s-uptime"), /^\d+s$/);
    assert.equal(await page.textContent("#c-issuer"), "Loopback Test CA");
  });

  test("an open proxy session shows as online in both client tables", async () => {
    await page.click('#tabs button:text-is("客户端")');
    const session = await openProxySession({
      udpPort: program.udpPort,
      password: COMPLETE_SETTINGS.password,
      sni: FQDN,
    });
    try {
      const aggCells = () => page.$$eval("#agg-body tr:first-child td", (tds) => tds.map((t) => [t.className, t.textContent]));
      const sessCells = () => page.$$eval("#sess-body tr:first-child td", (tds) => tds.map((t) => [t.className, t.textContent]));

      const agg = await until(async () => {
        const cells = await aggCells();
        return cells.length === 9 && cells[0][1] === "127.0.0.1" && cells[1][1] !== "—" ? cells : null;
      }, "the aggregate row with its location");
      assert.equal(agg[0][1], "127.0.0.1");
      // Server texts are inserted as text, never as markup.
      assert.equal(agg[1][1], "Testland / North <Shore> / Port & Harbour · <b>Loop</b> Net");
      assert.deepEqual(agg[2], ["online", "● 在线"]);
      assert.equal(agg[3][1], "1");
      assert.equal(agg[6][1], "0", "nothing refused");

      const first = await sessCells();
      assert.equal(first.length, 9);
      assert.deepEqual(first[1], ["online", "● 在线"], "an open session has no end time");
      assert.equal(first[2][1], "127.0.0.1");
      assert.equal(first[7][1], "0", "nothing refused");
      assert.equal(first[8][1], "", "an open session has no end reason");
      assert.match(first[4][1], /^\d+s$/);
      // The duration of an open session keeps growing with each poll.
      await until(async () => (await sessCells())[4][1] !== first[4][1], "the duration to grow", 12000);
    } finally {
      await session.close();
    }

    // Once the client is gone the session has an end and the address is offline.
    await until(async () => {
      const cells = await page.$$eval("#agg-body tr:first-child td", (tds) => tds.map((t) => t.textContent));
      return cells[2] === "离线";
    }, "the address to go offline", 20000);
    const ended = await page.$$eval("#sess-body tr:first-child td", (tds) => tds.map((t) => t.textContent));
    assert.notEqual(ended[1], "● 在线");
    assert.match(ended[1], /^\d\d:\d\d:\d\d$|^\d+\/\d+ \d\d:\d\d$/);
    assert.notEqual(ended[8], "", "a closed session states how it ended");
  });

  test("the targets refused to a client show in both client tables", async () => {
    await page.click('#tabs button:text-is("客户端")');
    const heads = (table) => page.$$eval(`#${table} th`, (ths) => ths.map((t) => t.textContent));
    // Each count sits under its heading, between the bytes down and what follows.
    const agg = await until(() => rowOf(page, "agg-body", EARLIER_CLIENT), "the earlier client's summary");
    assert.deepEqual((await heads("pane-clients .panel:nth-of-type(1)")).slice(5, 8), ["累计下行", "累计被拒", "首次连接"]);
    assert.deepEqual(agg.slice(5, 7).map((c) => c[1]), ["68.4 KB", "3"]);
    const session = await until(() => rowOf(page, "sess-body", EARLIER_CLIENT), "the earlier client's session");
    assert.deepEqual((await heads("pane-clients .panel:nth-of-type(2)")).slice(6, 9), ["下行", "被拒", "断开原因"]);
    assert.deepEqual(session.slice(6, 9).map((c) => c[1]), ["68.4 KB", "3", "正常关闭"]);
  });

  test("each pane is captured at the window size", async () => {
    // The form is read once per page load; show the settings as they are now.
    await page.reload();
    await firstStatePoll(page);
    const files = [];
    for (const [key, label] of [["overview", "概览"], ["clients", "客户端"], ["config", "配置"], ["logs", "日志"]]) {
      await page.click(`#tabs button:text-is("${label}")`);
      if (key === "logs") {
        await until(async () => (await page.$$("#logbox div")).length > 0, "log lines");
      }
      files.push(await screenshot(page, `pane-${key}`));
    }
    for (const file of files) {
      assert.deepEqual(pngSize(file), { width: 720, height: 700 }, path.basename(file));
      assert.ok(fs.statSync(file).size > 5000, `${file} looks empty`);
    }
  });

  test("remaining certificate days turn to the warning colour below 14", async () => {
    await page.click('#tabs button:text-is("概览")');
    const snapshot = await program.state();
    const { cert } = snapshot;
    assert.equal(cert.hasCert, true, JSON.stringify(snapshot));
    assert.equal(
      await page.textContent("#c-validity"),
      `${cert.notBefore.slice(0, 10)} → ${cert.notAfter.slice(0, 10)}`,
    );
    const notAfter = Date.parse(cert.notAfter);

    const cases = [
      { before: 14 * DAY + 6 * 3600000, text: "14 天", warn: false },
      { before: 14 * DAY, text: "14 天", warn: false },
      { before: 14 * DAY - 1000, text: "13 天", warn: true },
      { before: 13 * DAY + 12 * 3600000, text: "13 天", warn: true },
      { before: 40 * DAY, text: "40 天", warn: false },
    ];
    for (const c of cases) {
      await page.clock.setFixedTime(notAfter - c.before);
      const seen = await until(async () => {
        const v = await page.$eval("#c-days", (el) => ({
          text: el.textContent,
          warn: el.classList.contains("warn"),
          color: getComputedStyle(el).color,
        }));
        return v.text === c.text ? v : null;
      }, `"${c.text}"`);
      assert.equal(seen.warn, c.warn, c.text);
      assert.equal(seen.color === AMBER, c.warn, `${c.text} in ${seen.color}`);
    }
  });

  test("stopping from the page returns to the stopped state", async () => {
    await page.click("#btn-stop");
    await until(async () => (await page.textContent("#toast")) === "已停止", "the stopped toast");
    await expectHeader(page, "stopped", (b) => assert.equal(b, null));
    assert.equal(await page.textContent("#s-uptime"), "—");
  });
});
