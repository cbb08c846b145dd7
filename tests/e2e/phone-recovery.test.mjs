// End to end: the phone against a PBX that restarts, stays down or freezes: back-off, nudges, overlapping
// connects and a bounded stop.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { startPhoneBrowser, until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let pbx, pages, A, B;

const now = (page) => page.evaluate(() => performance.now());
const mark = (page) => page.evaluate(() => window.events.length);
const eventsOf = (page, from = 0) =>
  page.evaluate((f) => window.events.slice(f).map((e) => (e.type === "state" ? `state:${e.detail}` : e.type)), from);
/** The first event of `type` (and state `detail`) after mark `from`; waits for it. */
const waitEvent = (page, from, type, detail, timeout = 15000) => until(page, ([f, ty, d]) =>
  window.events.slice(f).find((e) => e.type === ty && (d === undefined || e.detail === d)), [from, type, detail], timeout);
const registered = (page) => until(page, () => window.phone.state === "registered", undefined, 15000);

// The engine's rules: the first retry 2 s after a loss, doubling per failure; 500 ms when nudged; the agent's
// own stop given 2 s before its socket is dropped. Timers may fire late on a busy machine, never early.
const RETRY_FIRST_MS = 2000;
const RETRY_NUDGE_MS = 500;
const UA_STOP_GRACE_MS = 2000;
const EARLY_MS = 5; // clock rounding
const LATE_MS = 2500; // timer lateness under load, still short of the next back-off step
const STOP_SLACK_MS = 4000; // far short of the minutes an unbounded stop can take

/** Lengths of the page's logs: sockets opened, reconnects scheduled, attempts run. */
const counts = (page) => page.evaluate(() => ({
  sockets: window.sockets.length, retries: window.retries.length, attempts: window.attempts.length,
}));
/** The logs' entries after `c` (from `counts`). */
const logsSince = (page, c) => page.evaluate((c) => ({
  sockets: window.sockets.slice(c.sockets), retries: window.retries.slice(c.retries), attempts: window.attempts.slice(c.attempts),
}), c);
/** Asserts that `attempt` ran the delay `retry` asked for after it was scheduled: never early, late at most LATE_MS. */
function ranOnTime(attempt, retry, what) {
  const waited = attempt.t - retry.t;
  assert.ok(waited >= retry.delay - EARLY_MS && waited <= retry.delay + LATE_MS,
    `${what}: ran ${Math.round(waited)} ms after it was scheduled for ${retry.delay} ms`);
}
/** Stops the phone on `page`; how long the stop took on the page's clock. */
const timedStop = (page) => page.evaluate(async () => {
  const t0 = performance.now();
  await window.phone.stop();
  return performance.now() - t0;
});

/** A fresh Phone on `page`, registered as `user`. */
async function freshPhone(page, user) {
  await page.evaluate(() => window.phone?.stop());
  await page.evaluate(() => { window.events = []; window.makePhone(); });
  await page.evaluate((cfg) => window.phone.start(cfg), pbx.sipConfig(user, { path: "/ws" }));
  await registered(page);
}

async function callAB({ answer }) {
  const mb = await mark(B);
  await B.evaluate((on) => { window.autoAnswer = on; }, answer);
  const ma = await mark(A);
  await A.evaluate(() => window.phone.call("1002"));
  await waitEvent(B, mb, answer ? "established" : "incoming");
  if (answer) await waitEvent(A, ma, "established");
}

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await pages.openPhone();
  B = await pages.openPhone();
  await freshPhone(A, "1001");
  await freshPhone(B, "1002");
}, { timeout: 180_000 });

after(async () => {
  await pbx?.thaw();
  await pages?.close();
  await pbx?.close();
}, { timeout: 180_000 });

describe("PBX restarts and freezes", { concurrency: false }, () => {
  test("restart (~1 s down): connecting at once, registered on the retry 2 s after the loss, then a call works", async () => {
    const m = await mark(A);
    const c = await counts(A);
    await pbx.restart({ downMs: 1000 });
    const up = await now(A); // the PBX accepts from here on
    const connecting = await waitEvent(A, m, "state", "connecting");
    const back = await waitEvent(A, m, "state", "registered", 60000);
    const log = await logsSince(A, c);
    const lost = await A.evaluate((n) => window.sockets[n - 1].closed, c.sockets);
    assert.ok(lost !== null, "the registered socket closed");
    assert.ok(connecting.t - lost < 1000, `connecting ${connecting.t - lost} ms after the loss, not at a retry`);
    // Back-off from 2 s, doubling while attempts fail; registered on the last attempt.
    assert.ok(log.retries.length >= 1, "a reconnect was scheduled");
    assert.deepEqual(log.retries.map((r) => r.delay), log.retries.map((_, i) => RETRY_FIRST_MS * 2 ** i));
    assert.ok(log.retries[0].t - lost < 1000, "the first retry is scheduled at the loss");
    assert.equal(log.attempts.length, log.retries.length);
    log.attempts.forEach((a, i) => ranOnTime(a, log.retries[i], `attempt ${i + 1}`));
    assert.ok(back.t >= log.attempts.at(-1).t, "registered by the last attempt");
    // The PBX was back before the first retry ran: that retry registers, nothing else is scheduled.
    if (log.attempts[0].t > up) assert.equal(log.retries.length, 1, "one retry once the PBX is back");
    await registered(B);
    await callAB({ answer: true });
    await A.evaluate(() => window.phone.hangup());
    await until(B, () => window.phone.session === null);
  });

  test("first retry failed, PBX back, nudge: a 500 ms attempt registers", async () => {
    // On a slow machine the 4 s retry may register before the nudge; then the case is run again.
    for (let round = 1; ; round++) {
      const m = await mark(A);
      await pbx.stop();
      await waitEvent(A, m, "state", "connecting");
      await until(A, () => window.phone.retryDelay === 4000, undefined, 30000); // the 2 s retry failed
      await pbx.start();
      const { before, c } = await A.evaluate(() => {
        const before = window.phone.state;
        const c = { sockets: window.sockets.length, retries: window.retries.length, attempts: window.attempts.length };
        window.phone.nudge();
        return { before, c };
      });
      if (before === "registered") {
        assert.ok(round < 3, "the PBX never came back before the 4 s retry");
        continue;
      }
      const back = await waitEvent(A, m, "state", "registered", 30000);
      const log = await logsSince(A, c);
      assert.deepEqual(log.retries.map((r) => r.delay), [RETRY_NUDGE_MS], "the nudge schedules one 500 ms attempt");
      assert.equal(log.attempts.length, 1);
      ranOnTime(log.attempts[0], log.retries[0], "the nudged attempt");
      assert.ok(back.t >= log.attempts[0].t, "registered by the nudged attempt");
      await registered(B);
      return;
    }
  });

  const stops = {
    "in a call": { answer: true },
    "while an outgoing call rings": { answer: false },
  };
  for (const [name, opts] of Object.entries(stops)) {
    test(`frozen PBX: stop ${name} is bounded by the agent's grace, ended then off, nothing afterwards`, async () => {
      await freshPhone(A, "1001");
      await registered(B);
      await callAB(opts);
      const m = await mark(A);
      await pbx.freeze();
      const took = await timedStop(A);
      assert.ok(took <= UA_STOP_GRACE_MS + STOP_SLACK_MS, `stop took ${took} ms`);
      assert.deepEqual(await eventsOf(A, m), ["ended", "state:off"]);
      await pbx.thaw();
      await sleep(3000); // quiet period: a late event would show here
      assert.deepEqual(await eventsOf(A, m), ["ended", "state:off"]);
      await B.evaluate(() => window.phone.hangup());
      await until(B, () => window.phone.session === null, undefined, 40000);
    });
  }

  test("race: PBX frozen, connect in flight, nudge, thaw: one registration, one socket, still registered 8 s later", async () => {
    await B.evaluate(() => window.phone.stop());
    await A.evaluate(() => window.phone.stop());
    for (let i = 0; i < 50 && (await pbx.connections()) > 0; i++) await sleep(100);
    assert.equal(await pbx.connections(), 0);

    await pbx.freeze();
    await A.evaluate(() => { window.events = []; window.sockets = []; window.makePhone(); });
    await A.evaluate((cfg) => {
      // As the controller does: a failed start schedules the back-off.
      window.phone.start(cfg).catch(() => window.phone.scheduleReconnect());
    }, pbx.sipConfig("1001", { path: "/ws" }));
    await until(A, () => window.sockets.length >= 1, undefined, 30000); // the start's connect is in flight
    await A.evaluate(() => window.phone.nudge());
    // The nudge's reconnect is in flight too once it opened its own socket.
    await until(A, () => window.attempts.length >= 1 && window.sockets.length >= 2, undefined, 30000);
    await pbx.thaw();
    await registered(A);
    await sleep(8000); // quiet period: a second registration or a tear-down would show here
    assert.equal(await A.evaluate(() => window.phone.state), "registered");
    const states = (await eventsOf(A)).filter((e) => e === "state:registered");
    assert.deepEqual(states, ["state:registered"]);
    assert.equal(await pbx.connections(), 1);
  });

  test("stop during a reconnect: bounded, no connection afterwards, ua null", async () => {
    // The retry after the failed 2 s one must reach the frozen PBX; on a slow machine it may have registered
    // before the freeze, and then the case is run again.
    for (let round = 1; ; round++) {
      const m = await mark(A);
      await pbx.stop();
      await waitEvent(A, m, "state", "connecting");
      await until(A, () => window.phone.retryDelay === 4000, undefined, 30000);
      await pbx.start();
      await pbx.freeze();
      const c = await counts(A);
      const attempt = await until(A, (c) => window.attempts.length > c.attempts && window.sockets.length > c.sockets
        ? true : (window.phone.state === "registered" ? "registered" : false), c, 30000);
      if (attempt === "registered") {
        await pbx.thaw();
        assert.ok(round < 3, "the retry kept registering before the freeze");
        continue;
      }
      // The retry is now connecting to the frozen PBX.
      const took = await timedStop(A);
      assert.ok(took <= UA_STOP_GRACE_MS + STOP_SLACK_MS, `stop took ${took} ms`);
      const opened = (await counts(A)).sockets;
      await pbx.thaw();
      await sleep(3000); // quiet period: a late reconnect would show here
      assert.equal(await A.evaluate(() => window.phone.ua), null);
      assert.equal((await eventsOf(A, m)).at(-1), "state:off");
      assert.equal((await counts(A)).sockets, opened, "no socket opened after the stop");
      for (let i = 0; i < 150 && (await pbx.connections()) > 0; i++) await sleep(100);
      assert.equal(await pbx.connections(), 0);
      return;
    }
  });
});
