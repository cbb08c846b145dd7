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
  test("restart (~1 s down): connecting at once, registered ~2 s after the loss, then a call works", async () => {
    const m = await mark(A);
    const lost = await now(A);
    await pbx.restart({ downMs: 1000 });
    const connecting = await waitEvent(A, m, "state", "connecting");
    const back = await waitEvent(A, m, "state", "registered");
    assert.ok(connecting.t - lost < 1000, `connecting after ${connecting.t - lost} ms`);
    const after = back.t - lost;
    assert.ok(after >= 1900 && after <= 5000, `registered ${after} ms after the loss`);
    await registered(B);
    await callAB({ answer: true });
    await A.evaluate(() => window.phone.hangup());
    await until(B, () => window.phone.session === null);
  });

  test("first retry failed, PBX back, nudge: registered within 1.5 s", async () => {
    const m = await mark(A);
    await pbx.stop();
    await waitEvent(A, m, "state", "connecting");
    await until(A, () => window.phone.retryDelay === 4000, undefined, 10000); // the 2 s retry failed
    await pbx.start();
    const t0 = await now(A);
    await A.evaluate(() => window.phone.nudge());
    const back = await waitEvent(A, m, "state", "registered", 5000);
    assert.ok(back.t - t0 <= 1500, `registered ${back.t - t0} ms after the nudge`);
    await registered(B);
  });

  const stops = {
    "in a call": { answer: true },
    "while an outgoing call rings": { answer: false },
  };
  for (const [name, opts] of Object.entries(stops)) {
    test(`frozen PBX: stop ${name} takes at most 3 s, ended then off, nothing afterwards`, async () => {
      await freshPhone(A, "1001");
      await registered(B);
      await callAB(opts);
      const m = await mark(A);
      await pbx.freeze();
      const t0 = Date.now();
      await A.evaluate(() => window.phone.stop());
      const took = Date.now() - t0;
      assert.ok(took <= 3000, `stop took ${took} ms`);
      assert.deepEqual(await eventsOf(A, m), ["ended", "state:off"]);
      await pbx.thaw();
      await sleep(3000);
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
    await A.evaluate(() => { window.events = []; window.makePhone(); });
    await A.evaluate((cfg) => {
      // As the controller does: a failed start schedules the back-off.
      window.phone.start(cfg).catch(() => window.phone.scheduleReconnect());
    }, pbx.sipConfig("1001", { path: "/ws" }));
    await sleep(300);
    await A.evaluate(() => window.phone.nudge());
    await sleep(1200); // the nudge's reconnect is now in flight too
    await pbx.thaw();
    await registered(A);
    await sleep(8000);
    assert.equal(await A.evaluate(() => window.phone.state), "registered");
    const states = (await eventsOf(A)).filter((e) => e === "state:registered");
    assert.deepEqual(states, ["state:registered"]);
    assert.equal(await pbx.connections(), 1);
  });

  test("stop during a reconnect: no connection afterwards, ua null", async () => {
    const m = await mark(A);
    await pbx.stop();
    await waitEvent(A, m, "state", "connecting");
    await pbx.start();
    await pbx.freeze();
    await sleep(2300); // the 2 s retry is now connecting to the frozen PBX
    const t0 = Date.now();
    await A.evaluate(() => window.phone.stop());
    assert.ok(Date.now() - t0 <= 3000);
    await pbx.thaw();
    await sleep(3000);
    assert.equal(await A.evaluate(() => window.phone.ua), null);
    assert.equal((await eventsOf(A, m)).at(-1), "state:off");
    assert.equal(await pbx.connections(), 0);
  });
});
