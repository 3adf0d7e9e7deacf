// The dashboard against another site on the same machine: a page served
// from another loopback origin tries to frame it (to make the operator
// click its buttons unknowingly), and a script slipped into the page is
// refused by the page's own policy.
import assert from "node:assert/strict";
import http from "node:http";
import { after, afterEach, before, describe, test } from "node:test";

import {
  Fakes,
  Program,
  assertNoCspViolations,
  launchBrowser,
  openPage,
  takeCspViolations,
  until,
} from "./lib/harness.mjs";

// Another web site: a page that frames the dashboard and, as a control
// showing that framing as such works, a page of its own.
async function startForeignSite(dashboardOrigin) {
  const server = http.createServer((req, res) => {
    if (req.url === "/own") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end('<!doctype html><p id="marker">framed fine</p>');
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(
      "<!doctype html><title>foreign</title>" +
        `<iframe id="dash" src="${dashboardOrigin}/" width="700" height="500"></iframe>` +
        '<iframe id="own" src="/own"></iframe>',
    );
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

describe("dashboard page: framing and content policy", () => {
  let fakes, program, browser, foreign;

  before(async () => {
    fakes = await new Fakes().start();
    program = await Program.start({ fakes, name: "framing" });
    browser = await launchBrowser();
    foreign = await startForeignSite(program.origin);
  });
  afterEach(() => assertNoCspViolations());
  after(async () => {
    await browser?.close();
    await new Promise((r) => foreign?.server.close(r));
    await program?.stop();
    await fakes?.stop();
  });

  test("a page of another loopback origin cannot frame the dashboard", async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      // The dashboard is asked for the frame's document and answers it, but
      // the browser must not show it.
      const dashboardAnswer = page.waitForResponse((r) => r.url() === `${program.origin}/`);
      await page.goto(foreign.origin + "/", { waitUntil: "load" });
      const answer = await dashboardAnswer;
      assert.equal(answer.status(), 200);
      assert.equal(answer.headers()["x-frame-options"], "DENY");
      assert.match(answer.headers()["content-security-policy"], /frame-ancestors 'none'/);

      const own = page.frames().find((f) => f.url() === `${foreign.origin}/own`);
      assert.ok(own, "the control frame is there");
      assert.equal(await until(() => own.textContent("#marker"), "the control frame's text"), "framed fine");

      // No frame shows the dashboard's buttons; a refused frame holds the
      // browser's error page instead.
      const others = page.frames().filter((f) => f !== page.mainFrame() && f !== own);
      assert.equal(others.length, 1);
      assert.notEqual(others[0].url(), `${program.origin}/`);
      const buttons = await others[0].$$("#btn-stop, #btn-start, #btn-quit").catch(() => []);
      assert.equal(buttons.length, 0);
    } finally {
      await context.close();
    }
  });

  test("the page runs under its policy, and a script slipped into it is refused", async () => {
    const { context, page } = await openPage(browser, program.origin);
    try {
      // openPage saw the first state poll rendered: the page's own script
      // ran and reached the API. A script added afterwards is not its own.
      const ran = await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.slippedIn = true;";
        document.body.appendChild(script);
        return window.slippedIn === true;
      });
      assert.equal(ran, false);
      // Both the browser's console line and the page's violation event.
      const seen = [];
      await until(() => {
        seen.push(...takeCspViolations());
        return seen.some((t) => /inline script violates/i.test(t)) &&
          seen.some((t) => /violation: script-src/.test(t));
      }, "the refusal to be reported").catch((e) => {
        throw new Error(`${e.message}; seen: ${JSON.stringify(seen)}`);
      });
    } finally {
      await context.close();
    }
  });
});
