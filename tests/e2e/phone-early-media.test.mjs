// End to end: an outgoing call whose far end sends 183 Session Progress with a session description and its
// audio before it answers (ringback, announcements), through the test PBX, from the same end that answers,
// from another branch of a forked call, and from both branches of a forked call before either answers.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { MAX_RENEWALS } from "../../web/call-media.js";
import {
  audioFigures, expectAudio, invitesSince, openRegisteredPhone, pastTheAnswer, startPhoneBrowser, until, wireMark, wireSince,
} from "../support/phone-pages.mjs";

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
  for (const pg of [P, Q1, Q2]) {
    await setOptions(pg, { answer: false, earlyMedia: false });
    await pg.evaluate(() => window.net.clear());
  }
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
  // The DTLS state of `phone`'s call, as its transport statistics tell it.
  const dtls = (phone) => phone.evaluate(async () => {
    const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc) return null;
    for (const s of (await pc.getStats()).values()) if (s.type === "transport") return s.dtlsState;
    return null;
  });
  // "Within a second or two" with room for a busy machine: a fresh media set-up takes well under a second here,
  // while waiting on the far end's own DTLS retries takes seconds, the longer the call rang.
  const TWO_WAY_MS = 3000;
  // gapMs: Q2 sends its 183 that long after Q1's. ahead: Q2 sends its 183 just before Q1 and its 183 is held back
  // 2 s on the wire while its media (ICE and DTLS towards our offer) already runs. fresh: the first call of a new
  // phone page.
  const cases = [];
  for (const gapMs of [0, 2000]) for (const answerer of ["Q1", "Q2"]) cases.push({ gapMs, answerer });
  cases.push({ gapMs: 0, answerer: "Q2", ringMs: 6000 });
  for (const fresh of [true, false]) for (const answerer of ["Q1", "Q2"]) cases.push({ ahead: true, answerer, fresh });
  for (const { gapMs = 0, ahead = false, answerer, ringMs = 0, fresh = false } of cases) {
    const when = ahead ? "held back 2 s on the wire, its media reaching us first," : gapMs ? "two seconds after" : "right after";
    const after = ringMs ? ` ${ringMs / 1000} s later` : "";
    const page = fresh ? " (the first call of a fresh page)" : "";
    const label = `Q2's 183 ${when} Q1's, ${answerer} answers${after}${page}`;
    test(`${label}: established on the answer, audio both ways soon after`, async (t) => {
      const [answering, other] = answerer === "Q1" ? [Q1, Q2] : [Q2, Q1];
      const phone = fresh ? await openRegisteredPhone(pages, pbx.sipConfig("1005")) : A;
      try {
        const { ms, w, stuck, invites } = await forkedCall(phone, { answering, other, gapMs, ahead, ringMs });
        // Also when the other branch's media took our first association and our media is renewed at the answer.
        const two = w.every((d) => d.sent > 0 && d.received > 0);
        t.diagnostic(`${label}: ${two ? `two-way ${ms} ms after established` : `no two-way audio in ${ms} ms (DTLS ${await dtls(phone)})`}` +
          `${stuck ? " (our first association was taken by the other branch)" : ""}; phone, ${answerer} sent/received bytes per 0.2 s ` +
          `${w.map((d) => `${d.sent}/${d.received}`).join(" ")}; INVITEs ${invites.join(", ")}`);
        assert.ok(two && ms <= TWO_WAY_MS, `audio both ways within ${TWO_WAY_MS} ms of established: ${two ? `${ms} ms` : `none, DTLS ${await dtls(phone)}`}`);
        // Fresh media when another branch than the early one answered, or the first association never came up
        // (again while a fresh one does not come up either, within the bound); none otherwise.
        const renewed = answerer === "Q2" || stuck;
        const pairs = invites.map((l) => l.split(" ").slice(0, 2).join(" "));
        if (!renewed) assert.deepEqual(pairs, [], "the media is left as it is");
        else {
          assert.ok(pairs.length >= 2 && pairs.length <= 2 * (1 + MAX_RENEWALS), `the media is renewed, a bounded number of times: ${pairs}`);
          assert.deepEqual(pairs, pairs.map((_, i) => (i % 2 ? "in 200" : "out INVITE")), "each renewal accepted");
        }
      } finally {
        if (fresh) {
          await phone.evaluate(() => window.phone.stop());
          await phone.context().close();
        }
      }
    });
  }

  /**
   * Phone `phone` calls 1004 (Q1 and Q2), both branches send 183, `answering` answers. Resolves with the time from
   * `established` to audio both ways (measured on past any bound, 20 s at most), the last 200 ms window, whether the
   * call's first association had not connected at the answer, and the INVITE transactions of the call.
   */
  async function forkedCall(phone, { answering, other, gapMs, ahead, ringMs }) {
    const from = await phone.evaluate(() => window.wire.length);
    const messagesFrom = await phone.evaluate(() => window.messages.length);
    const phoneEvents = () => phone.evaluate(() => window.events.map((e) => e.type).filter((x) => x !== "state"));
    const progress183 = (n) => until(phone, ([f, k]) => window.wire.slice(f).filter((m) => !m.out && m.line === "183").length >= k,
      [from, n], 10000);
    await phone.evaluate(() => { window.events.length = 0; });
    await phone.evaluate(() => window.phone.call("1004"));
    for (const q of [Q1, Q2]) await until(q, () => window.peer.state === "Initial", undefined, 10000);
    if (ahead) {
      await Q2.evaluate(() => window.net.holdBack("out", { status: 183 }));
      await Q2.evaluate(() => window.peer.progress());
      await sleep(100);
      await Q1.evaluate(() => window.peer.progress());
      await progress183(1);
      await sleep(2000);
      await Q2.evaluate(() => { window.net.rules.length = 0; window.net.release(); });
    } else {
      await Q1.evaluate(() => window.peer.progress());
      await progress183(1);
      await sleep(gapMs);
      await Q2.evaluate(() => window.peer.progress());
    }
    await progress183(2);
    assert.deepEqual(await phoneEvents(), ["outgoing"], "early media is not established");
    await sleep(ringMs);

    // Whether the call's first association had not connected when the call was answered.
    await phone.evaluate(() => window.phone.addEventListener("established", () => {
      const first = window.phone.session.sessionDescriptionHandler.peerConnection;
      window.stuckAtAnswer = first.iceConnectionState === "connected" && first.connectionState !== "connected";
    }, { once: true }));
    await answering.evaluate(() => window.peer.answer());
    await until(phone, () => window.events.some((e) => e.type === "established"), undefined, 10000);
    const established = Date.now();
    const stuck = await phone.evaluate(() => window.stuckAtAnswer);
    assert.deepEqual(await phoneEvents(), ["outgoing", "established"]);
    // Windows of 200 ms until both ends send and receive; measured on past the bound, to tell how late.
    let w;
    for (;;) {
      const a = await Promise.all([rtp(phone), rtp(answering)]);
      await sleep(200);
      const b = await Promise.all([rtp(phone), rtp(answering)]);
      w = b.map((x, i) => ({ sent: x.sent - a[i].sent, received: x.received - a[i].received }));
      if (w.every((d) => d.sent > 0 && d.received > 0) || Date.now() - established > 20000) break;
    }
    const ms = Date.now() - established;
    await until(other, () => window.peer.state === "Terminated", undefined, 10000);
    assert.equal(await peerState(answering), "Established");
    assert.deepEqual(await phoneEvents(), ["outgoing", "established"], "established once");
    return { ms, w, stuck, invites: await invitesSince(phone, await pastTheAnswer(phone, messagesFrom)) };
  }
});

describe("a refused renewal of a forked call's media", { concurrency: false }, () => {
  // Q2 answers after Q1's early media, so the phone renews the media by re-INVITE; Q2 refuses it (488), or meets
  // it with 491 once (tried again after 2.1 to 4 s: we made the call) or twice.
  const REINVITE = { method: "INVITE", inDialog: true };
  const cases = [
    { name: "refused with 488", code: 488, times: 1, renewed: false },
    { name: "met by 491 once", code: 491, times: 1, renewed: true },
    { name: "met by 491 twice", code: 491, times: 2, renewed: false },
  ];
  for (const { name, code, times, renewed } of cases) {
    test(`the renewal ${name}: ${renewed ? "tried again and accepted, audio both ways" : "the call keeps its first connection; hold and resume work"}`, { timeout: 120000 }, async (t) => {
      const messagesFrom = await A.evaluate(() => window.messages.length);
      await Q2.evaluate(([m, c, n]) => window.net.refuse(m, c, { times: n }), [REINVITE, code, times]);
      await A.evaluate(() => window.phone.call("1004"));
      for (const q of [Q1, Q2]) await until(q, () => window.peer.state === "Initial", undefined, 10000);
      await Q1.evaluate(() => window.peer.progress());
      await expectReceiving(A, "early media of the first branch");
      await Q2.evaluate(() => window.peer.answer());
      await until(A, () => window.events.some((e) => e.type === "established"), undefined, 10000);
      const answeredAt = await pastTheAnswer(A, messagesFrom);
      // The first connection's description, taken before a renewal can take its place.
      // The first connection, marked before a renewal can take its place.
      await A.evaluate(() => {
        const pc = (window.phone.asideHandler ?? window.phone.session.sessionDescriptionHandler).peerConnection;
        if (pc) pc.firstOfCall = true;
      });
      // The renewal, its refusals and any retry are over once each of the phone's re-INVITEs has its final answer.
      const finals = times + (renewed ? 1 : 0);
      await until(A, ([f, n]) => new Set(window.messages.slice(f).filter((m) => / INVITE$/.test(m.cseq) && !m.out && !/^1\d\d$/.test(m.line))
        .map((m) => `${m.line} ${m.cseq}`)).size >= n, [answeredAt, finals], 15000);
      const invites = await invitesSince(A, answeredAt);
      t.diagnostic(`re-INVITEs (ms after the first): ${invites.join(", ")}`);
      const expected = ["out INVITE", `in ${code}`];
      if (times === 2 || renewed) expected.push("out INVITE", times === 2 ? `in ${code}` : "in 200");
      assert.deepEqual(invites.map((l) => l.split(" ").slice(0, 2).join(" ")), expected);
      if (code === 491) {
        const gap = Number(invites[2].split(" ")[2]) - Number(invites[1].split(" ")[2]);
        assert.ok(gap >= 2100, `tried again no sooner than 2.1 s after the 491: ${gap} ms`);
      }
      await until(A, () => window.phone.peerConnection()?.signalingState === "stable", undefined, 10000);
      const connection = async () => {
        const first = await A.evaluate(() => window.phone.session.sessionDescriptionHandler.peerConnection?.firstOfCall === true);
        return first ? "the first" : "another";
      };
      if (renewed) {
        assert.equal(await connection(), "another", "the renewed connection took over");
        // Timed from the accepted answer.
        const acceptedAt = await A.evaluate((f) => performance.timeOrigin +
          window.messages.slice(f).findLast((m) => !m.out && m.line === "200" && / INVITE$/.test(m.cseq)).t, answeredAt);
        const w = await expectAudio([A, Q2], true, "renewed", { energy: true, windowMs: 300 });
        const ms = Date.now() - acceptedAt;
        t.diagnostic(`renewed: two-way ${ms} ms after the accepted answer; A, Q2 ${audioFigures(w)}`);
        assert.ok(ms <= 3000, `audio both ways within 3 s of the accepted answer: ${ms} ms`);
        return;
      }
      for (const hold of [true, false]) {
        const mark = await wireMark(A);
        assert.equal(await A.evaluate((h) => window.phone.setHeld(h).then(() => null, (e) => e.message), hold), null, hold ? "hold" : "resume");
        assert.deepEqual(await wireSince(A, mark), hold ? ["out INVITE sendonly", "in 200 recvonly"] : ["out INVITE sendrecv", "in 200 sendrecv"]);
      }
      assert.equal(await connection(), "the first", "the call kept its first connection");
    });
  }
});
