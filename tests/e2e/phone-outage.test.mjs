// End to end: a call whose network goes away carries audio both ways again soon after the network returns, or ends
// at both ends; it never stays up without audio. With UDP alone gone (every UDP packet dropped inside the test's own
// network namespace, as when a laptop's Wi-Fi drops while its SIP connection survives) the phone restarts ICE by
// re-INVITE while the connection is down, keeping the call's secure association. With the whole network gone (the
// phone's own SIP connection too) a restart's re-INVITE may get no answer at all, and the call then ends. A call
// whose media stays down past the limit is ended by the phone. Audio is counted both ways at both ends, the far end
// playing what it receives.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { clientPorts, networkDown, networkUp, outageSkip } from "../support/outage.mjs";
import {
  audioFigures, audioWindows, callWithPeer, expectAudio, hangUpAll, invitesSince, openRegisteredPhone, startPhoneBrowser, until,
} from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const skip = await outageSkip();

// Audio both ways within this long of the network's return.
const BACK_MS = 5000;

let pbx, pages, A, P, socketPort, downLimitMs;

before(async () => {
  if (skip) return;
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  // The phone's own SIP connection is the only one to the PBX until the peer registers.
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  downLimitMs = await A.evaluate(() => window.phone.mediaDownLimitMs);
  [socketPort] = [...await clientPorts(pbx.wssPort)];
  P = await pages.openPeer("1003");
  assert.ok(socketPort && (await clientPorts(pbx.wssPort)).has(socketPort), "the phone's SIP connection is known");
});

afterEach(async () => {
  if (skip) return;
  await networkUp();
  await A.evaluate((ms) => { window.phone.mediaDownLimitMs = ms; }, downLimitMs);
  await P.evaluate(() => window.net.clear());
  await P.evaluate(() => { window.peer.options = { ...window.peer.options, answer: false }; });
  await hangUpAll([A], [P]);
});

after(async () => {
  if (!skip) await networkUp();
  await pages?.close();
  await pbx?.close();
});

/** A call between the phone and the peer, placed by `who`; resolves once it is up at both ends with audio both ways. */
async function callUp(who) {
  await callWithPeer(A, P, who === "us" ? "ours" : "theirs");
  await expectAudio([A, P], true, "before the outage", { energy: true, windowMs: 500 });
  return A.evaluate(() => window.messages.length);
}

/** The states of the phone's connection, as "ice/connection". */
const connection = (page) => page.evaluate(() => {
  const pc = window.phone.peerConnection();
  return pc ? `${pc.iceConnectionState}/${pc.connectionState}` : "none";
});

describe("the network drops and returns during a call", { concurrency: false, skip }, () => {
  const cases = [
    { who: "us", outageMs: 20000 },
    { who: "them", outageMs: 20000 },
    { who: "us", outageMs: 60000 },
    { who: "them", outageMs: 20000, held: true },
  ];
  for (const { who, outageMs, held = false } of cases) {
    const whose = who === "us" ? "our call" : "their call";
    const label = `${whose}, ${outageMs / 1000} s without a network${held ? ", held across it and resumed after" : ""}`;
    test(`${label}: audio both ways within ${BACK_MS / 1000} s of its return`, { timeout: outageMs + 90000 }, async (t) => {
      const mark = await callUp(who);
      if (held) {
        await A.evaluate(() => window.phone.setHeld(true));
        await expectAudio([A, P], false, "held", { windowMs: 500 });
      }
      await networkDown();
      await sleep(outageMs);
      const during = await connection(A);
      assert.equal(await A.evaluate(() => window.phone.session?.state), "Established", "the call stays up");
      await networkUp();
      const back = Date.now();
      if (held) assert.equal(await A.evaluate(() => window.phone.setHeld(false).then(() => null, (e) => e.message)), null, "resume");
      const w = await expectAudio([A, P], true, `after the network returned (${label})`, { energy: true, windowMs: 400, limitMs: 20000 })
        .catch(async (error) => {
          t.diagnostic(`${label}: connection at the end of the outage ${during}, now ${await connection(A)}; the phone's ` +
            `INVITE transactions since the call began: ${(await invitesSince(A, mark)).join(", ")}`);
          throw error;
        });
      const ms = Date.now() - back;
      const invites = await invitesSince(A, mark);
      t.diagnostic(`${label}: two-way ${ms} ms after the network returned (${audioFigures(w)}); connection at the end ` +
        `of the outage ${during}; the phone's INVITE transactions since the call began: ${invites.join(", ")}`);
      assert.ok(ms <= BACK_MS, `audio both ways within ${BACK_MS} ms of the network's return: ${ms} ms`);
    });
  }
});

/** Whether the phone's call is over, and whether the peer's is. */
const phoneEnded = (page) => page.evaluate(() => window.phone.session === null);
const peerEnded = (page) => page.evaluate(() => window.peer.state === null || window.peer.state === "Terminated");

/** Resolves with the ms after `from` when `check()` first held, polling; null when it did not within `limitMs`. */
async function whenHolds(check, from, limitMs) {
  while (Date.now() - from <= limitMs) {
    if (await check()) return Date.now() - from;
    await sleep(200);
  }
  return null;
}

describe("the whole network drops and returns during a call (its UDP and the phone's SIP connection)", { concurrency: false, skip }, () => {
  // Either ends within this long of the network's return: the phone's call, and the far end's.
  const PHONE_MS = 10000;
  const FAR_END_MS = 40000;

  test(`our call, 20 s without a network: audio both ways within ${PHONE_MS / 1000} s of its return`, { timeout: 120000 }, async (t) => {
    const mark = await callUp("us");
    // The SIP connection survives the outage, and TCP sends again what it holds on its own back-off, doubling from
    // 0.2 s: a keep-alive sent in the outage's first seconds would put the phone's re-INVITE through up to 13 s
    // after the return. The outage starts with the keep-alive's timer fresh (its next one 20 to 25 s away), so that
    // the re-INVITE is the first thing the connection holds.
    await A.evaluate(() => {
      const transport = window.phone.ua.transport;
      transport.stopSendingKeepAlives();
      transport.startSendingKeepAlives();
    });
    await networkDown({ socketPort });
    await sleep(20000);
    assert.equal(await A.evaluate(() => window.phone.session?.state), "Established", "the call stays up");
    await networkUp();
    const back = Date.now();
    const w = await expectAudio([A, P], true, "after the network returned", { energy: true, windowMs: 400, limitMs: 30000 });
    const ms = Date.now() - back;
    t.diagnostic(`two-way ${ms} ms after the network returned (${audioFigures(w)}); the phone's INVITE transactions: ` +
      `${(await invitesSince(A, mark)).join(", ")}`);
    assert.ok(ms <= PHONE_MS, `audio both ways within ${PHONE_MS} ms of the network's return: ${ms} ms`);
  });

  test("our call, 45 s without a network: ended at both ends, never up without audio; the late answer acknowledged; the next call works", { timeout: 180000 }, async (t) => {
    const mark = await callUp("us");
    const peerMark = await P.evaluate(() => window.net.log.length);
    // The far end answers the phone's re-INVITE before it reads the BYE that follows it on the same connection.
    await P.evaluate(() => window.net.holdBack("in", { method: "BYE" }, { releaseOn: { status: 200, cseqMethod: "INVITE" } }));
    const from = await A.evaluate(() => window.events.length);
    await networkDown({ socketPort });
    const gone = await A.evaluate(() => performance.now());
    await sleep(45000);
    await networkUp();
    const back = Date.now();
    // Up and two-way, or ended: whichever comes first.
    const phoneMs = await whenHolds(async () => (await phoneEnded(A)) ||
      (await audioWindows([A, P], 300)).every((d) => d.sent > 0 && d.received > 0 && d.energy > 0), back, PHONE_MS);
    const ended = await phoneEnded(A);
    const farMs = ended ? await whenHolds(() => peerEnded(P), back, FAR_END_MS) : 0;
    const invites = await invitesSince(A, mark);
    const peerLog = await P.evaluate((m) => window.net.log.slice(m).filter((l) => / (INVITE|ACK|BYE)$/.test(l)), peerMark);
    const endedAt = await A.evaluate(([f, g]) => {
      const end = window.events.slice(f).find((e) => e.type === "ended");
      return end ? Math.round(end.t - g) : null;
    }, [from, gone]);
    t.diagnostic(`phone's call ${ended ? `ended ${endedAt} ms into the outage` : `two-way ${phoneMs} ms after the return`}, ` +
      `far end's ${ended ? `ended ${farMs} ms after the return` : "two-way"}; ` +
      `phone's INVITE transactions: ${invites.join(", ")}; the far end's: ${peerLog.join(", ")}`);
    assert.notEqual(phoneMs, null, `the phone's call two-way or ended within ${PHONE_MS} ms of the return`);
    if (ended) {
      assert.notEqual(farMs, null, `the far end's call ended within ${FAR_END_MS} ms of the return`);
      // Every 2xx the far end sent to an INVITE got its ACK, the one that came after the phone's call had ended too.
      const answered = peerLog.filter((l) => /^out 200 \d+ INVITE$/.test(l)).map((l) => l.split(" ")[2]);
      assert.ok(answered.length > 0, `the far end answered the phone's re-INVITE: ${peerLog}`);
      for (const cseq of new Set(answered)) {
        await until(P, (c) => window.net.log.includes(`in ACK ${c} ACK`), cseq, 10000)
          .catch(() => assert.fail(`the far end's 200 to INVITE ${cseq} was never acknowledged: ${peerLog}`));
      }
    }
    await hangUpAll([A], [P]);
    await callUp("us");
  });
});

describe("a call whose media stays down past the limit", { concurrency: false, skip }, () => {
  const LIMIT_MS = 5000;
  test("is ended with BYE by the phone, at both ends, and the next call works", { timeout: 120000 }, async (t) => {
    await A.evaluate((ms) => { window.phone.mediaDownLimitMs = ms; }, LIMIT_MS);
    const mark = await callUp("them");
    const from = await A.evaluate(() => window.events.length);
    await networkDown();
    const down = Date.now();
    await until(A, (f) => window.events.slice(f).some((e) => e.type === "ended"), from, LIMIT_MS + 20000);
    const ms = Date.now() - down;
    await until(P, () => window.peer.state === "Terminated", undefined, 10000);
    const invites = await invitesSince(A, mark);
    const byes = await A.evaluate((f) => window.messages.slice(f).filter((m) => m.cseq.endsWith(" BYE")).map((m) => `${m.out ? "out" : "in"} ${m.line}`), mark);
    t.diagnostic(`ended ${ms} ms after the network went (limit ${LIMIT_MS} ms); INVITE transactions ${invites.join(", ")}; BYE ${byes.join(", ")}`);
    assert.equal(byes[0], "out BYE", "the phone ended the call");
    assert.ok(ms >= LIMIT_MS, `not before the limit: ${ms} ms`);
    await networkUp();
    await callUp("us");
  });
});
