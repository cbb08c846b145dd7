// End to end: between two phones of ours through the test PBX, one renews the call's media (a fresh connection by
// re-INVITE) while the other sends a re-INVITE of its own (an ICE restart), so that the two cross: both are
// answered 491, each is tried again after RFC 3261's delay, and the call then carries audio both ways, counted at
// both ends, whichever phone made the call and whichever renewed. Renewals go through the media watch, as the phone
// makes them itself; the watch then follows the renewed connection and restarts it after a later outage.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { networkDown, networkUp, outageSkip } from "../support/outage.mjs";
import {
  audioFigures, expectAudio, hangUpAll, invitesSince, openRegisteredPhone, recoveryResult, startPhoneBrowser, startRecovery, until,
} from "../support/phone-pages.mjs";

// Audio both ways within this long of the last accepted answer, and of the network's return.
const TWO_WAY_MS = 3000;
const BACK_MS = 5000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const noOutage = await outageSkip();

let pbx, pages, A, B;

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  B = await openRegisteredPhone(pages, pbx.sipConfig("1002"));
});

afterEach(async () => {
  if (!noOutage) await networkUp();
  await B.evaluate(() => { window.autoAnswer = false; });
  await hangUpAll([A, B]);
});

after(async () => {
  if (!noOutage) await networkUp();
  await pages?.close();
  await pbx?.close();
});

/** A calls B; resolves once the call is up at both with audio both ways, with each page's mark in `window.messages`. */
async function callUp() {
  await B.evaluate(() => { window.autoAnswer = true; });
  const from = await A.evaluate(() => window.events.length);
  await A.evaluate(() => window.phone.call("1002"));
  await until(A, (f) => window.events.slice(f).some((e) => e.type === "established"), from, 15000);
  await until(B, () => window.phone.session?.state === "Established", undefined, 15000);
  await expectAudio([A, B], true, "before the renewal", { energy: true, windowMs: 500 });
  return Promise.all([A, B].map((p) => p.evaluate(() => window.messages.length)));
}

describe("a renewal crossing the other phone's re-INVITE", { concurrency: false }, () => {
  for (const renewer of ["caller", "callee"]) {
    test(`the ${renewer} renews while the other restarts ICE: 491 both ways, both tried again and accepted, audio both ways`, { timeout: 60000 }, async (t) => {
      const [markA, markB] = await callUp();
      const [R, O] = renewer === "caller" ? [A, B] : [B, A];
      // The renewer's offer is kept back until the other's offer has reached it and been answered 491, and that
      // answer is kept back too; then both go at once, so that each offer meets the other under way.
      await R.evaluate(() => { window.holdOut("^INVITE "); window.holdOut("^SIP/2\\.0 491 "); });
      await startRecovery(R, "renew");
      await until(R, () => window.outHeld.some((l) => l.startsWith("INVITE ")), undefined, 10000);
      await startRecovery(O, "restart");
      await until(R, () => window.outHeld.some((l) => l.startsWith("SIP/2.0 491")), undefined, 10000);
      await R.evaluate(() => window.releaseOut());
      const results = await Promise.all([recoveryResult(R), recoveryResult(O)]);
      const done = Math.max(...results.map((r) => r.at));
      const invites = { A: await invitesSince(A, markA), B: await invitesSince(B, markB) };
      t.diagnostic(`INVITE transactions: A ${invites.A.join(", ")}; B ${invites.B.join(", ")}`);
      assert.deepEqual(results.map((r) => r.ok), [true, true], "both changes accepted in the end");
      for (const [name, list] of Object.entries(invites)) {
        assert.ok(list.some((l) => l.startsWith("in 491")), `${name}'s first re-INVITE met 491: the two crossed`);
      }
      const w = await expectAudio([A, B], true, `after the crossing (${renewer} renewed)`, { energy: true, windowMs: 300, limitMs: 15000 });
      const ms = Date.now() - done;
      t.diagnostic(`two-way ${ms} ms after the last accepted answer (${audioFigures(w)})`);
      assert.ok(ms <= TWO_WAY_MS, `audio both ways within ${TWO_WAY_MS} ms of the last accepted answer: ${ms} ms`);
      const connected = await Promise.all([A, B].map((p) => p.evaluate(() => window.phone.peerConnection()?.connectionState)));
      assert.deepEqual(connected, ["connected", "connected"]);
    });
  }
});

describe("a renewed connection and a later outage", { concurrency: false, skip: noOutage }, () => {
  test("the watch follows the renewed connection: restarted while the network is away, audio both ways after", { timeout: 90000 }, async (t) => {
    await callUp();
    await startRecovery(A, "renew");
    assert.equal((await recoveryResult(A)).ok, true, "the renewal is accepted");
    await expectAudio([A, B], true, "after the renewal", { energy: true, windowMs: 300 });
    const ufrag = await A.evaluate(() => {
      window.renewed = window.phone.peerConnection();
      return /a=ice-ufrag:(\S+)/.exec(window.renewed.localDescription.sdp)[1];
    });
    // Only A's watch recovers: the other phone leaves it to A.
    await B.evaluate(() => window.phone.watch.stop());
    const mark = await A.evaluate(() => window.messages.length);
    await networkDown();
    await sleep(10000);
    await networkUp();
    const back = Date.now();
    const w = await expectAudio([A, B], true, "after the outage", { energy: true, windowMs: 300, limitMs: 20000 });
    const ms = Date.now() - back;
    const after = await A.evaluate(() => ({
      same: window.phone.peerConnection() === window.renewed,
      ufrag: /a=ice-ufrag:(\S+)/.exec(window.renewed.localDescription.sdp)[1],
    }));
    const invites = await invitesSince(A, mark);
    t.diagnostic(`two-way ${ms} ms after the network returned (${audioFigures(w)}); A's INVITE transactions: ${invites.join(", ")}`);
    assert.ok(invites[0]?.startsWith("out INVITE"), `A restarted: ${invites}`);
    assert.deepEqual([after.same, after.ufrag !== ufrag], [true, true], "the renewed connection itself, with new ICE credentials");
    assert.ok(ms <= BACK_MS, `audio both ways within ${BACK_MS} ms of the network's return: ${ms} ms`);
  });
});
