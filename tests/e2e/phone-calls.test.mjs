// End to end: two Phone pages and a plain SIP.js peer register with the test PBX (digest auth, wss URL with a
// path, empty SIP domain) and place, answer, hold, mute, key and end real audio calls.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { startPhoneBrowser, until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let pbx, pages, A, B, P;

/** Events of `page` since mark `from`, as "type" or "state:value". */
const eventsOf = (page, from = 0) =>
  page.evaluate((f) => window.events.slice(f).map((e) => (e.type === "state" ? `state:${e.detail}` : e.type)), from);
const mark = (page) => page.evaluate(() => window.events.length);
const waitFor = (page, type, from) =>
  until(page, ([ty, f]) => window.events.slice(f).some((e) => e.type === ty), [type, from], 15000);

/** Inbound audio of `page` over one window of `ms`. */
async function audioWindow(page, ms = 1000) {
  const a = await page.evaluate(() => window.inbound());
  await sleep(ms);
  const b = await page.evaluate(() => window.inbound());
  return { bytes: b.bytes - a.bytes, energy: b.energy - a.energy };
}

/** Audio windows of `page` until one satisfies `ok` (or 30 s pass); the last window. */
async function audioUntil(page, ok, ms = 500) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const w = await audioWindow(page, ms);
    if (ok(w) || Date.now() > deadline) return w;
  }
}

/** A calls `number` on `callee` (a phone page answering on `incoming`); resolves when both are established. */
async function callFromA(callee, number, { answer = true } = {}) {
  const ma = await mark(A);
  const mb = callee === P ? 0 : await mark(callee);
  if (callee !== P) await callee.evaluate((on) => { window.autoAnswer = on; }, answer);
  await A.evaluate((n) => window.phone.call(n), number);
  if (!answer) return { ma, mb };
  await waitFor(A, "established", ma);
  if (callee !== P) await waitFor(callee, "established", mb);
  return { ma, mb };
}

/** Ends any call on every page and waits until no page holds one. */
async function clearCalls() {
  for (const pg of [A, B]) await pg.evaluate(() => { window.autoAnswer = false; window.phone.hangup(); });
  await P.evaluate(() => window.peer.hangup());
  for (const pg of [A, B]) await until(pg, () => window.phone.session === null, undefined, 10000);
  await P.evaluate(() => { window.peer.options = { answer: false, noTelephoneEvent: false, refuseReinvite: false }; });
}

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  [A, B] = [await pages.openPhone(), await pages.openPhone()];
  for (const [pg, user] of [[A, "1001"], [B, "1002"]]) {
    await pg.evaluate((cfg) => window.phone.start(cfg), pbx.sipConfig(user, { path: "/sip/ws", sipDomain: "" }));
    await until(pg, () => window.phone.state === "registered");
  }
  P = await pages.openPeer("1003");
}, { timeout: 180_000 });

after(async () => {
  await pages?.close();
  await pbx?.close();
}, { timeout: 180_000 });

describe("calls between two phones", { concurrency: false }, () => {
  test("register, place and answer: outgoing, incoming with the caller's number and name, established at both", async () => {
    const mb = await mark(B);
    const { ma } = await callFromA(B, "1002");
    assert.deepEqual(await eventsOf(A, ma), ["outgoing", "established"]);
    assert.deepEqual(await eventsOf(B, mb), ["incoming", "established"]);
    const incoming = await B.evaluate((f) => window.events.slice(f).find((e) => e.type === "incoming").detail, mb);
    assert.deepEqual(incoming, { number: "1001", name: "1001" });
    const outgoing = await A.evaluate((f) => window.events.slice(f).find((e) => e.type === "outgoing").detail, ma);
    assert.deepEqual(outgoing, { number: "1002" });
    await clearCalls();
  });

  test("a caller's display name sent as a quoted string with escapes arrives without them", async () => {
    const caller = await pages.openPeer("1005", { displayName: String.raw`Anna \"Q\" Smith` });
    const mb = await mark(B);
    await caller.evaluate(() => window.peer.call("1002"));
    await waitFor(B, "incoming", mb);
    const invite = await B.evaluate(() => window.wire.filter((m) => !m.out && m.line === "INVITE").at(-1));
    assert.match(invite.from, /^"Anna \\"Q\\" Smith" <sip:1005@/, "escaped on the wire");
    const incoming = await B.evaluate((f) => window.events.slice(f).find((e) => e.type === "incoming").detail, mb);
    assert.deepEqual(incoming, { number: "1005", name: 'Anna "Q" Smith' });
    await B.evaluate(() => window.phone.hangup());
    await waitFor(B, "ended", mb);
    await caller.evaluate(() => window.peer.stop());
  });

  test("audio flows both ways; mute silences; hold stops the media both ways and unhold resumes it", async () => {
    await callFromA(B, "1002");
    for (const pg of [A, B]) {
      const w = await audioWindow(pg);
      assert.ok(w.bytes > 0 && w.energy > 0, `inbound audio grows: ${JSON.stringify(w)}`);
      const wired = await pg.evaluate(() => {
        const pc = window.phone.session.sessionDescriptionHandler.peerConnection;
        const remote = pc.getReceivers().map((r) => r.track.id);
        const held = window.phone.remoteAudio.srcObject.getAudioTracks().map((t) => t.id);
        return remote.length === 1 && held.length === 1 && remote[0] === held[0];
      });
      assert.ok(wired, "remoteAudio holds the received track");
    }

    const loud = await audioWindow(B);
    await A.evaluate(() => window.phone.setMuted(true));
    // Once the far end's jitter buffer drained.
    const quiet = await audioUntil(B, (w) => w.energy < loud.energy * 0.01, 1000);
    assert.ok(quiet.energy < loud.energy * 0.01, `muted energy ${quiet.energy} vs ${loud.energy}`);
    await A.evaluate(() => window.phone.setMuted(false));

    await A.evaluate(() => window.phone.setHeld(true));
    assert.equal(await A.evaluate(() => window.phone.held), true);
    for (const pg of [A, B]) assert.equal((await audioUntil(pg, (w) => w.bytes === 0)).bytes, 0, "no media while held");
    await A.evaluate(() => window.phone.setHeld(false));
    assert.equal(await A.evaluate(() => window.phone.held), false);
    for (const pg of [A, B]) assert.ok((await audioUntil(pg, (w) => w.bytes > 0)).bytes > 0, "media resumes after unhold");
    await clearCalls();
  });

  test("a refused hold rejects and leaves held false", async () => {
    await P.evaluate(() => { window.peer.options = { answer: true, noTelephoneEvent: false, refuseReinvite: true }; });
    await callFromA(P, "1003");
    await until(P, () => window.peer.state === "Established");
    const error = await A.evaluate(() => window.phone.setHeld(true).then(() => null, (e) => e.message));
    assert.match(error, /488/);
    assert.equal(await A.evaluate(() => window.phone.held), false);
    assert.ok((await audioWindow(A)).bytes > 0, "audio still flows");
    await clearCalls();
  });

  test("DTMF: three quick keys all play as tones; without telephone-event the key goes as INFO", async () => {
    await callFromA(B, "1002");
    assert.equal(await A.evaluate(() => window.watchTones()), true);
    await A.evaluate(() => { window.phone.dtmf("1"); window.phone.dtmf("2"); window.phone.dtmf("3"); });
    await until(A, () => window.tones.length >= 3, undefined, 5000);
    assert.deepEqual(await A.evaluate(() => window.tones), ["1", "2", "3"]);
    await clearCalls();

    await P.evaluate(() => { window.peer.infos = []; window.peer.options = { answer: true, noTelephoneEvent: true, refuseReinvite: false }; });
    await callFromA(P, "1003");
    await until(P, () => window.peer.state === "Established");
    await A.evaluate(() => window.phone.dtmf("5"));
    const infos = await until(P, () => window.peer.infos.length && window.peer.infos, undefined, 5000);
    assert.deepEqual(infos, [{ type: "application/dtmf-relay", disposition: "render", body: "Signal=5\r\nDuration=120" }]);
    await clearCalls();
  });
});

describe("ending calls", { concurrency: false }, () => {
  const endings = {
    "remote BYE": async () => { await callFromA(B, "1002"); await B.evaluate(() => window.phone.hangup()); },
    "local BYE": async () => { await callFromA(B, "1002"); await A.evaluate(() => window.phone.hangup()); },
    "CANCEL while ringing out": async () => {
      const mb = await mark(B);
      await callFromA(B, "1002", { answer: false });
      await waitFor(B, "incoming", mb);
      await A.evaluate(() => window.phone.hangup());
    },
    "486 on decline": async () => {
      const mb = await mark(B);
      await callFromA(B, "1002", { answer: false });
      await waitFor(B, "incoming", mb);
      await B.evaluate(() => window.phone.hangup());
    },
  };
  for (const [name, run] of Object.entries(endings)) {
    test(`${name}: ended at both, no session`, async () => {
      const [ma, mb] = [await mark(A), await mark(B)];
      await run();
      await waitFor(A, "ended", ma);
      await waitFor(B, "ended", mb);
      for (const pg of [A, B]) assert.equal(await pg.evaluate(() => window.phone.session), null);
      await clearCalls();
    });
  }

  test("busy: a second caller gets 180 then 486 and the busy phone raises nothing", async () => {
    await callFromA(B, "1002");
    const ma = await mark(A);
    await P.evaluate(() => { window.peer.codes = []; return window.peer.call("1001"); });
    const codes = await until(P, () => window.peer.codes.includes(486) && window.peer.codes, undefined, 10000);
    assert.deepEqual(codes.filter((c) => c !== 100), [180, 486]);
    assert.deepEqual(await eventsOf(A, ma), []);
    assert.equal(await A.evaluate(() => window.phone.session.state), "Established");
    await clearCalls();
  });

  test("a double Answer keeps the call", async () => {
    const mb = await mark(B);
    await callFromA(B, "1002", { answer: false });
    await waitFor(B, "incoming", mb);
    const errors = await B.evaluate(async () => {
      const results = await Promise.allSettled([window.phone.answer(), window.phone.answer()]);
      return results.filter((r) => r.status === "rejected").map((r) => r.reason.message);
    });
    assert.deepEqual(errors, []);
    await waitFor(B, "established", mb);
    await sleep(500); // quiet period: a late second answer would end the call here
    assert.equal(await B.evaluate(() => window.phone.session?.state), "Established");
    assert.ok(!(await eventsOf(B, mb)).includes("ended"));
    await clearCalls();
  });
});
