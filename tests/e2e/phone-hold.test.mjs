// End to end: hold and unhold through the test PBX in every order that leaves a call two-way or silent, with
// the audio counted both ways at both ends and the offer and answer directions read off the wire.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import {
  audioFigures as figures, expectAudio, hangUpAll, openRegisteredPhone, startPhoneBrowser, until, wireMark, wireSince,
} from "../support/phone-pages.mjs";

let pbx, pages, A, B, P;


const setHeld = (page, h) => page.evaluate((x) => window.phone.setHeld(x), h);

/** A calls `number`; resolves once the call is up at both ends. */
async function call(callee, number) {
  if (callee === P) await P.evaluate(() => { window.peer.options = { ...window.peer.options, answer: true }; });
  else await callee.evaluate(() => { window.autoAnswer = true; });
  const from = await A.evaluate(() => window.events.length);
  await A.evaluate((n) => window.phone.call(n), number);
  await until(A, (f) => window.events.slice(f).some((e) => e.type === "established"), from, 15000);
  if (callee === P) await until(P, () => window.peer.state === "Established");
  else await until(callee, () => window.phone.session?.state === "Established");
}

/** Ends whatever call is up (also after a failed test) and waits until no page holds one. */
async function hangUp() {
  await B.evaluate(() => { window.autoAnswer = false; });
  await P.evaluate(() => { window.peer.options = { ...window.peer.options, answer: false }; });
  await hangUpAll([A, B], [P]);
}

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  B = await openRegisteredPhone(pages, pbx.sipConfig("1002"));
  P = await pages.openPeer("1003");
});

afterEach(hangUp);

after(async () => {
  await pages?.close();
  await pbx?.close();
});

describe("hold between two phones", { concurrency: false }, () => {
  // Each step: who acts, hold or unhold, the offer it sends and the answer it gets. After each step the
  // audio flows both ways when neither end holds, and not at all while either does: the held party gets
  // nothing of the holder's microphone.
  const scripts = {
    "B holds, A holds, B unholds, A unholds": [
      ["B", true, "sendonly", "recvonly"],
      ["A", true, "inactive", "inactive"],
      ["B", false, "recvonly", "sendonly"],
      ["A", false, "sendrecv", "sendrecv"],
    ],
    "B holds, A holds, A unholds, B unholds": [
      ["B", true, "sendonly", "recvonly"],
      ["A", true, "inactive", "inactive"],
      ["A", false, "recvonly", "sendonly"],
      ["B", false, "sendrecv", "sendrecv"],
    ],
    "the far end alone holds and unholds, then this end": [
      ["B", true, "sendonly", "recvonly"],
      ["B", false, "sendrecv", "sendrecv"],
      ["A", true, "sendonly", "recvonly"],
      ["A", false, "sendrecv", "sendrecv"],
    ],
    "this end alone holds twice": [
      ["A", true, "sendonly", "recvonly"],
      ["A", false, "sendrecv", "sendrecv"],
      ["A", true, "sendonly", "recvonly"],
      ["A", false, "sendrecv", "sendrecv"],
    ],
  };
  for (const [name, steps] of Object.entries(scripts)) {
    test(name, async (t) => {
      await call(B, "1002");
      t.diagnostic(`answered: A, B sent/received bytes per 0.8 s ${figures(await expectAudio([A, B], true, "answered"))}`);
      const held = { A: false, B: false };
      for (const [who, hold, offer, answer] of steps) {
        const page = who === "A" ? A : B;
        const label = `${who} ${hold ? "holds" : "unholds"}`;
        const mark = await wireMark(page);
        await setHeld(page, hold);
        held[who] = hold;
        assert.equal(await page.evaluate(() => window.phone.held), hold, label);
        assert.deepEqual(await wireSince(page, mark), [`out INVITE ${offer}`, `in 200 ${answer}`], label);
        const w = await expectAudio([A, B], !held.A && !held.B, label);
        t.diagnostic(`${label}: ${offer}/${answer}; A, B ${figures(w)}`);
      }
      for (const pg of [A, B]) assert.equal(await pg.evaluate(() => window.phone.held), false);
    });
  }
});

describe("the far end's re-INVITE during our hold", { concurrency: false }, () => {
  test("answered without receiving; our resume is two-way; a second hold and resume as well", async (t) => {
    await call(P, "1003");
    await expectAudio([A, P], true, "answered");

    let mark = await wireMark(A);
    await setHeld(A, true);
    assert.deepEqual(await wireSince(A, mark), ["out INVITE sendonly", "in 200 recvonly"]);
    await expectAudio([A, P], false, "held");

    // A session refresh, or the caller's own resume, asks to send and receive.
    mark = await wireMark(A);
    await P.evaluate(() => window.peer.refresh());
    assert.deepEqual(await wireSince(A, mark), ["in INVITE sendrecv", "out 200 sendonly"]);
    assert.equal(await A.evaluate(() => window.phone.held), true);
    t.diagnostic(`held after the far end's re-INVITE: A, P ${figures(await expectAudio([A, P], false, "held after the far end's re-INVITE"))}`);

    for (const round of ["resume", "second hold", "second resume"]) {
      const hold = round === "second hold";
      mark = await wireMark(A);
      await setHeld(A, hold);
      assert.deepEqual(await wireSince(A, mark),
        hold ? ["out INVITE sendonly", "in 200 recvonly"] : ["out INVITE sendrecv", "in 200 sendrecv"], round);
      t.diagnostic(`${round}: A, P ${figures(await expectAudio([A, P], !hold, round))}`);
    }

    // And a refresh while nobody holds keeps the call two-way.
    mark = await wireMark(A);
    await P.evaluate(() => window.peer.refresh());
    assert.deepEqual(await wireSince(A, mark), ["in INVITE sendrecv", "out 200 sendrecv"]);
    await expectAudio([A, P], true, "refreshed");
  });

  test("a re-INVITE without an offer: ours states our own hold, the far end's answer its own", async () => {
    await call(P, "1003");
    const reinvite = (options) => P.evaluate((o) => window.peer.reinvite(o), options);
    // The far end holds, then resumes by asking us for an offer.
    let mark = await wireMark(A);
    await reinvite({ sessionDescriptionHandlerOptions: { hold: true } });
    assert.deepEqual(await wireSince(A, mark), ["in INVITE sendonly", "out 200 recvonly"]);
    mark = await wireMark(A);
    await reinvite({ withoutSdp: true, sessionDescriptionHandlerOptions: { hold: false } });
    await until(A, (f) => window.wire.slice(f).some((m) => m.line === "ACK"), mark);
    assert.deepEqual(await wireSince(A, mark), ["out 200 sendrecv", "in ACK sendrecv"]);
    await expectAudio([A, P], true, "resumed by an offerless re-INVITE");

    // While we hold, the offer asked for keeps our hold.
    await setHeld(A, true);
    mark = await wireMark(A);
    await reinvite({ withoutSdp: true });
    await until(A, (f) => window.wire.slice(f).some((m) => m.line === "ACK"), mark);
    assert.deepEqual(await wireSince(A, mark), ["out 200 sendonly", "in ACK recvonly"]);
    await expectAudio([A, P], false, "held");
    await setHeld(A, false);
    await expectAudio([A, P], true, "resumed");
  });

  test("the far end's own hold and resume through the library's hold option", async () => {
    await call(P, "1003");
    const reinvite = (hold) => P.evaluate((h) => window.peer.reinvite({ sessionDescriptionHandlerOptions: { hold: h } }), hold);
    let mark = await wireMark(A);
    await reinvite(true);
    assert.deepEqual(await wireSince(A, mark), ["in INVITE sendonly", "out 200 recvonly"]);
    mark = await wireMark(A);
    await setHeld(A, true);
    assert.deepEqual(await wireSince(A, mark), ["out INVITE inactive", "in 200 inactive"]);
    await expectAudio([A], false, "both hold");
    mark = await wireMark(A);
    await setHeld(A, false);
    assert.deepEqual(await wireSince(A, mark), ["out INVITE recvonly", "in 200 sendonly"]);
    mark = await wireMark(A);
    await reinvite(false);
    assert.deepEqual(await wireSince(A, mark), ["in INVITE sendrecv", "out 200 sendrecv"]);
    await expectAudio([A, P], true, "neither holds");
  });
});
