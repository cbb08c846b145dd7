// Recents, contacts, the recording player, presence and the account sheet in Chromium, against the fake
// host bridge (workspace "acme") and the demo workspace; stale answers across sign-outs; keyboard and axe.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { startRig, openPage, ACME, acmeRoutes, signIn } from "../support/page-rig.mjs";
import { fakeBridge, pageSpies } from "../support/fake-bridge.js";

const require = createRequire(import.meta.url);
const AXE = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

let rig;
before(async () => { rig = await startRig(); }, { timeout: 180_000 });
after(async () => { await rig?.close(); }, { timeout: 180_000 });

const CALLS = "GET /api/calls/in-org/org1";
const CONTACTS = "GET /api/contacts/all";
const PRES = "GET /api/org/org1/presence/mine";
const PRES_PUT = "PUT /api/org/org1/presence/mine";
const AGENTS = "GET /api/org/org1/live/agents";
const PAUSED = "GET /api/org/org1/agent-state/paused";

const ev = (page, fn, arg) => page.evaluate(fn, arg);
const text = (page, id) => ev(page, (i) => document.getElementById(i).textContent, id);
const shown = (page, id) => ev(page, (i) => !document.getElementById(i).hidden, id);
const count = (page, key) => ev(page, (k) => __bridge.calls("api", k).length, key);
// A few task turns in the page (message events, which a paused page clock does not hold back).
const settle = (page, turns = 5) => ev(page, (n) => new Promise((resolve) => {
  const c = new MessageChannel();
  let left = n;
  c.port1.onmessage = () => (--left > 0 ? c.port2.postMessage(0) : resolve());
  c.port2.postMessage(0);
}), turns);
const rows = (page, id) => ev(page, (i) => [...document.querySelectorAll(`#${i} > li`)].map((li) => ({
  cls: li.className,
  title: li.getAttribute("title"),
  tab: li.getAttribute("tabindex"),
  bold: li.querySelector("b")?.textContent ?? null,
  small: li.querySelector("small")?.textContent ?? null,
  when: li.querySelector(".when")?.textContent ?? null,
  play: li.querySelector(".play")?.getAttribute("aria-label") ?? null,
  text: li.textContent,
  elements: li.querySelectorAll("b *, small *").length,
})), id);

/** Replaces the real phone's dialling with a recorder that opens the call screen as the phone would. */
const spyDial = (page) => ev(page, () => {
  globalThis.__dialled = [];
  __phone.call = async (n) => { __dialled.push(n); __phone.emit("outgoing", { number: n }); };
});
const dialled = (page) => ev(page, () => __dialled);
const endCall = (page) => ev(page, () => __phone.emit("ended"));

async function acme(extra, opts = {}) {
  const t = await openPage(rig, { bridge: { session: ACME, routes: acmeRoutes(extra) }, ...opts });
  await t.page.waitForSelector("#home:not([hidden])");
  return t;
}

async function demo(opts = {}) {
  const t = await openPage(rig, { path: "/?demo", ...opts });
  await t.page.fill("#email", "demo@example.com");
  await t.page.fill("#password", "trog");
  await t.page.click("#login-btn");
  await t.page.waitForSelector("#recents > li:not(.empty)");
  return t;
}

const todayAt = (h, m) => { const d = new Date(); d.setHours(h, m, 0, 0); return d.toISOString(); };

// ---- recents -----------------------------------------------------------------------------------------

test("recents rows: direction, missed, unknown caller, markup as text, durations, play buttons; clicks", async () => {
  const calls = [
    { callerNumber: "1001", receiverNumber: "0712 000 001", receiverName: "Ann", status: "MISSED", duration: 65, startTime: todayAt(9, 5), recordingUrl: "r1.MP3" },
    { callerNumber: "0712 000 002", callerName: "Bob", status: "ANSWERED", disposition: "NO ANSWER", duration: 0, startTime: todayAt(9, 0), recordingUrl: "" },
    { callerNumber: null, receiverNumber: "1001", status: "ANSWERED", duration: 30 },
    { callerNumber: "0712 000 004", callerName: "<img src=x onerror=alert(1)>", status: null, duration: -4, recordingUrl: "r4.wav" },
    "junk",
  ];
  const t = await acme({ [CALLS]: { status: 200, body: { content: calls } } });
  const { page } = t;
  await page.waitForSelector("#recents > li");
  await spyDial(page);
  const got = await rows(page, "recents");
  assert.deepEqual(got.map((r) => [r.cls, r.title, r.tab, r.bold, r.small, r.play, r.elements]), [
    ["", "Call 0712 000 001", "0", "Ann", "Outgoing · 1:05", "Listen to the recording of the call with Ann", 0],
    ["missed", "Call 0712 000 002", "0", "Bob", "Missed", null, 0],
    ["", null, null, "Unknown", "Incoming · 0:30", null, 0],
    ["", "Call 0712 000 004", "0", "<img src=x onerror=alert(1)>", "Incoming", "Listen to the recording of the call with <img src=x onerror=alert(1)>", 0],
  ]);
  assert.equal(got[0].when, await ev(page, () => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(new Date(new Date().setHours(9, 5, 0, 0)))));
  assert.equal(await ev(page, () => getComputedStyle(document.querySelector("#recents li.missed b")).color), "rgb(217, 48, 37)");

  await page.click("#recents > li:nth-child(3)");
  assert.deepEqual(await dialled(page), [], "a row without a number does nothing");
  await ev(page, () => __bridge.setRoute("recording", { reject: "http 404" }));
  await page.click("#recents > li:nth-child(1) .play");
  await page.waitForFunction(() => document.getElementById("player-msg").textContent === "No recording was kept for this call.");
  assert.deepEqual(await dialled(page), [], "the play button never dials");
  await page.keyboard.press("Escape");
  await page.click("#recents > li:nth-child(2)");
  assert.deepEqual(await dialled(page), ["0712000002"]);
  assert.equal(await text(page, "call-status"), "Calling…");
  await endCall(page);

  // Empty list, a server failure, the service's own text.
  for (const [answer, line] of [
    [{ status: 200, body: { content: [] } }, "No calls yet"],
    [{ status: 200, body: "" }, "No calls yet"],
    [{ status: 500 }, "The server is having trouble. Try again shortly."],
    [{ status: 500, body: { error_message: "Calls are resting." } }, "Calls are resting."],
  ]) {
    await ev(page, (a) => __bridge.setRoute("GET /api/calls/in-org/org1", a), answer);
    await page.click('.tabbar [data-tab="contacts"]');
    await page.click('.tabbar [data-tab="recents"]');
    await page.waitForFunction((l) => document.querySelector("#recents > li.empty")?.textContent === l, line);
  }
  await t.done();
});

test("recents times: today, 23:59 yesterday and a UTC-today instant that is yesterday locally", async () => {
  const now = new Date("2026-03-10T22:30:00Z");
  const zones = {
    "Africa/Nairobi": [["2026-03-10T21:10:00Z", "00:10"], ["2026-03-10T20:59:00Z", "10 Mar"]],
    "America/Los_Angeles": [["2026-03-10T22:00:00Z", "15:00"], ["2026-03-10T06:59:00Z", "9 Mar"]],
  };
  for (const [timezoneId, cases] of Object.entries(zones)) {
    const content = cases.map(([startTime]) => ({ callerNumber: "0712 000 001", status: "ANSWERED", startTime }));
    const t = await acme({ [CALLS]: { status: 200, body: { content } } }, { timezoneId, clock: now });
    await t.page.waitForSelector("#recents > li .when");
    assert.deepEqual((await rows(t.page, "recents")).map((r) => r.when), cases.map(([, w]) => w), timezoneId);
    await t.done();
  }
});

test("recents at 340 and 400 px in en-US: the play buttons stand in one column whatever the time's text", async () => {
  const now = new Date("2026-12-14T15:00:00Z");
  const content = [["2026-12-14T13:24:00Z", "01:24 PM"], ["2026-12-14T09:05:00Z", "09:05 AM"], ["2026-12-12T10:00:00Z", "Dec 12"],
    ["2026-09-30T10:00:00Z", "Sep 30"], ["2026-05-01T10:00:00Z", "May 1"]]
    .map(([startTime], i) => ({ callerNumber: `0712 000 00${i}`, callerName: "Wanjiru Van der Westhuizen-Oppenheimer", status: "ANSWERED", duration: 61, startTime, recordingUrl: `r${i}.wav` }));
  for (const viewport of [{ width: 340, height: 560 }, { width: 400, height: 760 }]) {
    // The rig's pages are British; this one has its own context in the US locale, with the same bridge and checks.
    const context = await rig.browser.newContext({ viewport, locale: "en-US", timezoneId: "Europe/London" });
    const errors = [];
    try {
      await context.addInitScript(pageSpies);
      await context.addInitScript(fakeBridge, { session: ACME, routes: acmeRoutes({ [CALLS]: { status: 200, body: { content } } }) });
      await context.clock.install({ time: now });
      const page = await context.newPage();
      page.on("pageerror", (e) => errors.push(e.message));
      page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
      await page.goto(rig.url + "/");
      await page.waitForSelector("#recents > li .play");
      const got = await ev(page, () => [...document.querySelectorAll("#recents > li")].map((li) => {
        const when = document.createRange();
        when.selectNodeContents(li.querySelector(".when"));
        return { when: when.toString(), lines: when.getClientRects().length, play: li.querySelector(".play").getBoundingClientRect().left };
      }));
      assert.deepEqual(got.map((r) => [r.when, r.lines]), [["01:24 PM", 1], ["09:05 AM", 1], ["Dec 12", 1], ["Sep 30", 1], ["May 1", 1]],
        "the times, each on one line");
      assert.equal(new Set(got.map((r) => r.play)).size, 1, `${viewport.width} px: play buttons at ${got.map((r) => r.play)}`);
    } finally {
      await context.close();
    }
    assert.deepEqual(errors, []);
  }
});

test("after a call screen closes the recents reload 1500 ms later, not before", async () => {
  const t = await demo({ clock: true });
  const { page, context } = t;
  await context.clock.pauseAt(await ev(page, () => Date.now() + 1000));
  await ev(page, () => { document.querySelector("#recents > li").dataset.old = "1"; __phone.ring(); });
  await page.waitForSelector("#call:not([hidden])");
  await page.click("#btn-decline");
  await page.waitForSelector("#call", { state: "hidden" });
  const old = () => ev(page, () => !!document.querySelector("#recents > li[data-old]"));
  await context.clock.runFor(1499);
  await settle(page);
  await context.clock.runFor(150); // the demo service's answer time
  await settle(page);
  assert.equal(await old(), true, "no reload before 1500 ms");
  await context.clock.runFor(1);
  await settle(page);
  await context.clock.runFor(150);
  await page.waitForFunction(() => !document.querySelector("#recents > li[data-old]"));
  await t.done();
});

// ---- player ---------------------------------------------------------------------------------------------

test("player, demo: heading, the synthetic recording plays; Close while loading leaves nothing; fetched anew", async () => {
  const t = await demo();
  const { page } = t;
  await page.click("#recents > li:first-child .play");
  await page.waitForSelector("#player-audio:not([hidden])");
  const heading = await text(page, "player-who");
  assert.match(heading, /^Client One · Incoming · 5:12 · \d\d:\d\d$/);
  await page.waitForFunction(() => document.getElementById("player-audio").currentTime > 0.05, null, { timeout: 10000 });
  assert.equal(await ev(page, () => Math.round(document.getElementById("player-audio").duration)), 4);
  assert.equal(await shown(page, "player-msg"), false);
  let s = await ev(page, () => __spy);
  assert.deepEqual([s.blobTypes, s.urlsLive, s.plays], [["audio/wav"], 1, 1]);
  await page.click("#player [data-close]");
  // The sheet's "close" event, which stops the player, comes a task after the click.
  await page.waitForFunction(() => __spy.urlsLive === 0);
  assert.equal(await ev(page, () => document.getElementById("player-audio").paused), true);

  // Close while the recording loads: no source, no URL; the next opening fetches again.
  await page.click("#recents > li:first-child .play");
  await page.keyboard.press("Escape");
  // The demo recording arrives by a 300 ms timer; a page timer set now with the same delay fires after it.
  await ev(page, () => new Promise((r) => setTimeout(r, 300)));
  await settle(page, 5);
  assert.equal(await ev(page, () => document.getElementById("player-audio").hasAttribute("src")), false);
  s = await ev(page, () => __spy);
  assert.deepEqual([s.urlsMade, s.urlsLive], [1, 0]);
  await page.click("#recents > li:first-child .play");
  await page.waitForSelector("#player-audio:not([hidden])");
  assert.deepEqual(await ev(page, () => [__spy.urlsMade, __spy.urlsLive]), [2, 1]);
  await t.done();
});

test("player, service: media types, refusals with their texts, an expired sign-in", async () => {
  const calls = [
    { callerNumber: "0712 000 001", callerName: "Ann", status: "ANSWERED", duration: 4, recordingUrl: "calls/a.MP3" },
    { callerNumber: "0712 000 002", callerName: "Bob", status: "ANSWERED", duration: 4, recordingUrl: "x.wav?sig=1" },
  ];
  const t = await acme({ [CALLS]: { status: 200, body: { content: calls } }, recording: { seconds: 0.5 } });
  const { page } = t;
  await page.waitForSelector("#recents .play");
  const play = async (n) => { await page.click(`#recents > li:nth-child(${n}) .play`); };
  await play(1);
  await page.waitForSelector("#player-audio:not([hidden])");
  await page.keyboard.press("Escape");
  await play(2);
  await page.waitForSelector("#player-audio:not([hidden])");
  await page.keyboard.press("Escape");
  assert.deepEqual(await ev(page, () => __spy.blobTypes), ["audio/mpeg", "audio/wav"]);
  const sent = await ev(page, () => __bridge.calls("recording").map((c) => c.args));
  assert.deepEqual(sent[0], { workspace: "acme", token: "tok-a", path: "/api/recordings/proxy-by-name?file=calls%2Fa.MP3" });

  for (const [reject, line] of [
    ["http 404", "No recording was kept for this call."],
    ["http 403", "You are not allowed to hear this recording."],
    ["too large", "We couldn't reach Brevlo. Check your connection and try again."],
  ]) {
    await ev(page, (r) => __bridge.setRoute("recording", { reject: r }), reject);
    await play(1);
    await page.waitForFunction((l) => document.getElementById("player-msg").textContent === l, line);
    assert.equal(await shown(page, "player-audio"), false, reject);
    await page.keyboard.press("Escape");
  }
  await ev(page, () => { __bridge.setRoute("recording", { reject: "http 401" }); __bridge.setRoute("POST /api/auth/refresh", { status: 401 }); });
  await play(1);
  await page.waitForSelector("#login:not([hidden])");
  assert.equal(await ev(page, () => document.getElementById("player").open), false);
  assert.equal(await text(page, "login-error"), "Your sign-in has expired. Please sign in again.");
  assert.equal(await ev(page, () => __spy.urlsLive), 0);
  await t.done();
});

test("player race: A's bytes arriving after B was opened are dropped; one live URL", async () => {
  const calls = [
    { callerNumber: "0712 000 001", callerName: "Ann", status: "ANSWERED", duration: 4, recordingUrl: "a.wav" },
    { callerNumber: "0712 000 002", callerName: "Bob", status: "ANSWERED", duration: 4, recordingUrl: "b.mp3" },
  ];
  const t = await acme({ [CALLS]: { status: 200, body: { content: calls } }, recording: { seconds: 0.5 } });
  const { page } = t;
  await page.waitForSelector("#recents .play");
  await ev(page, () => __bridge.hold("recording"));
  await page.click("#recents > li:nth-child(1) .play");
  await page.keyboard.press("Escape");
  await page.click("#recents > li:nth-child(2) .play");
  await ev(page, () => __bridge.release("recording"));
  await page.waitForSelector("#player-audio:not([hidden])");
  await settle(page, 20);
  assert.match(await text(page, "player-who"), /^Bob · /);
  const s = await ev(page, () => __spy);
  assert.deepEqual([s.urlsMade, s.urlsLive, s.blobTypes], [1, 1, ["audio/mpeg"]]);
  await t.done();
});

// ---- contacts ---------------------------------------------------------------------------------------------

test("contacts: order, search over fields, empty lines, a click dials, no request per keystroke", async () => {
  const contacts = [
    { name: "Fatuma", phoneNumber: "0711 000 001", company: "Rift Co" },
    { name: "Émile", phoneNumber: "0711 000 002" },
    { name: "Eastline", phoneNumber: "0711 000 003", company: "Freight" },
    { name: "Sam", phoneNumber: "0711 000 005", company: "First" },
    { name: "Sam", phoneNumber: "0711 000 006", company: "Second" },
    { name: "Zed", phoneNumber: "0711 000 009", favorite: true },
    { phoneNumber: "0711 000 007" },
    { name: "<i>Ital</i>", company: "Markup" },
  ];
  const t = await acme({ [CONTACTS]: { status: 200, body: contacts } });
  const { page } = t;
  await page.click('.tabbar [data-tab="contacts"]');
  await page.waitForSelector("#contacts > li");
  await spyDial(page);
  const bolds = async () => (await rows(page, "contacts")).map((r) => r.bold ?? r.text);
  assert.deepEqual(await bolds(), ["★ Zed", "0711 000 007", "<i>Ital</i>", "Eastline", "Émile", "Fatuma", "Sam", "Sam"]);
  const all = await rows(page, "contacts");
  assert.deepEqual(all.slice(6).map((r) => r.small), ["0711 000 005 · First", "0711 000 006 · Second"]);
  assert.deepEqual([all[2].title, all[2].tab, all[2].small, all[2].elements], [null, null, "Markup", 0]);
  const requests = await count(page, CONTACTS);
  for (const [query, want] of [["rift", ["Fatuma"]], ["000 00", ["★ Zed", "0711 000 007", "Eastline", "Émile", "Fatuma", "Sam", "Sam"]], ["  FREIGHT ", ["Eastline"]], ["zzz", ["No matches"]]]) {
    await page.fill("#contact-search", query);
    assert.deepEqual(await bolds(), want, query);
  }
  assert.equal(await count(page, CONTACTS), requests, "the search sends nothing");
  await page.fill("#contact-search", "");
  await page.click("#contacts > li:nth-child(4)");
  assert.deepEqual(await dialled(page), ["0711000003"]);
  await endCall(page);
  await t.done();

  for (const [answer, line] of [[{ status: 200, body: [] }, "No contacts yet"], [{ status: 500 }, "The server is having trouble. Try again shortly."]]) {
    const u = await acme({ [CONTACTS]: answer });
    await u.page.click('.tabbar [data-tab="contacts"]');
    await u.page.waitForFunction((l) => document.querySelector("#contacts > li.empty")?.textContent === l, line);
    await u.page.fill("#contact-search", "x");
    assert.deepEqual(await ev(u.page, () => document.querySelector("#contacts > li.empty").textContent), "No matches", "search still works");
    await u.done();
  }
});

// ---- presence ---------------------------------------------------------------------------------------------

test("presence: loaded state, unlisted state, a change at once, failures revert, races", async () => {
  const chip = (page) => ev(page, () => [document.getElementById("status-label").textContent, document.getElementById("status-dot").className,
    document.getElementById("status-btn").dataset.state ?? null, document.getElementById("status-btn").getAttribute("aria-label")]);
  let t = await acme({ [PRES]: { status: 200, body: { state: "AWAY" } }, [PRES_PUT]: { status: 200, body: {} } });
  let { page } = t;
  await page.waitForFunction(() => document.getElementById("status-btn").dataset.state === "AWAY");
  assert.deepEqual(await chip(page), ["Away", "dot away", "AWAY", "Status: Away"]);
  await ev(page, () => __bridge.hold("PUT /api/org/org1/presence/mine"));
  await page.click("#status-btn");
  assert.deepEqual(await ev(page, () => [...document.querySelectorAll("#status-options button")].map((b) => [b.textContent, b.className, b.getAttribute("aria-current")])), [
    ["Available", "", null], ["Lunch break", "", null], ["Away", "current", "true"], ["Business trip", "", null], ["Do not disturb", "", null], ["Off work", "", null],
  ]);
  await page.click("#status-options button:nth-child(5)");
  assert.deepEqual(await chip(page), ["Do not disturb", "dot busy", "DO_NOT_DISTURB", "Status: Do not disturb"], "shown before the service answers");
  assert.equal(await ev(page, () => document.getElementById("status-menu").open), false);
  await ev(page, () => __bridge.release("PUT /api/org/org1/presence/mine"));
  await settle(page);
  assert.deepEqual(await ev(page, () => JSON.parse(__bridge.calls("api", "PUT /api/org/org1/presence/mine")[0].args.req.json)), { state: "DO_NOT_DISTURB" });
  // A failure reverts and toasts the service's text (or the default one).
  for (const [answer, msg] of [[{ status: 500, body: { message: "Busy service." } }, "Busy service."], [{ status: 400 }, "Request failed (400)."]]) {
    await ev(page, (a) => __bridge.setRoute("PUT /api/org/org1/presence/mine", a), answer);
    await page.click("#status-btn");
    await page.click("#status-options button:nth-child(6)");
    await page.waitForFunction((m) => document.getElementById("toast").textContent === m && !document.getElementById("toast").hidden, msg);
    assert.deepEqual(await chip(page), ["Do not disturb", "dot busy", "DO_NOT_DISTURB", "Status: Do not disturb"]);
  }
  // Race: an older change failing after a newer one is dropped.
  await ev(page, () => { __bridge.setRoute("PUT /api/org/org1/presence/mine", { seq: [{ status: 500 }, { status: 200, body: {} }] }); __bridge.hold("PUT /api/org/org1/presence/mine"); document.getElementById("toast").hidden = true; });
  await page.click("#status-btn");
  await page.click("#status-options button:nth-child(3)");
  await page.click("#status-btn");
  await page.click("#status-options button:nth-child(2)");
  await ev(page, () => __bridge.release("PUT /api/org/org1/presence/mine"));
  await settle(page, 20);
  assert.deepEqual(await chip(page), ["Lunch break", "dot away", "LUNCH_BREAK", "Status: Lunch break"]);
  assert.equal(await shown(page, "toast"), false);
  await t.done();

  // Unlisted, missing and failed loads; a failure after none was loaded returns the initial look.
  for (const [answer, want] of [
    [{ status: 200, body: { state: "ON_A_BEACH" } }, ["Available", "dot away", "ON_A_BEACH", "Status: Available"]],
    [{ status: 200, body: { state: null } }, ["Available", "dot", null, "Status: Available"]],
    [{ status: 200, body: "" }, ["Available", "dot", null, "Status: Available"]],
    [{ status: 500 }, ["Available", "dot", null, "Status: Available"]],
  ]) {
    t = await acme({ [PRES]: answer, [PRES_PUT]: { status: 500 } });
    page = t.page;
    await page.waitForFunction(() => __bridge.calls("api", "GET /api/org/org1/presence/mine").length === 1);
    await settle(page);
    assert.deepEqual(await chip(page), want, JSON.stringify(answer));
    if (answer.status === 500) {
      await page.click("#status-btn");
      await page.click("#status-options button:nth-child(3)");
      await page.waitForFunction(() => document.getElementById("toast").textContent === "The server is having trouble. Try again shortly.");
      assert.deepEqual(await chip(page), want);
      await page.click("#status-btn");
      assert.equal(await ev(page, () => document.querySelector("#status-options .current")?.textContent), "Available");
      await page.keyboard.press("Escape");
    }
    await t.done();
  }
});

// ---- account sheet --------------------------------------------------------------------------------------

const AGENT_LIST = {
  agents: [
    { id: "ag-1", name: "Ada Lovelace", extension: "1001", state: "AVAILABLE" },
    { id: "a2", name: "Bea", extension: "1002", state: "PAUSED" },
    { id: "a3", extension: "1003", state: "ON_CALL" },
    { id: "a4", name: "Cy", extension: "1004", state: "WANDERING" },
    { id: "a5", name: "Dee", extension: "1005", state: "PAUSED" },
    { id: "a6", name: "Gone", extension: "1006", state: "AVAILABLE", archived: true },
  ],
};

test("account sheet: extensions with states and reasons; refused lists; a click dials and stops polling", async () => {
  const t = await acme({ [AGENTS]: { status: 200, body: AGENT_LIST }, [PAUSED]: { status: 200, body: [{ agentId: "a2", reasonLabel: "Lunch" }] } }, { clock: true });
  const { page, context } = t;
  await spyDial(page);
  await context.clock.pauseAt(await ev(page, () => Date.now() + 1000));
  await page.click("#account-btn");
  await page.waitForSelector("#acc-ext > li");
  assert.equal(await shown(page, "acc-ext-head"), true);
  assert.deepEqual((await rows(page, "acc-ext")).map((r) => [r.bold, r.small, r.title]), [
    ["Ext 1003", "Ext 1003 · On a call", "Call ext 1003"],
    ["Bea", "Ext 1002 · Away · Lunch", "Call ext 1002"],
    ["Dee", "Ext 1005 · Away", "Call ext 1005"],
    ["Cy", "Ext 1004 · Status unknown", "Call ext 1004"],
  ]);
  assert.equal(await ev(page, () => document.querySelector("#acc-ext > li:last-child .dot").className), "dot off");
  const polls = () => count(page, AGENTS);
  assert.equal(await polls(), 1, "one request at opening");
  await context.clock.runFor(5000);
  await settle(page);
  assert.equal(await polls(), 2);
  // Hidden page: ticks skip.
  await ev(page, () => { Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true }); document.dispatchEvent(new Event("visibilitychange")); });
  await context.clock.runFor(10000);
  assert.equal(await polls(), 2);
  await ev(page, () => { Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true }); });
  await context.clock.runFor(5000);
  await settle(page);
  assert.equal(await polls(), 3);
  // Reopening keeps one timer.
  await page.keyboard.press("Escape");
  await page.click("#account-btn");
  await page.keyboard.press("Escape");
  await page.click("#account-btn");
  await settle(page);
  const base = await polls();
  await context.clock.runFor(5000);
  await settle(page);
  assert.equal(await polls(), base + 1);
  // A click on a colleague closes the sheet, dials and stops the polling.
  await page.click("#acc-ext > li:nth-child(2)");
  assert.equal(await ev(page, () => document.getElementById("account").open), false);
  assert.deepEqual(await dialled(page), ["1002"]);
  await endCall(page);
  const after = await polls();
  await context.clock.runFor(15000);
  assert.equal(await polls(), after);
  await t.done();

  // The service refuses the live agents: no heading, no rows, no message; paused refused: plain "Away".
  for (const [agents, paused, want] of [
    [{ status: 403 }, { status: 200, body: [] }, []],
    [{ status: 200, body: AGENT_LIST }, { status: 403 }, ["Ext 1003 · On a call", "Ext 1002 · Away", "Ext 1005 · Away", "Ext 1004 · Status unknown"]],
  ]) {
    const u = await acme({ [AGENTS]: agents, [PAUSED]: paused });
    await u.page.click("#account-btn");
    await u.page.waitForFunction(() => __bridge.calls("api", "GET /api/org/org1/live/agents").length === 1);
    await settle(u.page, 20);
    assert.equal(await shown(u.page, "acc-ext-head"), want.length > 0);
    assert.deepEqual((await rows(u.page, "acc-ext")).map((r) => r.small), want);
    await u.page.keyboard.press("Escape");
    await u.done();
  }
});

// ---- across users -------------------------------------------------------------------------------------

test("another user's data: A's late answers leave B's lists alone; sign-out empties lists, cache, search, chip", async () => {
  const B_LOGIN = { status: 200, body: { accessToken: "tok-b", refreshToken: "ref-b", name: "Bea", agentId: "ag-2", pbxExtension: "2002", orgId: "org2" } };
  const routes = {
    [CALLS]: { status: 200, body: { content: [{ callerNumber: "0712 000 001", callerName: "A-caller", status: "ANSWERED" }] } },
    [CONTACTS]: { status: 200, body: [{ name: "A-contact", phoneNumber: "0799 000 001" }] },
    [PRES]: { status: 200, body: { state: "OFF_WORK" } },
    [AGENTS]: { status: 200, body: { agents: [{ id: "x", name: "A-colleague", extension: "1009", state: "AVAILABLE" }] } },
    "POST /login": B_LOGIN,
    "GET /api/agents/ag-2/sip-config": { status: 200, body: { pbxType: "ASTERISK_ARI" } },
    "GET /api/calls/in-org/org2": { status: 200, body: { content: [{ callerNumber: "0799 000 001", status: "ANSWERED" }] } },
    "GET /api/org/org2/presence/mine": { status: 500 },
    // B's contacts fail: the cache must not keep A's.
    "GET /api/contacts/all?orgId=org2": { status: 500 },
    "GET /api/org/org2/live/agents": { status: 200, body: { agents: [] } },
  };
  const t = await acme(routes);
  const { page } = t;
  await page.waitForSelector("#recents > li");
  await page.waitForFunction(() => document.getElementById("status-btn").dataset.state === "OFF_WORK");
  await page.click('.tabbar [data-tab="contacts"]');
  await page.fill("#contact-search", "A-");
  // Hold A's next answers, then switch users.
  await ev(page, () => { for (const k of ["GET /api/calls/in-org/org1", "GET /api/org/org1/live/agents"]) __bridge.hold(k); });
  await page.click('.tabbar [data-tab="contacts"]');
  await page.click('.tabbar [data-tab="recents"]');
  await page.click("#account-btn");
  await page.click("#sign-out");
  await page.waitForSelector("#login:not([hidden])");
  const cleared = await ev(page, () => ({
    recents: document.getElementById("recents").children.length,
    contacts: document.getElementById("contacts").children.length,
    ext: document.getElementById("acc-ext").children.length,
    head: document.getElementById("acc-ext-head").hidden,
    search: document.getElementById("contact-search").value,
    chip: [document.getElementById("status-label").textContent, document.getElementById("status-dot").className, document.getElementById("status-btn").dataset.state ?? null],
  }));
  assert.deepEqual(cleared, { recents: 0, contacts: 0, ext: 0, head: true, search: "", chip: ["Available", "dot", null] });

  await signIn(page, { ws: "acme", email: "bea@acme.test", password: "pw" });
  await page.waitForFunction(() => document.getElementById("me-name").textContent === "Bea");
  await page.waitForSelector("#recents > li");
  await ev(page, () => { for (const k of ["GET /api/calls/in-org/org1", "GET /api/org/org1/live/agents"]) __bridge.release(k); });
  await settle(page, 20);
  const b = await rows(page, "recents");
  assert.deepEqual(b.map((r) => r.bold), ["0799 000 001"], "B's call, not named from A's contacts");
  assert.equal(await text(page, "status-label"), "Available");
  await page.click('.tabbar [data-tab="contacts"]');
  assert.equal(await ev(page, () => document.querySelector("#contacts > li").textContent), "The server is having trouble. Try again shortly.");
  await page.fill("#contact-search", "A-");
  assert.equal(await ev(page, () => document.querySelector("#contacts > li").textContent), "No matches");
  // B's incoming caller is not named from A's contacts either.
  await ev(page, () => __phone.emit("incoming", { number: "0799 000 001", name: "" }));
  assert.equal(await text(page, "call-name"), "0799 000 001");
  await ev(page, () => __phone.emit("ended"));
  await t.done();
});

// ---- keyboard and accessibility ---------------------------------------------------------------------------

async function axe(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await axe.run(document, { rules: { "color-contrast": { enabled: false } } });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

test("keyboard: Enter on a row dials, Enter on play plays without dialling, the status menu by keys; axe", async () => {
  const t = await demo();
  const { page } = t;
  assert.deepEqual(await axe(page), [], "recents");
  await page.focus("#status-btn");
  await page.keyboard.press("Tab"); // account button
  await page.keyboard.press("Tab"); // first recents row
  assert.equal(await ev(page, () => document.activeElement.matches("#recents > li:first-child")), true);
  await page.keyboard.press("Tab");
  assert.equal(await ev(page, () => document.activeElement.className), "play");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#player-audio:not([hidden])");
  assert.equal(await shown(page, "call"), false, "playing does not dial");
  assert.deepEqual(await axe(page), [], "player");
  await page.keyboard.press("Escape");
  await page.focus("#recents > li:first-child");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#call:not([hidden])");
  assert.equal(await text(page, "call-status"), "Calling…");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });

  await page.focus("#status-btn");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#status-menu[open]");
  assert.deepEqual(await axe(page), [], "status menu");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("status-btn").dataset.state === "AWAY");
  await page.click('.tabbar [data-tab="contacts"]');
  assert.deepEqual(await axe(page), [], "contacts");
  await page.click("#account-btn");
  await page.waitForSelector("#acc-ext > li");
  assert.deepEqual(await axe(page), [], "account sheet");
  await t.done();
});
