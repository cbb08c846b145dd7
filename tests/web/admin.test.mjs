// Admin tab: access, cards, opening hours, saves, blocked numbers, live lists and their lifecycle.
import "../support/lima-tz.mjs";
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  installDom, makeHelpers, fakeApi, defaultAnswers, policyFixture, flush, deferred, textOf, rowsOf, buttonsOf,
  findButton, ADMIN_SESSION, AGENTS_FIXTURE, LIVE_FIXTURE,
} from "../support/admin-dom.mjs";

await installDom();
const { ApiError } = await import("../../web/api.js");
const { createAdmin, toBlockPattern, isMissed, todayIn, airtimeFigure, airtimeCard } = await import("../../web/admin.js");

// 12:00 in Nairobi, 04:00 in Lima (the test's local zone).
const NOON = Date.parse("2026-03-10T09:00:00Z");
const $ = (id) => document.getElementById(id);
const CONFLICT = "Someone changed the call rules just now. Check them and try again.";

async function setup(t, { session = ADMIN_SESSION, answers = {}, hold = [], now = NOON, open = true } = {}) {
  t.mock.timers.reset();
  t.mock.timers.enable({ apis: ["setInterval", "setTimeout", "Date"], now });
  await installDom();
  const h = makeHelpers(ApiError);
  const api = fakeApi(session, defaultAnswers(answers));
  for (const name of hold) api.hold.add(name);
  h.api = api;
  const admin = createAdmin(h);
  h.admin = admin;
  if (open) {
    await admin.detect();
    admin.open();
    await flush();
  }
  return { h, api, admin, tick: async (ms = 5000) => { t.mock.timers.tick(ms); await flush(); } };
}

const submitBlock = async (value) => {
  $("adm-block-input").value = value;
  $("adm-block-form").dispatchEvent(new window.Event("submit", { cancelable: true }));
  await flush();
};
const click = async (node, label) => {
  const b = findButton(node, label);
  assert.ok(b, `button ${label} in ${textOf(node)}`);
  b.click();
  await flush();
};
const cardText = (id) => [...$(id).children].map(textOf);
const noteClass = (id) => $(id).lastElementChild.className;
const lastSaved = (api) => api.sent("savePbxPolicy").at(-1)?.args;

describe("pure rules", () => {
  test("block pattern", () => {
    const cases = [
      ["0712 345 678", "+254712345678"], ["254712345678", "+254712345678"], ["+254 712-345.678", "+254712345678"],
      ["(0712) 345 678", "+254712345678"], ["+2547*", "+2547*"], ["+1234", "+1234"], ["+123456789012345", "+123456789012345"],
      ["0712*", null], ["712345678", null], ["+123", null], ["+1234567890123456", null], ["+254712345678**", null],
      ["00254712345678", null], ["+٢٥٤٧١٢٣٤٥٦٧٨", null], ["０７１２３４５６７８", null], ["", null], [undefined, null],
      ["+2547*1", null], ["tel:+254712345678", null],
    ];
    for (const [typed, want] of cases) assert.equal(toBlockPattern(typed), want, `${typed}`);
  });

  test("missed-call rule", () => {
    const cases = [
      [{ status: "MISSED" }, true], [{ status: "ANSWERED", disposition: "NO ANSWER" }, true],
      [{ status: "no-answer" }, true], [{ status: "NOANSWER" }, true], [{ status: "ABANDONED" }, true],
      [{ status: "no", disposition: "answer" }, true], // joined by a blank: "no answer"
      [{ status: "NO__ANSWER" }, false], [{ status: "ANSWERED" }, false], [{ status: "BUSY", disposition: null }, false], [{}, false],
    ];
    for (const [call, want] of cases) assert.equal(isMissed(call), want, JSON.stringify(call));
  });

  test("today in a zone", () => {
    const late = new Date("2026-03-10T22:30:00Z"); // 01:30 on the 11th in Nairobi, 17:30 on the 10th in Lima
    assert.equal(todayIn("Africa/Nairobi", late), "2026-03-11");
    assert.equal(todayIn("Asia/Tokyo", late), "2026-03-11");
    for (const zone of [undefined, null, "", "Mars/Olympus"]) assert.equal(todayIn(zone, late), "2026-03-10", String(zone));
    assert.equal(todayIn("Africa/Nairobi", new Date("0999-06-01T12:00:00Z")), "0999-06-01");
  });

  test("airtime figure and card", () => {
    const cases = [
      [2467.83, "KES 2,467.83", "Top up on the web", false],
      [499.999, "KES 500.00", "Running low: top up on the web", true],
      [0, "KES 0.00", "Out of airtime: calls out will fail", true],
      [-12, "KES -12.00", "Out of airtime: calls out will fail", true],
      [{ balance: "12.5" }, "KES 12.50", "Running low: top up on the web", true],
      [{ balance: " " }, "KES 0.00", "Out of airtime: calls out will fail", true],
      [{ amount: null }, "KES 0.00", "Out of airtime: calls out will fail", true],
      [{ balance: null, currentBalance: 800 }, "KES 800.00", "Top up on the web", false],
      [{ currentBalance: null, amount: "1000" }, "KES 1,000.00", "Top up on the web", false],
      [{}, "—", "Not available", false], [{ balance: "12 KES" }, "—", "Not available", false],
      [{ balance: { v: 1 } }, "—", "Not available", false], [{ balance: "Infinity" }, "—", "Not available", false],
      ["12", "—", "Not available", false], [null, "—", "Not available", false],
    ];
    for (const [answer, figure, note, warn] of cases) {
      assert.deepEqual(airtimeCard(airtimeFigure(answer)), { figure, note, warn }, JSON.stringify(answer));
    }
  });
});

describe("access", () => {
  const call = { ...LIVE_FIXTURE.calls[0] };
  const cases = [
    { name: "admin role without an entry", role: "ORG_ADMIN", perms: [{ role: "AGENT", rights: { VIEW_WALLBOARD: true } }], shown: true, chips: ["Listen", "Whisper", "Join"] },
    { name: "agent with the wallboard right", role: "AGENT", perms: [{ role: "AGENT", rights: { VIEW_WALLBOARD: true, MONITOR_LISTEN: true } }], shown: true, chips: ["Listen"] },
    { name: "agent without it", role: "AGENT", perms: [{ role: "AGENT", rights: { VIEW_WALLBOARD: false, MONITOR_LISTEN: true } }], shown: false },
    { name: "case-insensitive match", role: "Team_Supervisor", perms: [{ role: "TEAM_SUPERVISOR", rights: { MONITOR_BARGE: true } }], shown: true, chips: ["Join"] },
    { name: "exact match first", role: "agent", perms: [{ role: "AGENT", rights: { VIEW_WALLBOARD: true } }, { role: "agent", rights: { VIEW_WALLBOARD: false } }], shown: false },
    { name: "admin without monitor rights", role: "OWNER", perms: [{ role: "OWNER", rights: { VIEW_WALLBOARD: true } }], shown: true, chips: [] },
    { name: "no role", role: undefined, perms: [{ role: "", rights: { VIEW_WALLBOARD: true } }], shown: true, chips: [] },
    { name: "permissions refused", role: "ORG_ADMIN", perms: () => { throw new ApiError(403, "x"); }, shown: false },
    { name: "not a list", role: "ORG_ADMIN", perms: { role: "ORG_ADMIN" }, shown: false },
    { name: "expired sign-in", role: "ORG_ADMIN", perms: () => { throw new ApiError(401, "x"); }, shown: false, signedOut: true },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const { h, admin } = await setup(t, { session: { ...ADMIN_SESSION, role: c.role }, answers: { rolePermissions: c.perms, liveCalls: { known: true, calls: [call] } }, open: false });
      assert.equal(await admin.detect(), c.shown);
      assert.equal($("tab-btn-admin").hidden, !c.shown);
      assert.equal(h.api === null, !!c.signedOut);
      if (c.chips) {
        admin.open();
        await flush();
        assert.deepEqual(buttonsOf($("adm-calls")), c.chips);
      }
    });
  }
});

describe("cards", () => {
  test("airtime card draws the warning class and a failure", async (t) => {
    const { h, api } = await setup(t, { answers: { airtimeBalance: { amount: null } } });
    assert.deepEqual(cardText("adm-balance"), ["Airtime", "KES 0.00", "Out of airtime: calls out will fail"]);
    assert.equal(noteClass("adm-balance"), "warn");
    api.hold.add("airtimeBalance");
    $("adm-refresh").click();
    api.pending("airtimeBalance")[0].reject(new ApiError(500, "down"));
    await flush();
    assert.deepEqual(cardText("adm-balance"), ["Airtime", "—", "Not available"]);
    assert.equal(noteClass("adm-balance"), "");
    assert.deepEqual(h.toasts, []);
  });

  test("today counts the local date's calls and the missed ones", async (t) => {
    const now = Date.parse("2026-03-10T15:00:00Z"); // 10:00 in Lima, 18:00 in Nairobi
    const calls = [
      { startTime: "2026-03-10T09:00:00-05:00", status: "ANSWERED" },
      { startTime: "2026-03-09T23:59:00-05:00", status: "ANSWERED" }, // yesterday in Lima, today in UTC
      { startTime: "2026-03-10T08:00:00-05:00", status: "ANSWERED", disposition: "NO ANSWER" },
      { startTime: "2026-03-10T07:00:00-05:00", status: "no-answer" },
      { startTime: "2026-03-10T06:00:00-05:00", status: "Abandoned" },
      { startTime: "not a date", status: "MISSED" },
      { status: "MISSED" },
    ];
    await setup(t, { now, answers: { recentCalls: calls } });
    assert.deepEqual(cardText("adm-today"), ["Today", "4 calls", "1 answered · 3 missed"]);
    assert.equal(noteClass("adm-today"), "warn");
  });

  test("today: one call, none, failure", async (t) => {
    const cases = [
      [[{ startTime: "2026-03-10T03:00:00-05:00", status: "ANSWERED" }], ["Today", "1 call", "1 answered · 0 missed"]],
      [[], ["Today", "0 calls", "0 answered · 0 missed"]],
      [null, ["Today", "0 calls", "0 answered · 0 missed"]],
      [() => { throw new ApiError(0, "offline"); }, ["Today", "—", "Not available"]],
    ];
    for (const [answer, want] of cases) {
      const { api } = await setup(t, { answers: { recentCalls: answer } });
      assert.deepEqual(cardText("adm-today"), want);
      assert.equal(noteClass("adm-today"), "");
      assert.deepEqual(api.sent("recentCalls")[0].args, [0, 200]);
    }
  });
});

describe("opening hours", () => {
  // 2026-03-10 in Nairobi at NOON.
  const web = { name: "Public holiday", start: "2026-03-09", end: "2026-03-12" };
  const ours = { name: "Closed from the app", start: "2026-03-10", end: "2026-03-10" };
  const cases = [
    { name: "no closure", holidays: [], rows: ["Following business hours", "Normal"], pill: "pill ok", para: "When closed, calls go to: voicemail 1001.", button: ["Close for today", "danger"] },
    { name: "ours", holidays: [ours], rows: ["Closed today", "Closed from the app"], pill: "pill bad", para: "When closed, calls go to: voicemail 1001.", button: ["Open again", "primary"] },
    { name: "the web's listed first", holidays: [web, ours], rows: ["Closed today", "Public holiday"], pill: "pill bad", para: "“Public holiday” runs to 2026-03-12. Change it on the web.", button: ["Closed on the web", "secondary", true] },
    { name: "unnamed closure", holidays: [{ start: "2026-03-10", end: "2026-03-10" }], rows: ["Closed today", "Closure"], pill: "pill bad", para: "“Closure” runs to 2026-03-10. Change it on the web.", button: ["Closed on the web", "secondary", true] },
    { name: "ended yesterday, starts tomorrow, no dates", holidays: [{ ...ours, start: "2026-03-08", end: "2026-03-09" }, { ...ours, start: "2026-03-11", end: "2026-03-11" }, { name: ours.name, start: "2026-03-10" }], rows: ["Following business hours", "Normal"], pill: "pill ok", para: "When closed, calls go to: voicemail 1001.", button: ["Close for today", "danger"] },
    { name: "destination of two words without a value", over: { closedDestination: { type: "RING_GROUP", value: "" } }, holidays: [], rows: ["Following business hours", "Normal"], pill: "pill ok", para: "When closed, calls go to: ring group.", button: ["Close for today", "danger"] },
    { name: "no destination", over: { closedDestination: null }, holidays: [], rows: ["Following business hours", "Normal"], pill: "pill ok", para: "When closed, calls go to: not set.", button: ["Close for today", "danger"] },
    // 04:00 in Lima is still the 10th; Nairobi is the 10th as well, so use a time where they differ.
    { name: "unknown zone follows the local date", now: Date.parse("2026-03-10T22:30:00Z"), over: { timezone: "Mars/Olympus" }, holidays: [{ ...ours }], rows: ["Closed today", "Closed from the app"], pill: "pill bad", para: "When closed, calls go to: voicemail 1001.", button: ["Open again", "primary"] },
    { name: "Nairobi's date, not the local one", now: Date.parse("2026-03-10T22:30:00Z"), holidays: [{ ...ours }], rows: ["Following business hours", "Normal"], pill: "pill ok", para: "When closed, calls go to: voicemail 1001.", button: ["Close for today", "danger"] },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      await setup(t, { now: c.now, answers: { pbxPolicy: policyFixture({ holidays: c.holidays, ...c.over }) } });
      const box = $("adm-hours");
      const [row, p, button] = box.children;
      assert.deepEqual([...row.children].map(textOf), c.rows);
      assert.equal(row.className, "adm-row");
      assert.equal(row.children[1].className, c.pill);
      assert.equal(textOf(p), c.para);
      assert.deepEqual([textOf(button), button.className, button.disabled], [c.button[0], c.button[1], !!c.button[2]]);
    });
  }

  test("schedule off", async (t) => {
    await setup(t, { answers: { pbxPolicy: policyFixture({ scheduleEnabled: false }) } });
    const box = $("adm-hours");
    assert.deepEqual([...box.children].map(textOf), ["Open as usual No out-of-hours routing",
      "To close from the app, first turn on “Route calls differently outside business hours” on the web (Phone system → Business hours & rules), so closed calls have somewhere to go."]);
    assert.equal(box.querySelector("button"), null);
  });

  test("close for today asks, saves today's closure and keeps every other field", async (t) => {
    const { h, api } = await setup(t);
    await click($("adm-hours"), "Close for today");
    assert.deepEqual(h.asked, [{ title: "Close for today?", body: "New calls go to voicemail 1001 until you open again, or until midnight (Africa/Nairobi). Calls in progress are not cut.", ok: "Close now" }]);
    const [version, cfg] = lastSaved(api);
    assert.equal(version, 1);
    assert.deepEqual(cfg, { ...policyFixture().configuration, holidays: [{ name: "Closed from the app", start: "2026-03-10", end: "2026-03-10" }] });
    assert.deepEqual(h.toasts, ["Closed. New calls go to your closed route."]);
    assert.equal(textOf($("adm-hours").firstElementChild), "Closed today Closed from the app");
  });

  test("close asks about local time without a zone; no on the sheet saves nothing", async (t) => {
    const { h, api } = await setup(t, { answers: { pbxPolicy: policyFixture({ timezone: "" }) } });
    h.replies.push(false);
    await click($("adm-hours"), "Close for today");
    assert.match(h.asked[0].body, /until midnight \(local time\)\./);
    assert.equal(api.sent("savePbxPolicy").length, 0);
  });

  test("open again removes every app closure covering today and keeps the web's", async (t) => {
    const holidays = [
      { name: "Closed from the app", start: "2026-03-09", end: "2026-03-12" },
      { name: "Closed from the app", start: "2026-03-10", end: "2026-03-10" },
      { name: "Staff day", start: "2026-03-10", end: "2026-03-10" },
      { name: "Closed from the app", start: "2026-03-01", end: "2026-03-01" },
    ];
    const { h, api } = await setup(t, { answers: { pbxPolicy: policyFixture({ holidays }) } });
    await click($("adm-hours"), "Open again");
    assert.deepEqual(h.asked[0], { title: "Open again?", body: "New calls follow your normal business hours again.", ok: "Open" });
    assert.deepEqual(lastSaved(api)[1].holidays, [holidays[2], holidays[3]]);
    assert.deepEqual(h.toasts, ["Open again."]);
  });

  test("over midnight: the tick redraws the box, and a closure confirmed after midnight is for the new day", async (t) => {
    const before = Date.parse("2026-03-10T20:59:30Z"); // 23:59:30 in Nairobi
    const webToday = { name: "Staff day", start: "2026-03-10", end: "2026-03-10" };
    const { h, api, tick } = await setup(t, { now: before, answers: { pbxPolicy: policyFixture({ holidays: [webToday] }) } });
    assert.equal(textOf($("adm-hours").firstElementChild), "Closed today Staff day");
    const loads = api.sent("pbxPolicy").length;
    await tick(60_000);
    assert.equal(textOf($("adm-hours").firstElementChild), "Following business hours Normal");
    assert.equal(api.sent("pbxPolicy").length, loads, "redrawn from the held policy");

    // Drawn before midnight, confirmed after: the closure is dated the day it is applied on.
    const { h: h2, api: api2, tick: tick2 } = await setup(t, { now: before });
    const gate = deferred();
    h2.askGate = gate;
    await click($("adm-hours"), "Close for today");
    t.mock.timers.setTime(Date.parse("2026-03-10T21:00:30Z"));
    gate.resolve(true);
    await flush();
    assert.deepEqual(lastSaved(api2)[1].holidays, [{ name: "Closed from the app", start: "2026-03-11", end: "2026-03-11" }]);
    await tick2(5000);
    assert.equal(textOf($("adm-hours").firstElementChild), "Closed today Closed from the app");
    assert.deepEqual(h.toasts, []);
  });
});

describe("saves", () => {
  const failures = [
    [new ApiError(409, "Request failed (409)."), CONFLICT],
    [new ApiError(403, "This account cannot use the Brevlo app."), "Your account is not allowed to do that."],
    [new ApiError(500, "Policy store is down"), "Policy store is down"],
    [new ApiError(500, ""), "Could not save the call rules."],
    [new TypeError("boom"), "Could not save the call rules."],
  ];
  for (const [error, text] of failures) {
    test(`failed save: ${text}`, async (t) => {
      const other = policyFixture({ numberRules: [{ direction: "OUTBOUND", action: "BLOCK", pattern: "+254799999999" }] });
      other.version = 2;
      const logged = t.mock.method(console, "error", () => {});
      const { h, api } = await setup(t, { answers: { savePbxPolicy: () => { throw error; } } });
      api.hold.add("pbxPolicy");
      await submitBlock("0712 345 678");
      assert.deepEqual(h.toasts, [text]);
      assert.equal($("adm-block-input").value, "", "field emptied after a failed save");
      // The reload holds the lock until it answers, then shows the other person's change.
      api.pending("pbxPolicy")[0].resolve(other);
      await flush();
      assert.deepEqual(rowsOf("adm-blocked"), ["+254799999999 Outgoing Unblock"]);
      assert.equal(logged.mock.callCount(), error instanceof ApiError ? 0 : 1);
      await submitBlock("0712 345 679");
      assert.equal(lastSaved(api)[0], 2, "next save sends the reloaded version");
    });
  }

  test("an answer with only a version keeps the sent configuration", async (t) => {
    const { h, api } = await setup(t, { answers: { savePbxPolicy: () => ({ version: 7 }) } });
    api.hold.add("pbxPolicy");
    await submitBlock("0712 345 678");
    assert.equal($("adm-block-input").value, "");
    assert.deepEqual(rowsOf("adm-blocked"), ["+254700000001 Incoming Unblock", "+254712345678 Incoming Unblock"]);
    await submitBlock("+2547*");
    const [version, cfg] = lastSaved(api);
    assert.equal(version, 7);
    assert.deepEqual(cfg.numberRules.map((r) => r.pattern), ["+254700000001", "+254712345678", "+2547*"]);
    assert.deepEqual(cfg.extraField, { kept: true });
    assert.deepEqual(h.toasts, ["+254712345678 is blocked.", "+2547* is blocked."]);
  });

  test("an empty save answer keeps the held version", async (t) => {
    const { api } = await setup(t, { answers: { savePbxPolicy: null } });
    api.hold.add("pbxPolicy");
    await submitBlock("0712 345 678");
    await submitBlock("0712 345 679");
    assert.equal(lastSaved(api)[0], 1);
  });

  test("401 on a save signs out without a toast and leaves the lock free", async (t) => {
    const { h, api, admin } = await setup(t, { answers: { savePbxPolicy: () => { throw new ApiError(401, "expired"); } } });
    await submitBlock("0712 345 678");
    assert.equal(h.api, null);
    assert.deepEqual(h.toasts, []);
    assert.equal($("adm-hours").childElementCount, 0);
    const next = fakeApi(ADMIN_SESSION, defaultAnswers());
    h.api = next;
    await admin.detect();
    admin.open();
    await flush();
    await submitBlock("0712 345 678");
    assert.equal(next.sent("savePbxPolicy").length, 1);
    assert.equal(api.sent("savePbxPolicy").length, 1);
  });

  test("a change while another is under way does nothing; the field still empties", async (t) => {
    const { h, api } = await setup(t);
    api.hold.add("savePbxPolicy");
    await submitBlock("0712 345 678");
    await click($("adm-blocked"), "Unblock");
    await click($("adm-hours"), "Close for today");
    await click($("adm-calls"), "Listen");
    await submitBlock("0712 345 679");
    assert.equal($("adm-block-input").value, "");
    assert.equal(api.sent("savePbxPolicy").length, 1);
    assert.equal(api.sent("monitorStart").length, 0);
    assert.equal(h.asked.length, 4, "confirmations come before the lock is tested");
    api.pending("savePbxPolicy")[0].resolve({ version: 2 });
    await flush();
    await click($("adm-calls"), "Listen");
    assert.equal(api.sent("monitorStart").length, 1);
  });

  test("no second closure or rule from a second press during the reload", async (t) => {
    const { h, api } = await setup(t);
    api.hold.add("pbxPolicy");
    const twice = async (press) => {
      const gates = [deferred(), deferred()];
      for (const g of gates) {
        h.askGate = g;
        await press();
      }
      for (const g of gates) {
        g.resolve(true);
        await flush();
      }
    };
    const closeButton = findButton($("adm-hours"), "Close for today");
    await twice(async () => { closeButton.click(); await flush(); });
    await twice(() => submitBlock("0712 345 678"));
    const saves = api.sent("savePbxPolicy");
    assert.equal(saves.length, 2);
    assert.equal(saves[0].args[1].holidays.length, 1);
    assert.deepEqual(h.toasts, ["Closed. New calls go to your closed route.", "+254712345678 is blocked.", "+254712345678 is already blocked."]);
    assert.equal(findButton($("adm-hours"), "Open again").className, "primary");
  });

  test("a Refresh under the sheet: the change applies to the policy held at confirmation", async (t) => {
    const { h, api } = await setup(t);
    const blockedMeanwhile = policyFixture({ numberRules: [{ direction: "OUTBOUND", action: "BLOCK", pattern: "254712345678" }] });
    const closedMeanwhile = policyFixture({ holidays: [{ name: "Closed from the app", start: "2026-03-10", end: "2026-03-10" }] });
    const presses = [[() => submitBlock("0712 345 678"), blockedMeanwhile], [() => click($("adm-hours"), "Close for today"), closedMeanwhile]];
    for (const [press, meanwhile] of presses) {
      const gate = deferred();
      h.askGate = gate;
      await press();
      api.hold.add("pbxPolicy");
      $("adm-refresh").click();
      api.pending("pbxPolicy").at(-1).resolve(meanwhile);
      await flush();
      gate.resolve(true);
      await flush();
      api.hold.delete("pbxPolicy");
    }
    assert.equal(api.sent("savePbxPolicy").length, 0);
    assert.deepEqual(h.toasts, ["+254712345678 is already blocked."]);
  });

  test("block: no pattern, already blocked, declined sheet keeps the field", async (t) => {
    const { h, api } = await setup(t, { answers: { pbxPolicy: policyFixture({ numberRules: [{ direction: "OUTBOUND", action: "BLOCK", pattern: "+254712345678" }] }) } });
    await submitBlock("0712 34");
    assert.equal($("adm-block-input").value, "0712 34");
    await submitBlock("254712345678");
    h.replies.push(false);
    await submitBlock("+2547*");
    assert.equal($("adm-block-input").value, "+2547*");
    assert.deepEqual(h.toasts, ["Enter a full number, such as 0712 345 678 or +254712345678. End with * to block a prefix.", "+254712345678 is already blocked."]);
    assert.deepEqual(h.asked, [{ title: "Block +2547*?", body: "Calls from this number are refused straight away, for the whole account.", ok: "Block" }]);
    assert.equal(api.sent("savePbxPolicy").length, 0);
  });

  test("unblock removes only the row's direction", async (t) => {
    const rules = [{ direction: "INBOUND", action: "BLOCK", pattern: "+254712345678" }, { direction: "OUTBOUND", action: "BLOCK", pattern: "+254712345678" },
      { direction: "BOTH", action: "BLOCK", pattern: "+25471*" }, { direction: "INBOUND", action: "ALLOW", pattern: "+254700000009" }];
    const { h, api } = await setup(t, { answers: { pbxPolicy: policyFixture({ numberRules: rules }) } });
    assert.deepEqual(rowsOf("adm-blocked"), ["+254712345678 Incoming Unblock", "+254712345678 Outgoing Unblock", "+25471* Both directions Unblock"]);
    await click($("adm-blocked").children[0], "Unblock");
    assert.deepEqual(h.asked[0], { title: "Unblock +254712345678?", body: "Calls from this number are let through again.", ok: "Unblock" });
    assert.deepEqual(lastSaved(api)[1].numberRules, rules.slice(1));
    assert.deepEqual(h.toasts, ["+254712345678 is unblocked."]);
  });

  test("a policy load that fails, or has no configuration, holds nothing", async (t) => {
    const cases = [
      [() => { throw new ApiError(403, "x"); }, "Your account is not allowed to do that."],
      [() => { throw new ApiError(500, "Rules are resting"); }, "Rules are resting"],
      [{ version: 3 }, "Could not load the call rules."],
      [{ version: 3, configuration: [] }, "Could not load the call rules."],
      [null, "Could not load the call rules."],
    ];
    for (const [answer, text] of cases) {
      const { api } = await setup(t, { answers: { pbxPolicy: answer } });
      assert.deepEqual([...$("adm-hours").children].map((p) => [p.className, textOf(p)]), [["muted", text]]);
      assert.equal($("adm-blocked").childElementCount, 0);
      assert.equal($("adm-block-form").hidden, true);
      await submitBlock("0712 345 678");
      assert.equal(api.sent("savePbxPolicy").length, 0);
    }
  });
});

describe("live lists", () => {
  const base = LIVE_FIXTURE.calls[0];
  const rowCases = [
    { name: "connected, nobody monitors", call: {}, who: "Colleague Two · ext 1002 +254711000001", actions: "Listen Whisper Join" },
    { name: "ringing", call: { state: "RINGING" }, who: "Colleague Two · ext 1002 +254711000001", actions: "Ringing" },
    { name: "whispered by 1001", call: { monitorSessionId: "m1", monitorMode: "WHISPER", monitoredBy: "1001" }, who: "Colleague Two · ext 1002 +254711000001", actions: "Whispering · ext 1001 Listen Join Stop" },
    { name: "monitored without a mode", call: { monitorSessionId: "m1", monitorMode: "", monitoredBy: "1001" }, who: "Colleague Two · ext 1002 +254711000001", actions: "Listening · ext 1001 Whisper Join Stop" },
    { name: "unknown mode", call: { monitorSessionId: "m1", monitorMode: "SPY", monitoredBy: "1001" }, who: "Colleague Two · ext 1002 +254711000001", actions: "SPY · ext 1001 Listen Whisper Join Stop" },
    { name: "another agent, no agent name", call: { otherAgent: "Agent Six", otherParty: "1006", agentName: "" }, who: "Agent · ext 1002 Agent Six (ext 1006)", actions: "Listen Whisper Join" },
    { name: "nobody on the other end", call: { otherParty: "" }, who: "Colleague Two · ext 1002 —", actions: "Listen Whisper Join" },
    { name: "a start that is no time", call: { since: "soon" }, who: "Colleague Two · ext 1002 +254711000001 ·", actions: "Listen Whisper Join" },
  ];
  for (const c of rowCases) {
    test(`call row: ${c.name}`, async (t) => {
      await setup(t, { answers: { rolePermissions: [], liveCalls: { known: true, calls: [{ ...base, ...c.call }] } } });
      const [row] = $("adm-calls").children;
      assert.equal(row.className, "static adm-call");
      assert.equal(textOf(row.querySelector(".who")), c.who);
      assert.equal(textOf(row.querySelector(".adm-actions")), c.actions);
    });
  }

  test("list notes: unknown PBX, nothing, failures", async (t) => {
    const cases = [
      [{ known: false, calls: [] }, ["The phone system did not answer just now."]],
      [{ known: false, calls: [base] }, ["The phone system did not answer just now.", "Colleague Two · ext 1002 +254711000001 Listen Whisper Join"]],
      [{ known: true }, ["No calls in progress"]],
      [null, ["Could not load live calls."]],
      [() => { throw new ApiError(403, "x"); }, ["Your account is not allowed to do that."]],
      [() => { throw new ApiError(0, "We couldn't reach Brevlo. Check your connection and try again."); }, ["We couldn't reach Brevlo. Check your connection and try again."]],
    ];
    for (const [answer, rows] of cases) {
      await setup(t, { answers: { liveCalls: answer } });
      assert.deepEqual(rowsOf("adm-calls"), rows);
    }
  });

  test("monitor actions: Join asks, Listen and switches do not", async (t) => {
    const { h, api } = await setup(t);
    h.replies.push(false);
    await click($("adm-calls"), "Join");
    assert.deepEqual(h.asked, [{ title: "Join the call?", body: "Colleague Two and the caller will both hear you.", ok: "Join" }]);
    assert.equal(api.sent("monitorStart").length, 0);
    await click($("adm-calls"), "Listen");
    assert.deepEqual(api.sent("monitorStart")[0].args, ["1002", "LISTEN"]);
    assert.equal(h.asked.length, 1);

    api.calls.length = 0;
    const monitored = { known: true, calls: [{ ...base, monitorSessionId: "m1", monitorMode: "LISTEN", monitoredBy: "1001" }] };
    const { h: h2, api: api2 } = await setup(t, { answers: { liveCalls: monitored } });
    await click($("adm-calls"), "Join");
    await click($("adm-calls"), "Stop");
    assert.deepEqual(h2.asked, []);
    assert.deepEqual(api2.sent("monitorMode")[0].args, ["m1", "BARGE"]);
    assert.deepEqual(api2.sent("monitorStop")[0].args, ["m1"]);
    assert.deepEqual(h2.toasts, ["Now joined.", "Stopped."]);
    assert.deepEqual(h.toasts, ["Listen: this phone will ring. Answer it to start."]);
  });

  test("a failed action toasts its text, keeps the rows and frees the lock", async (t) => {
    const errors = [new ApiError(403, "Forbidden"), new ApiError(500, "PBX busy"), new ApiError(500, "")];
    const { h, api } = await setup(t, { answers: { monitorStart: () => { throw errors.shift(); } } });
    const row = $("adm-calls").firstElementChild;
    for (let i = 0; i < 3; i++) await click($("adm-calls"), "Listen");
    assert.deepEqual(h.toasts, ["Your account is not allowed to do that.", "PBX busy", "That did not work. Try again."]);
    assert.equal($("adm-calls").firstElementChild, row, "an equal reload keeps the row");
    assert.equal(api.sent("liveCalls").length, 4, "reloaded after every action");
  });

  test("equal answers keep the nodes and move the durations by the poll", async (t) => {
    const since = new Date(NOON - 180_000).toISOString();
    const { tick } = await setup(t, { answers: { liveCalls: () => ({ known: true, calls: [{ ...base, since }] }) } });
    const calls = $("adm-calls").firstElementChild;
    const team = [...$("adm-team").children];
    assert.equal(textOf(calls.querySelector(".who small")), "+254711000001 · 3:00");
    await tick();
    assert.equal($("adm-calls").firstElementChild, calls);
    assert.deepEqual([...$("adm-team").children], team);
    assert.equal(textOf(calls.querySelector(".who small")), "+254711000001 · 3:05");
    await tick();
    assert.equal(textOf(calls.querySelector(".who small")), "+254711000001 · 3:10");
  });

  test("team: order, labels, summary, disabled list", async (t) => {
    const agents = [
      ...AGENTS_FIXTURE.agents,
      { id: "a8", name: "Zed New", extension: "1008", state: "SOMETHING_NEW", archived: false, deactivated: false },
      { id: "a9", name: "Auto Paused", extension: "1009", state: "PAUSED", archived: false, deactivated: false },
      { id: "a10", name: "", extension: "1010", state: "PAUSED", archived: false, deactivated: false },
      { id: "a11", name: "Bea Gone", extension: "", state: "OFFLINE", archived: true, deactivated: false },
      { id: "a12", name: "Al Gone", extension: "1012", state: "OFFLINE", archived: true, deactivated: false },
      { id: "a13", name: "Deact", extension: "1013", state: "AVAILABLE", archived: false, deactivated: true },
      { id: "a14", name: "Deact Archived", extension: "1014", state: "OFFLINE", archived: true, deactivated: true },
    ];
    const paused = [{ agentId: "a3", reasonLabel: "Lunch", autoPaused: false }, { agentId: "a9", reasonLabel: "Lunch", autoPaused: true }, { agentId: "a10", reasonLabel: "" }];
    await setup(t, { answers: { liveAgents: { agents }, pausedAgents: paused } });
    assert.deepEqual(rowsOf("adm-team"), [
      "Colleague Two Ext 1002 · On a call Disable",
      "Agent Seven Ext 1007 · Ringing Disable",
      "Agent Six Ext 1006 · Available Disable",
      "Demo User Ext 1001 · Available",
      "Zed New Ext 1008 · Available Disable",
      "Ext 1010 Ext 1010 · Away · no reason given Disable",
      "Agent Three Ext 1003 · Away · Lunch Disable",
      "Auto Paused Ext 1009 · Away · Lunch (automatic) Disable",
      "Agent Five Ext 1005 · No phone connected Disable",
    ]);
    assert.equal($("adm-team-sum").textContent, "8 of 9 can take calls");
    assert.deepEqual([...$("adm-team").querySelectorAll(".dot")].map((d) => d.className),
      ["dot busy", "dot busy", "dot", "dot", "dot", "dot away", "dot away", "dot away", "dot off"]);
    assert.equal($("adm-disabled-head").hidden, false);
    assert.deepEqual(rowsOf("adm-disabled"), ["Al Gone Ext 1012 · Disabled Restore", "Bea Gone Disabled Restore"]);
    assert.equal($("adm-team").querySelector(".danger-chip").className, "chip danger-chip");
  });

  test("team: paused list failing, non-admin, nobody", async (t) => {
    await setup(t, { session: { ...ADMIN_SESSION, role: "AGENT" }, answers: {
      rolePermissions: [{ role: "AGENT", rights: { VIEW_WALLBOARD: true } }], pausedAgents: () => { throw new ApiError(500, "x"); },
      liveAgents: { agents: [AGENTS_FIXTURE.agents[2], { ...AGENTS_FIXTURE.agents[3], archived: true }] } } });
    assert.deepEqual(rowsOf("adm-team"), ["Agent Three Ext 1003 · Away"]);
    assert.deepEqual(rowsOf("adm-disabled"), ["Agent Six Ext 1006 · Disabled"]);
    t.mock.timers.reset();
    await setup(t, { answers: { liveAgents: { agents: [] } } });
    assert.deepEqual(rowsOf("adm-team"), ["Nobody yet"]);
    assert.equal($("adm-team-sum").textContent, "");
    assert.equal($("adm-disabled-head").hidden, true);
  });

  test("team failure keeps the summary and the disabled list", async (t) => {
    const { api, tick } = await setup(t, { answers: { liveAgents: { agents: [...AGENTS_FIXTURE.agents.slice(0, 2), { ...AGENTS_FIXTURE.agents[2], archived: true }] } } });
    api.hold.add("liveAgents");
    await tick();
    api.pending("liveAgents")[0].reject(new ApiError(500, ""));
    await flush();
    assert.deepEqual(rowsOf("adm-team"), ["Could not load the team."]);
    assert.equal($("adm-team-sum").textContent, "2 of 2 can take calls");
    assert.deepEqual(rowsOf("adm-disabled"), ["Agent Three Ext 1003 · Disabled Restore"]);
  });

  test("disable and restore ask, act and reload", async (t) => {
    const { h, api } = await setup(t, { answers: { liveAgents: { agents: [AGENTS_FIXTURE.agents[1], { ...AGENTS_FIXTURE.agents[2], name: "", archived: true }] } } });
    await click($("adm-team"), "Disable");
    await click($("adm-disabled"), "Restore");
    assert.deepEqual(h.asked, [
      { title: "Disable Colleague Two?", body: "They stop signing in and taking calls, and their seat is freed. Their calls and recordings stay. You can restore them later. They are on a call right now.", ok: "Disable" },
      { title: "Restore Ext 1003?", body: "They can sign in and take calls again.", ok: "Restore" },
    ]);
    assert.deepEqual([api.sent("archiveAgent")[0].args, api.sent("unarchiveAgent")[0].args], [["a2"], ["a3"]]);
    assert.deepEqual(h.toasts, ["Colleague Two can no longer sign in or take calls.", "Ext 1003 is restored."]);
    assert.equal(api.sent("liveAgents").length, 3);
  });
});

describe("lifecycle", () => {
  const hide = (hidden) => {
    Object.defineProperty(document, "hidden", { value: hidden, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
  };

  test("ticks load only while open and visible; one timer however often opened", async (t) => {
    const { admin, api, tick } = await setup(t);
    const count = () => api.sent("liveCalls").length;
    assert.equal(count(), 1);
    await tick();
    assert.equal(count(), 2);
    hide(true);
    await tick();
    await tick();
    assert.equal(count(), 2);
    hide(false);
    await tick();
    assert.equal(count(), 3);
    admin.open();
    admin.open();
    await flush();
    await tick();
    assert.equal(count(), 6, "two opens, then one tick");
    admin.close();
    await tick(20_000);
    assert.equal(count(), 6);
  });

  test("no tick load while one is unanswered; Refresh still loads", async (t) => {
    const { api, tick } = await setup(t, { hold: ["liveCalls"] });
    await tick();
    await tick();
    assert.equal(api.sent("liveCalls").length, 1);
    $("adm-refresh").click();
    assert.equal(api.sent("liveCalls").length, 2);
    for (const c of api.pending("liveCalls")) c.resolve(LIVE_FIXTURE);
    await flush();
    await tick();
    assert.equal(api.sent("liveCalls").length, 3);
  });

  test("nothing of a session is drawn after reset or the next sign-in", async (t) => {
    const names = ["airtimeBalance", "recentCalls", "pbxPolicy", "liveCalls", "liveAgents", "pausedAgents"];
    const { h, api, admin } = await setup(t, { hold: names });
    admin.reset();
    const next = fakeApi({ ...ADMIN_SESSION, role: "AGENT", agentId: "x" }, defaultAnswers({ rolePermissions: [{ role: "AGENT", rights: {} }] }));
    h.api = next;
    assert.equal(await admin.detect(), false);
    for (const c of api.calls) if (!c.settled) c.resolve(defaultAnswers()[c.name] ?? {});
    await flush();
    for (const id of ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team", "adm-disabled", "adm-blocked"]) {
      assert.equal($(id).childElementCount, 0, id);
    }
    assert.equal($("adm-block-form").hidden, true);
    assert.equal($("tab-btn-admin").hidden, true);
    // The late policy was not held: the next user's block form stays hidden and nothing can be saved.
    await submitBlock("0712 345 678");
    assert.equal(next.sent("savePbxPolicy").length, 0);
  });

  test("reset empties the tab and frees the lock", async (t) => {
    const { h, admin, api } = await setup(t, { answers: { liveAgents: { agents: [{ ...AGENTS_FIXTURE.agents[1], archived: true }] } } });
    api.hold.add("savePbxPolicy");
    await submitBlock("0712 345 678");
    $("adm-block-input").value = "0712";
    admin.reset();
    for (const id of ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team", "adm-disabled", "adm-blocked"]) {
      assert.equal($(id).childElementCount, 0, id);
    }
    assert.deepEqual([$("adm-team-sum").textContent, $("adm-disabled-head").hidden, $("adm-block-form").hidden, $("adm-block-input").value], ["", true, true, ""]);
    api.pending("savePbxPolicy")[0].resolve({ version: 2 });
    await flush();
    assert.deepEqual(h.toasts, []);
    const next = fakeApi(ADMIN_SESSION, defaultAnswers());
    h.api = next;
    await admin.detect();
    admin.open();
    await flush();
    await submitBlock("0712 345 678");
    assert.equal(next.sent("savePbxPolicy").length, 1);
  });

  test("work of an ended session unlocks nothing and draws nothing, also when only the Api changed", async (t) => {
    const { h, api, admin } = await setup(t, { answers: { savePbxPolicy: () => { throw new ApiError(500, "x"); } } });
    api.hold.add("pbxPolicy");
    await submitBlock("0712 345 678");
    admin.reset();
    const next = fakeApi(ADMIN_SESSION, defaultAnswers());
    h.api = next;
    await admin.detect();
    admin.open();
    await flush();
    next.hold.add("savePbxPolicy");
    await submitBlock("0712 345 679");
    api.pending("pbxPolicy")[0].resolve(policyFixture());
    await flush();
    await click($("adm-calls"), "Listen");
    assert.equal(next.sent("monitorStart").length, 0, "the new session's change still holds the lock");

    next.hold.add("liveCalls");
    $("adm-refresh").click();
    h.api = fakeApi(ADMIN_SESSION, defaultAnswers());
    next.pending("liveCalls")[0].resolve({ known: false, calls: [] });
    await flush();
    assert.ok(!textOf($("adm-calls")).includes("did not answer"));
  });

  test("live answers after close are dropped", async (t) => {
    const { admin, api } = await setup(t, { hold: ["liveCalls", "liveAgents"], open: false });
    await admin.detect();
    admin.open();
    admin.close();
    for (const c of api.pending("liveCalls")) c.resolve(LIVE_FIXTURE);
    for (const c of api.pending("liveAgents")) c.resolve(AGENTS_FIXTURE);
    await flush();
    assert.equal($("adm-calls").childElementCount, 0);
    assert.equal($("adm-team").childElementCount, 0);
  });

  test("an older answer after a newer one is dropped", async (t) => {
    const { api } = await setup(t, { hold: ["liveAgents", "pbxPolicy"] });
    $("adm-refresh").click();
    const [oldAgents, newAgents] = api.pending("liveAgents");
    newAgents.resolve({ agents: [{ ...AGENTS_FIXTURE.agents[2], archived: true }] });
    await flush();
    oldAgents.resolve({ agents: [AGENTS_FIXTURE.agents[2]] });
    await flush();
    assert.deepEqual(rowsOf("adm-disabled"), ["Agent Three Ext 1003 · Disabled Restore"]);
    assert.deepEqual(rowsOf("adm-team"), ["Nobody yet"]);

    // Policy: a load started before a save must not bring the old version back.
    const [first, second] = api.pending("pbxPolicy");
    first.resolve(policyFixture());
    await flush();
    await submitBlock("0712 345 678");
    second.resolve(policyFixture());
    await flush();
    assert.deepEqual(rowsOf("adm-blocked"), ["+254700000001 Incoming Unblock", "+254712345678 Incoming Unblock"]);
    api.hold.delete("pbxPolicy");
    await submitBlock("+2547*");
    assert.equal(lastSaved(api)[0], 2);
  });

  test("a late detect leaves the button hidden", async (t) => {
    const { h, admin, api } = await setup(t, { hold: ["rolePermissions"], open: false });
    const answer = admin.detect();
    admin.reset();
    h.api = null;
    api.pending("rolePermissions")[0].resolve(defaultAnswers().rolePermissions);
    assert.equal(await answer, false);
    assert.equal($("tab-btn-admin").hidden, true);
  });
});

test("markup in service text stays text", async (t) => {
  const evil = "<img src=x onerror=alert(1)><b>x</b>";
  const { h } = await setup(t, { answers: {
    liveCalls: { known: true, calls: [{ ...LIVE_FIXTURE.calls[0], agentName: evil, otherParty: evil, monitorSessionId: "m", monitorMode: evil, monitoredBy: evil }] },
    liveAgents: { agents: [{ id: "z", name: evil, extension: evil, state: evil }, { id: "y", name: "P", extension: "1", state: "PAUSED" }, { id: "w", name: evil, extension: "2", state: "OFF", archived: true }] },
    pausedAgents: [{ agentId: "y", reasonLabel: evil }],
    pbxPolicy: policyFixture({ closedDestination: { type: evil, value: evil }, numberRules: [{ direction: evil, action: "BLOCK", pattern: evil }], holidays: [{ name: evil, start: "2026-03-01", end: "2026-03-30" }] }),
  } });
  assert.equal($("tab-admin").querySelectorAll("img, b").length, 0);
  assert.ok(textOf($("adm-calls")).includes(evil));
  assert.ok(textOf($("adm-team")).includes(`Away · ${evil}`));
  assert.ok(textOf($("adm-hours")).includes(`“${evil}” runs to 2026-03-30.`));
  assert.equal($("adm-team").querySelector(".dot").className, "dot", "an unknown state never becomes a class");
  await click($("adm-blocked"), "Unblock");
  assert.equal(h.asked[0].title, `Unblock ${evil}?`);
});
