// End to end: between two phones of ours through the test PBX, one renews the call's media (a fresh connection by
// re-INVITE) while the other sends a re-INVITE of its own (an ICE restart), so that the two cross: both are
// answered 491, each is tried again after RFC 3261's delay, and the call then carries audio both ways, counted at
// both ends, whichever phone made the call and whichever renewed.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import {
  audioFigures, expectAudio, hangUpAll, invitesSince, openRegisteredPhone, recoveryResult, startPhoneBrowser, startRecovery, until,
} from "../support/phone-pages.mjs";

// Audio both ways within this long of the last accepted answer.
const TWO_WAY_MS = 3000;

let pbx, pages, A, B;

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  B = await openRegisteredPhone(pages, pbx.sipConfig("1002"));
});

afterEach(async () => {
  await B.evaluate(() => { window.autoAnswer = false; });
  await hangUpAll([A, B]);
});

after(async () => {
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
