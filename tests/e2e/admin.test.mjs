// Admin tab end to end in Chromium against the demo workspace, with the page's clock under the test's hand.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { launchChromium } from "../support/browser.mjs";
import { startStaticServer } from "../support/static-server.mjs";
import { CSP, ACME, acmeRoutes, openPage } from "../support/page-rig.mjs";

const NOON_NAIROBI = new Date("2026-03-10T09:00:00Z");
const BEFORE_MIDNIGHT = new Date("2026-03-10T20:59:00Z"); // 23:59 in Nairobi

let server;
let browser;
before(async () => {
  server = await startStaticServer({ documentHeaders: { "content-security-policy": CSP } });
  browser = await launchChromium();
}, { timeout: 180_000 });
after(async () => {
  await browser?.close();
  await server?.close();
}, { timeout: 180_000 });

test("admin tab against the demo workspace", { timeout: 120_000 }, async (t) => {
  const context = await browser.newContext({ timezoneId: "Africa/Nairobi", locale: "en-US", viewport: { width: 420, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  await page.clock.install({ time: NOON_NAIROBI });

  /** Text of an element with blanks squeezed. */
  const text = (id) => page.evaluate((i) => {
    const walker = document.createTreeWalker(document.getElementById(i), NodeFilter.SHOW_TEXT);
    const parts = [];
    while (walker.nextNode()) parts.push(walker.currentNode.data);
    return parts.join(" ").replace(/\s+/g, " ").trim();
  }, id);
  const rows = (id) => page.evaluate((i) => [...document.getElementById(i).children].map((row) => {
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    const parts = [];
    while (walker.nextNode()) parts.push(walker.currentNode.data);
    return parts.join(" ").replace(/\s+/g, " ").trim();
  }), id);
  /** Polls in real time (the page's clock may be paused) until fn(arg) in the page is true. */
  async function until(fn, arg, what) {
    for (let i = 0; i < 200; i++) {
      if (await page.evaluate(fn, arg)) return;
      await sleep(50);
    }
    assert.fail(`timed out waiting for ${what}`);
  }
  async function untilText(id, needle) {
    try {
      for (let i = 0; i < 200 && !(await text(id)).includes(needle); i++) await sleep(50);
      if (!(await text(id)).includes(needle)) assert.fail(`timed out waiting for ${id} to show ${needle}`);
    } catch (e) {
      e.message += ` (shows "${await text(id)}", toast "${await text("toast")}")`;
      throw e;
    }
  }
  const clickIn = (id, label) => page.locator(`#${id} button`, { hasText: label }).first().click();
  async function confirmSheet(expected, ok = true) {
    await until(() => document.getElementById("confirm").open, null, "the confirmation sheet");
    assert.deepEqual([await text("confirm-title"), await text("confirm-body"), await text("confirm-ok")], expected);
    await page.click(ok ? "#confirm-ok" : "#confirm-cancel");
  }
  const callDuration = () => page.evaluate(() => document.querySelector("#adm-calls span[data-since]")?.textContent ?? null);
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { value: h, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

  await page.goto(`${server.url}/index.html?demo`);
  await page.fill("#email", "someone@example.org");
  await page.fill("#password", "trog");
  await page.click("#login-btn");

  await t.test("the button appears and the cards and team fill", async () => {
    await until(() => !document.getElementById("tab-btn-admin").hidden, null, "the Admin button");
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await page.click("#tab-btn-admin");
    await page.clock.runFor(200);
    await untilText("adm-team-sum", "5 of 6 can take calls");
    assert.equal(await text("adm-balance"), "Airtime KES 2,467.83 Top up on the web");
    assert.equal(await text("adm-today"), "Today 4 calls 3 answered · 1 missed");
    assert.ok((await rows("adm-team")).includes("Agent Three Ext 1003 · Away · Lunch Disable"));
  });

  await t.test("the call's duration moves with the poll only while open and visible", async () => {
    assert.equal(await callDuration(), "3:00");
    await page.clock.runFor(4800);
    await page.clock.runFor(200);
    await until(() => document.querySelector("#adm-calls span[data-since]").textContent === "3:05", null, "3:05");
    await setHidden(true);
    await page.clock.runFor(5000);
    assert.equal(await callDuration(), "3:05");
    await setHidden(false);
    await page.clock.runFor(5000);
    await until(() => document.querySelector("#adm-calls span[data-since]").textContent === "3:15", null, "3:15");
    await page.click('.tabbar button[data-tab="recents"]');
    await page.clock.runFor(10_000);
    assert.equal(await callDuration(), "3:15");
    await page.click("#tab-btn-admin");
    await page.clock.resume();
  });

  await t.test("listen, stop, and a join that is cancelled", async () => {
    await untilText("adm-calls", "Listen");
    await clickIn("adm-calls", "Listen");
    await untilText("toast", "Listen: this phone will ring. Answer it to start.");
    await untilText("adm-calls", "Listening · ext 1001");
    await clickIn("adm-calls", "Stop");
    await untilText("toast", "Stopped.");
    await until(() => !document.getElementById("adm-calls").textContent.includes("Listening"), null, "the monitor to end");
    await clickIn("adm-calls", "Join");
    await confirmSheet(["Join the call?", "Colleague Two and the caller will both hear you.", "Join"], false);
    await sleep(1000); // quiet period: a join sent anyway would show here
    assert.equal((await rows("adm-calls")).length, 1);
    assert.ok(!(await text("adm-calls")).includes("Joined"));
  });

  await t.test("disable and restore Agent Three", async () => {
    await page.locator("#adm-team li", { hasText: "Agent Three" }).getByRole("button", { name: "Disable" }).click();
    await confirmSheet(["Disable Agent Three?", "They stop signing in and taking calls, and their seat is freed. Their calls and recordings stay. You can restore them later.", "Disable"]);
    await untilText("adm-team-sum", "4 of 5 can take calls");
    assert.deepEqual(await rows("adm-disabled"), ["Agent Three Ext 1003 · Disabled Restore"]);
    assert.equal(await page.locator("#adm-disabled-head").isVisible(), true);
    await clickIn("adm-disabled", "Restore");
    await confirmSheet(["Restore Agent Three?", "They can sign in and take calls again.", "Restore"]);
    await untilText("adm-team-sum", "4 of 6 can take calls");
    assert.equal(await page.locator("#adm-disabled-head").isVisible(), false);
  });

  await t.test("close for today and open again", async () => {
    await untilText("adm-hours", "Following business hours");
    await clickIn("adm-hours", "Close for today");
    await confirmSheet(["Close for today?", "New calls go to voicemail 1001 until you open again, or until midnight (Africa/Nairobi). Calls in progress are not cut.", "Close now"]);
    await untilText("toast", "Closed. New calls go to your closed route.");
    await untilText("adm-hours", "Closed today Closed from the app");
    await clickIn("adm-hours", "Open again");
    await confirmSheet(["Open again?", "New calls follow your normal business hours again.", "Open"]);
    await untilText("toast", "Open again.");
    await untilText("adm-hours", "Following business hours Normal");
  });

  await t.test("a closure made just after midnight is for the new day", async () => {
    await page.clock.pauseAt(BEFORE_MIDNIGHT);
    await page.click("#adm-refresh");
    await page.clock.runFor(200);
    await untilText("adm-hours", "Following business hours");
    await page.clock.runFor(90_000);
    await clickIn("adm-hours", "Close for today");
    await page.click("#confirm-ok");
    await page.clock.resume();
    await untilText("toast", "Closed. New calls go to your closed route.");
    await sleep(500);
    await untilText("adm-hours", "Closed today Closed from the app");
  });

  await t.test("block, already blocked, unblock", async () => {
    await page.fill("#adm-block-input", "0712 345 678");
    await page.click("#adm-block-form button");
    await confirmSheet(["Block +254712345678?", "Calls from this number are refused straight away, for the whole account.", "Block"]);
    await untilText("toast", "+254712345678 is blocked.");
    await untilText("adm-blocked", "+254712345678");
    assert.equal(await page.inputValue("#adm-block-input"), "");
    await page.fill("#adm-block-input", "254712345678");
    await page.click("#adm-block-form button");
    await untilText("toast", "+254712345678 is already blocked.");
    await page.locator("#adm-blocked li", { hasText: "+254712345678" }).getByRole("button", { name: "Unblock" }).click();
    await confirmSheet(["Unblock +254712345678?", "Calls from this number are let through again.", "Unblock"]);
    await untilText("toast", "+254712345678 is unblocked.");
    await until(() => !document.getElementById("adm-blocked").textContent.includes("+254712345678"), null, "the rule to go");
  });

  assert.deepEqual(problems, []);
  await context.close();
});

test("long service texts stay inside their boxes at 400 px: a closure's name, who is listening", { timeout: 60_000 }, async () => {
  const closure = "Staff training and quarterly review day for the whole branch!";
  const listener = "1001-supervisor-desk-at-the-nairobi-head-office-second-floor";
  const org = "/api/org/org1";
  const routes = acmeRoutes({
    [`GET ${org}/agent-state/permissions`]: { status: 200, body: [{ role: "ORG_ADMIN", version: 1, rights: { VIEW_WALLBOARD: true, MONITOR_LISTEN: true, MONITOR_WHISPER: true, MONITOR_BARGE: true } }] },
    [`GET ${org}/pbx/policy`]: { status: 200, body: { version: 3, configuration: {
      timezone: "Africa/Nairobi", scheduleEnabled: true, closedDestination: { type: "VOICEMAIL", value: "1001" },
      holidays: [{ name: closure, start: "2000-01-01", end: "2999-12-31" }], numberRules: [],
    } } },
    [`GET ${org}/live/calls`]: { status: 200, body: { known: true, calls: [{
      channelId: "ch1", agentName: "Colleague Two", extension: "1002", sipId: "1002", otherParty: "+254711000001",
      state: "CONNECTED", since: null, monitorSessionId: "m1", monitorMode: "LISTEN", monitoredBy: listener,
    }] } },
    [`GET ${org}/live/agents`]: { status: 200, body: { agents: [] } },
    [`GET ${org}/agent-state/paused`]: { status: 200, body: [] },
    "GET /api/airtime/balance/org1": { status: 200, body: { balance: 1200 } },
    "GET /api/calls/in-org/org1": { status: 200, body: { content: [] } },
  });
  const t = await openPage({ browser, url: server.url }, { bridge: { session: { ...ACME, role: "ORG_ADMIN" }, routes }, viewport: { width: 400, height: 760 } });
  const { page } = t;
  await page.waitForSelector("#tab-btn-admin:not([hidden])");
  await page.click("#tab-btn-admin");
  await page.waitForSelector("#adm-hours .pill.bad");
  await page.waitForSelector("#adm-calls .pill.warn");
  const m = await page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const hours = document.getElementById("adm-hours");
    const pill = hours.querySelector(".pill");
    const row = document.querySelector("#adm-calls > li");
    const watching = row.querySelector(".pill");
    const chips = [...row.querySelectorAll("button")];
    const tab = document.getElementById("tab-admin");
    return {
      pillInside: box(pill).right <= box(hours).right - 1 && box(pill).left >= box(hours).left,
      parasInside: [...hours.children].every((c) => box(c).right <= box(hours).right),
      hoursScroll: hours.scrollWidth - hours.clientWidth,
      pillTitle: pill.title,
      watchingInside: box(watching).right <= box(row).right,
      watchingTitle: watching.title,
      chips: chips.map((c) => c.textContent),
      chipsInside: chips.every((c) => box(c).right <= innerWidth && box(c).left >= 0),
      tabScroll: tab.scrollWidth - tab.clientWidth,
    };
  });
  assert.deepEqual(m, {
    pillInside: true, parasInside: true, hoursScroll: 0, pillTitle: closure,
    watchingInside: true, watchingTitle: `Listening · ext ${listener}`,
    chips: ["Whisper", "Join", "Stop"], chipsInside: true, tabScroll: 0,
  });
  await t.done();
});

test("the cards' figures stay on one line and whole at 340 and 400 px, a large balance too", { timeout: 120_000 }, async () => {
  const org = "/api/org/org1";
  const today = new Date().toISOString();
  for (const viewport of [{ width: 340, height: 560 }, { width: 400, height: 760 }]) {
    for (const balance of [2467.83, 1234567.89, 98765432109.5]) {
      const routes = acmeRoutes({
        [`GET ${org}/agent-state/permissions`]: { status: 200, body: [{ role: "ORG_ADMIN", version: 1, rights: { VIEW_WALLBOARD: true } }] },
        [`GET ${org}/pbx/policy`]: { status: 200, body: { version: 1, configuration: { timezone: "Africa/Nairobi", scheduleEnabled: false, holidays: [], numberRules: [] } } },
        [`GET ${org}/live/calls`]: { status: 200, body: { known: true, calls: [] } },
        [`GET ${org}/live/agents`]: { status: 200, body: { agents: [] } },
        [`GET ${org}/agent-state/paused`]: { status: 200, body: [] },
        "GET /api/airtime/balance/org1": { status: 200, body: { balance } },
        "GET /api/calls/in-org/org1": { status: 200, body: { content: Array.from({ length: 200 }, (_, i) => ({ callerNumber: "0712 000 001", status: i % 5 ? "ANSWERED" : "MISSED", startTime: today })) } },
      });
      const t = await openPage({ browser, url: server.url }, { bridge: { session: { ...ACME, role: "ORG_ADMIN" }, routes }, viewport });
      const { page } = t;
      await page.waitForSelector("#tab-btn-admin:not([hidden])");
      await page.click("#tab-btn-admin");
      await page.waitForFunction(() => document.querySelector("#adm-balance strong")?.textContent.startsWith("KES")
        && document.querySelector("#adm-today strong")?.textContent.endsWith("calls"));
      const got = await page.evaluate(() => ({
        cards: ["adm-balance", "adm-today"].map((id) => {
          const card = document.getElementById(id);
          const figure = card.querySelector("strong");
          const r = document.createRange();
          r.selectNodeContents(figure);
          return { figure: figure.textContent, lines: r.getClientRects().length, whole: figure.scrollWidth <= figure.clientWidth, width: card.getBoundingClientRect().width };
        }),
        tabScroll: document.getElementById("tab-admin").scrollWidth - document.getElementById("tab-admin").clientWidth,
      }));
      const where = `${viewport.width} px, ${got.cards[0].figure}`;
      assert.deepEqual(got.cards.map((c) => [c.lines, c.whole]), [[1, true], [1, true]], `${where}: ${JSON.stringify(got)}`);
      assert.equal(got.cards[1].figure, "200 calls");
      assert.equal(got.tabScroll, 0, where);
      // Where both figures fit their halves, the two cards stay equal.
      if (viewport.width === 400 && balance < 10000) assert.equal(got.cards[0].width, got.cards[1].width, where);
      await t.done();
    }
  }
});
