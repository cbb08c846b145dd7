// End to end: an outgoing call whose far end sends 183 Session Progress with a session description and its
// audio before it answers (ringback, announcements), through the test PBX, from the same end that answers,
// from another branch of a forked call, and from both branches of a forked call before either answers.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { expectAudio, openRegisteredPhone, startPhoneBrowser, until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let pbx, pages, A, P, Q1, Q2;

const rtp = (page) => page.evaluate(() => (window.phone ? window.rtp() : window.peer.rtp()));
const events = (page) => page.evaluate(() => window.events.map((e) => e.type).filter((t) => t !== "state"));

/** Waits until `page` receives audio (bytes and energy grow over a window); fails after 15 s. */
async function expectReceiving(page, label) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const a = await rtp(page);
    await sleep(700);
    const b = await rtp(page);
    const w = a && b ? { received: b.received - a.received, energy: b.energy - a.energy } : null;
    if (w && w.received > 0 && w.energy > 0) return w;
    if (Date.now() > deadline) assert.fail(`${label}: no audio received, window ${JSON.stringify(w)}`);
  }
}

/** Waits until audio flows both ways between the phone and `peer`. */
const expectTwoWay = (peer, label) => expectAudio([A, peer], true, label, { windowMs: 700 });

const setOptions = (page, o) => page.evaluate((x) => { window.peer.options = { ...window.peer.options, ...x }; }, o);
const peerState = (page) => page.evaluate(() => window.peer.state);

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  P = await pages.openPeer("1003");
  // Two registrations of one extension: the PBX forks a call to both.
  Q1 = await pages.openPeer("1004");
  Q2 = await pages.openPeer("1004");
});

afterEach(async () => {
  await A.evaluate(() => window.phone.hangup());
  for (const pg of [P, Q1, Q2]) await pg.evaluate(() => window.peer.hangup());
  await until(A, () => window.phone.session === null, undefined, 10000);
  for (const pg of [P, Q1, Q2]) await setOptions(pg, { answer: false, earlyMedia: false });
  await A.evaluate(() => { window.events.length = 0; });
});

after(async () => {
  await pages?.close();
  await pbx?.close();
});

describe("early media", { concurrency: false }, () => {
  test("the 183's audio plays before the answer; the answer keeps it two-way; established only on the answer", async (t) => {
    await setOptions(P, { earlyMedia: true });
    await A.evaluate(() => window.phone.call("1003"));
    await until(A, () => window.wire.some((m) => !m.out && m.line === "183"), undefined, 10000);
    const early = await expectReceiving(A, "early media");
    assert.equal(await A.evaluate(() => window.phone.session.state), "Establishing");
    assert.deepEqual(await events(A), ["outgoing"], "early media is not established");
    assert.ok(await A.evaluate(() => {
      const pc = window.phone.session.sessionDescriptionHandler.peerConnection;
      const played = window.phone.remoteAudio.srcObject?.getAudioTracks().map((t) => t.id) ?? [];
      return played.length === 1 && played[0] === pc.getReceivers()[0].track.id;
    }), "the phone's remote audio plays the early media");

    await P.evaluate(() => window.peer.answer());
    await until(A, () => window.events.some((e) => e.type === "established"), undefined, 10000);
    assert.deepEqual(await events(A), ["outgoing", "established"]);
    const two = await expectTwoWay(P, "answered");
    t.diagnostic(`early media received ${JSON.stringify(early)} per 0.7 s; after the answer A, P ${JSON.stringify(two)}`);
  });

  test("a forked call: early media from one branch, the answer with its own description from another", async () => {
    await setOptions(Q1, { earlyMedia: true });
    await A.evaluate(() => window.phone.call("1004"));
    await until(Q2, () => window.peer.state === "Initial", undefined, 10000);
    await expectReceiving(A, "early media of the first branch");
    assert.deepEqual(await events(A), ["outgoing"]);

    await Q2.evaluate(() => window.peer.answer());
    await until(A, () => window.events.some((e) => e.type === "established"), undefined, 10000);
    await until(Q1, () => window.peer.state === "Terminated", undefined, 10000);
    assert.equal(await peerState(Q2), "Established");
    await expectTwoWay(Q2, "answered by the second branch");
  });

  test("early media then a refusal or a CANCEL: ended, never established", async () => {
    for (const end of ["refused", "cancelled"]) {
      await A.evaluate(() => { window.events.length = 0; });
      await setOptions(P, { earlyMedia: true });
      await A.evaluate(() => window.phone.call("1003"));
      await expectReceiving(A, `early media before it is ${end}`);
      if (end === "refused") await P.evaluate(() => window.peer.hangup());
      else await A.evaluate(() => window.phone.hangup());
      await until(A, () => window.phone.session === null, undefined, 10000);
      assert.deepEqual(await events(A), ["outgoing", "ended"], end);
      assert.equal(await A.evaluate(() => window.phone.remoteAudio.srcObject), null, end);
    }
  });
});

describe("forked early media: both branches send 183 with a session description, then one answers", { concurrency: false }, () => {
  // The phone's DTLS state, as its transport statistics tell it.
  const dtls = () => A.evaluate(async () => {
    const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc) return null;
    for (const s of (await pc.getStats()).values()) if (s.type === "transport") return s.dtlsState;
    return null;
  });
  // "Within a second or two" with room for a busy machine: a fresh media set-up takes well under a second here,
  // while waiting on the far end's own DTLS retries takes seconds, the longer the call rang.
  const TWO_WAY_MS = 3000;
  const cases = [];
  for (const gapMs of [0, 2000]) for (const answerer of ["Q1", "Q2"]) cases.push({ gapMs, answerer, ringMs: 0 });
  cases.push({ gapMs: 0, answerer: "Q2", ringMs: 6000 });
  for (const { gapMs, answerer, ringMs } of cases) {
    const when = gapMs ? "two seconds after" : "right after";
    const after = ringMs ? ` ${ringMs / 1000} s later` : "";
    test(`Q2's 183 ${when} Q1's, ${answerer} answers${after}: established on the answer, audio both ways soon after`, async (t) => {
      const [answering, other] = answerer === "Q1" ? [Q1, Q2] : [Q2, Q1];
      const from = await A.evaluate(() => window.wire.length);
      const progress183 = (n) => until(A, ([f, k]) => window.wire.slice(f).filter((m) => !m.out && m.line === "183").length >= k,
        [from, n], 10000);
      await A.evaluate(() => window.phone.call("1004"));
      for (const q of [Q1, Q2]) await until(q, () => window.peer.state === "Initial", undefined, 10000);
      await Q1.evaluate(() => window.peer.progress());
      await progress183(1);
      await sleep(gapMs);
      await Q2.evaluate(() => window.peer.progress());
      await progress183(2);
      assert.deepEqual(await events(A), ["outgoing"], "early media is not established");
      await sleep(ringMs);

      await answering.evaluate(() => window.peer.answer());
      await until(A, () => window.events.some((e) => e.type === "established"), undefined, 10000);
      const established = Date.now();
      assert.deepEqual(await events(A), ["outgoing", "established"]);
      // Windows of 200 ms until both ends send and receive; measured on past the bound, to tell how late.
      let w;
      for (;;) {
        const a = await Promise.all([rtp(A), rtp(answering)]);
        await sleep(200);
        const b = await Promise.all([rtp(A), rtp(answering)]);
        w = b.map((x, i) => ({ sent: x.sent - a[i].sent, received: x.received - a[i].received }));
        if (w.every((d) => d.sent > 0 && d.received > 0) || Date.now() - established > 15000) break;
      }
      const ms = Date.now() - established;
      const two = w.every((d) => d.sent > 0 && d.received > 0);
      t.diagnostic(`${answerer} answers, second 183 ${when} the first: ${two ? `two-way ${ms} ms after established` : `no two-way audio in ${ms} ms (DTLS ${await dtls()})`}; ` +
        `A, ${answerer} sent/received bytes per 0.2 s ${w.map((d) => `${d.sent}/${d.received}`).join(" ")}`);
      assert.ok(two && ms <= TWO_WAY_MS, `audio both ways within ${TWO_WAY_MS} ms of established: ${two ? `${ms} ms` : `none, DTLS ${await dtls()}`}`);
      await until(other, () => window.peer.state === "Terminated", undefined, 10000);
      assert.equal(await peerState(answering), "Established");
      assert.deepEqual(await events(A), ["outgoing", "established"], "established once");
    });
  }
});
