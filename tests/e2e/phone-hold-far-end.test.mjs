// End to end: our hold and resume against a far end that refuses them, crosses them with its own re-INVITE,
// answers them `inactive`, or sends its own re-INVITE as Hold is pressed, through the test PBX with the plain
// peer's messages refused, held back or rewritten on its WebSocket. Whatever the far end did, the call stays
// whole (fresh media after a crossing carries audio too): no offer is left pending, the microphone is on the sender unless the call is held, the audio is
// counted both ways at both ends, and later holds and resumes work.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import {
  audioFigures, audioWindows, callWithPeer, expectAudio, hangUpAll, invitesSince, openRegisteredPhone, recoveryResult,
  startPhoneBrowser, startRecovery, until, wireMark, wireSince,
} from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let pbx, pages, A, P;

const REINVITE = { method: "INVITE", inDialog: true };


/** The phone's hold as asked for; resolves with null, or with the error's message when it was refused. */
const setHeld = (h) => A.evaluate((x) => window.phone.setHeld(x).then(() => null, (e) => e.message), h);

/** What a whole call looks like at both ends. */
const callState = async () => ({
  ...(await A.evaluate(() => {
    const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
    const sender = pc?.getSenders().find((s) => !s.track || s.track.kind === "audio");
    return {
      session: window.phone.session?.state ?? null,
      held: window.phone.held,
      signaling: pc?.signalingState ?? null,
      micOnSender: sender?.track?.readyState === "live",
    };
  })),
  farEnd: await P.evaluate(() => `${window.peer.state} ${window.peer.session?.sessionDescriptionHandler?.peerConnection?.signalingState}`),
});
const whole = (held) => ({ session: "Established", held, signaling: "stable", micOnSender: !held, farEnd: "Established stable" });

/** Holds and resumes once more, checking offers, answers and audio; diagnostics under `t`. */
async function holdAndResume(t, label) {
  for (const hold of [true, false]) {
    const step = `${label}: ${hold ? "hold" : "resume"}`;
    const mark = await wireMark(A);
    assert.equal(await setHeld(hold), null, step);
    assert.equal(await A.evaluate(() => window.phone.held), hold, step);
    assert.deepEqual(await wireSince(A, mark),
      hold ? ["out INVITE sendonly", "in 200 recvonly"] : ["out INVITE sendrecv", "in 200 sendrecv"], step);
    t.diagnostic(`${step}: A, P sent/received bytes per 0.8 s ${audioFigures(await expectAudio([A, P], !hold, step))}`);
  }
}

/** A call up at both ends: ours (we call the peer) or theirs (the peer calls us and we answer). */
const call = (whose = "ours") => callWithPeer(A, P, whose);

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  P = await pages.openPeer("1003");
});

afterEach(async () => {
  await P.evaluate(() => { window.net.clear(); window.peer.options = { ...window.peer.options, answer: false }; });
  await A.evaluate(() => { window.sipHooks.length = 0; });
  await hangUpAll([A], [P]);
});

after(async () => {
  await pages?.close();
  await pbx?.close();
});

describe("a refused or unanswered re-INVITE", { concurrency: false }, () => {
  // How the far end turns our re-INVITE down: its library refuses the offer (488), or it answers in the
  // library's stead (a 491 twice, as the retry after the first meets one too), or it never answers and the PBX
  // gives up (408, after its 30 s).
  const refusals = {
    488: () => P.evaluate(() => window.peer.refuseReinvites(true)),
    491: () => P.evaluate((m) => window.net.refuse(m, 491, { times: 2 }), REINVITE),
    500: () => P.evaluate((m) => window.net.refuse(m, 500), REINVITE),
    408: () => P.evaluate((m) => window.net.holdBack("in", m), REINVITE),
  };
  const how = { 488: "refused with 488", 491: "met by 491 twice", 500: "refused with 500", 408: "unanswered (the PBX's 408)" };
  // On our own call and on the far end's (where our offer is the first we make on the call).
  const cases = [
    ...["488", "491", "500", "408"].map((code) => ({ whose: "ours", code, refused: "hold" })),
    ...["488", "491", "500"].map((code) => ({ whose: "ours", code, refused: "resume" })),
    ...["488", "491", "500"].map((code) => ({ whose: "theirs", code, refused: "hold" })),
    { whose: "theirs", code: "491", refused: "resume" },
  ];
  for (const { whose, code, refused } of cases) {
    test(`${whose === "ours" ? "our" : "their"} call, ${refused} ${how[code]}: the call stays as it was, two-way unless held; hold and resume then work`, { timeout: 120000 }, async (t) => {
      await call(whose);
      t.diagnostic(`answered: A, P ${audioFigures(await expectAudio([A, P], true, "answered"))}`);
      const held = refused === "resume";
      if (held) assert.equal(await setHeld(true), null, "held first");

      await refusals[code]();
      const error = await setHeld(!held);
      assert.notEqual(error, null, `the ${refused} rejects`);
      await P.evaluate(() => { window.net.clear(); window.peer.refuseReinvites(false); });
      assert.deepEqual(await callState(), whole(held), `after the refused ${refused}`);
      const w = await expectAudio([A, P], !held, `after the refused ${refused}`);
      t.diagnostic(`${refused} ${how[code]} (${error}): A, P ${audioFigures(w)}`);

      if (held) {
        const mark = await wireMark(A);
        assert.equal(await setHeld(false), null, "resume after the refusal");
        assert.deepEqual(await wireSince(A, mark), ["out INVITE sendrecv", "in 200 sendrecv"]);
        t.diagnostic(`resumed: A, P ${audioFigures(await expectAudio([A, P], true, "resumed after the refusal"))}`);
      }
      await holdAndResume(t, `after the refused ${refused}`);
    });
  }
});

describe("a re-INVITE met by one 491", { concurrency: false }, () => {
  // RFC 3261 section 14.1: tried again after 2.1 to 4 s on our call (we made its Call-ID), 0 to 2 s on theirs.
  const cases = [];
  for (const whose of ["ours", "theirs"]) for (const change of ["hold", "resume"]) cases.push({ whose, change });
  for (const { whose, change } of cases) {
    test(`${whose === "ours" ? "our" : "their"} call, our ${change} met by 491: tried again after the RFC's delay, the press resolves once it is accepted`, async (t) => {
      await call(whose);
      const hold = change === "hold";
      if (!hold) assert.equal(await setHeld(true), null, "held first");
      const from = await A.evaluate(() => window.messages.length);
      const mark = await wireMark(A);
      await P.evaluate((m) => window.net.refuse(m, 491), REINVITE);
      assert.equal(await setHeld(hold), null, `the ${change} resolves`);
      const invites = await invitesSince(A, from);
      t.diagnostic(`${change} on ${whose === "ours" ? "our" : "their"} call, re-INVITEs (ms after the first): ${invites.join(", ")}`);
      assert.deepEqual(invites.map((l) => l.split(" ").slice(0, 2).join(" ")), ["out INVITE", "in 491", "out INVITE", "in 200"]);
      const gap = Number(invites[2].split(" ")[2]) - Number(invites[1].split(" ")[2]);
      if (whose === "ours") assert.ok(gap >= 2100, `no sooner than 2.1 s after the 491: ${gap} ms`);
      // Both offers state the change asked for (a repeat of a line counts once).
      assert.deepEqual(await wireSince(A, mark), hold ? ["out INVITE sendonly", "in 200 recvonly"] : ["out INVITE sendrecv", "in 200 sendrecv"]);
      assert.deepEqual(await callState(), whole(hold), `after the ${change}`);
      t.diagnostic(`${change} accepted on the retry: A, P ${audioFigures(await expectAudio([A, P], !hold, `after the ${change}`))}`);
      if (hold) {
        assert.equal(await setHeld(false), null, "resume after the retried hold");
        await expectAudio([A, P], true, "resumed after the retried hold");
      }
      await holdAndResume(t, `after the retried ${change}`);
    });
  }
});

describe("crossing re-INVITEs", { concurrency: false }, () => {
  // Our re-INVITE is held back at the far end until its own has gone out: each side then answers the
  // other's with 491. On our call the far end's re-INVITE asks for an offer, on its own call it makes one
  // (each far end then withdraws its offer as the caller it is).
  const cases = [];
  for (const whose of ["ours", "theirs"]) for (const ours of ["hold", "resume"]) cases.push({ whose, ours });
  for (const { whose, ours } of cases) {
    test(`${whose === "ours" ? "our" : "their"} call, our ${ours} crosses the far end's re-INVITE: 491 both ways, ours is tried again and accepted`, async (t) => {
      await call(whose);
      const held = ours === "resume";
      if (held) assert.equal(await setHeld(true), null, "held first");
      const logMark = await P.evaluate(() => window.net.log.length);
      await P.evaluate((m) => window.net.holdBack("in", m, { releaseOn: m }), REINVITE);
      const press = setHeld(!held);
      await until(P, (f) => window.net.log.slice(f).some((l) => l.endsWith(" held")), logMark);
      const farEnd = await P.evaluate((withoutSdp) => window.peer.refresh({ withoutSdp }).then(() => null, (e) => e.message),
        whose === "ours");
      const error = await press;

      const log = await P.evaluate((f) => window.net.log.slice(f).filter((l) => / INVITE/.test(l)), logMark);
      const cseq = (prefix) => log.find((l) => l.startsWith(prefix))?.split(" ")[2];
      const [theirs, mine] = [cseq("out INVITE"), cseq("in INVITE")];
      assert.ok(log.includes(`in 491 ${theirs} INVITE`) && log.includes(`out 491 ${mine} INVITE`), `491 both ways: ${log.join(", ")}`);
      assert.match(farEnd ?? "", /491/, "the far end's re-INVITE is refused");
      assert.equal(error, null, `our ${ours} is tried again and accepted`);
      const retried = log.filter((l) => l.startsWith("in INVITE") && !l.endsWith(" held"));
      assert.equal(retried.length, 1, `our re-INVITE went out once more: ${log.join(", ")}`);

      assert.deepEqual(await callState(), whole(!held), "after the crossing");
      t.diagnostic(`after the crossing and the retry: A, P ${audioFigures(await expectAudio([A, P], held, "after the crossing"))}`);
      if (!held) {
        assert.equal(await setHeld(false), null, "resume after the crossing");
        t.diagnostic(`resumed: A, P ${audioFigures(await expectAudio([A, P], true, "resumed after the crossing"))}`);
      }
      await holdAndResume(t, "after the crossing");

      // Fresh media afterwards, on a far end that took back an offer of its own (on its call) or not.
      await startRecovery(A, "renew");
      const renewed = await recoveryResult(A);
      assert.equal(renewed.ok, true, "the renewal is accepted");
      const w = await expectAudio([A, P], true, "renewed after the crossing", { energy: true, windowMs: 300 });
      const ms = Date.now() - renewed.at;
      t.diagnostic(`renewed after the crossing: two-way ${Math.round(ms)} ms after the accepted answer (${audioFigures(w)})`);
      assert.ok(ms <= 3000, `audio both ways within 3 s of the accepted answer: ${ms} ms`);
    });
  }
});

describe("Hold pressed while the far end's re-INVITE is answered", { concurrency: false }, () => {
  // The press either waits for the far end's exchange or is turned away; either way the call stays whole.
  const moments = {
    "right after the far end's re-INVITE arrived": async () => {
      await A.evaluate(() => {
        window.press = null;
        const hook = (out, data) => {
          if (out || !/^INVITE /.test(data) || window.press) return;
          // Once the library has taken the request in (its own listener runs after this one).
          window.press = new Promise((resolve) => setTimeout(resolve, 0))
            .then(() => window.phone.setHeld(true)).then(() => null, (e) => e.message);
        };
        window.sipHooks.push(hook);
      });
      const farEnd = await P.evaluate(() => window.peer.refresh().then(() => null, (e) => e.message));
      return { farEnd, press: await A.evaluate(() => window.press) };
    },
    "while the far end's ACK to our answer is on its way": async () => {
      await P.evaluate(() => window.net.holdBack("out", { method: "ACK" }, { once: false }));
      const logMark = await P.evaluate(() => window.net.log.length);
      const farEnd = P.evaluate(() => window.peer.refresh().then(() => null, (e) => e.message));
      await until(P, (f) => window.net.log.slice(f).some((l) => l.startsWith("out ACK") && l.endsWith(" held")), logMark);
      const press = setHeld(true);
      await sleep(300);
      await P.evaluate(() => { window.net.rules.length = 0; window.net.release(); });
      return { farEnd: await farEnd, press: await press };
    },
  };
  for (const [name, run] of Object.entries(moments)) {
    test(`${name}: the call stays whole; hold and resume then work`, async (t) => {
      await call();
      const { farEnd, press } = await run();
      assert.equal(farEnd, null, "the far end's re-INVITE is answered");
      const held = await A.evaluate(() => window.phone.held);
      assert.deepEqual(await callState(), whole(held), `after the press (${press ?? "held"})`);
      t.diagnostic(`after the press (${press ?? "held"}): A, P ${audioFigures(await expectAudio([A, P], !held, "after the press"))}`);
      if (held) {
        assert.equal(await setHeld(false), null, "resume");
        await expectAudio([A, P], true, "resumed");
      }
      await holdAndResume(t, "after the press");
    });
  }
});

describe("an inactive answer to our hold", { concurrency: false }, () => {
  const answerInactive = () => P.evaluate(() =>
    window.net.rewrite("out", { status: 200, cseqMethod: "INVITE" }, "^a=recvonly(?=\\r$)", "a=inactive", { once: false }));

  test("our resume offers sendrecv and the audio flows both ways, twice", async (t) => {
    await call();
    await answerInactive();
    for (const round of ["first", "second"]) {
      let mark = await wireMark(A);
      assert.equal(await setHeld(true), null);
      assert.deepEqual(await wireSince(A, mark), ["out INVITE sendonly", "in 200 inactive"], `${round} hold`);
      t.diagnostic(`${round} hold answered inactive: A, P ${audioFigures(await expectAudio([A, P], false, `${round} hold`))}`);
      mark = await wireMark(A);
      assert.equal(await setHeld(false), null);
      assert.deepEqual(await wireSince(A, mark), ["out INVITE sendrecv", "in 200 sendrecv"], `${round} resume`);
      t.diagnostic(`${round} resume: A, P ${audioFigures(await expectAudio([A, P], true, `${round} resume`))}`);
    }
  });

  test("unless the far end has since held the call by its own offer: then our resume waits for its resume", async (t) => {
    await call();
    await answerInactive();
    assert.equal(await setHeld(true), null);
    // The far end's own hold.
    await P.evaluate(() => window.peer.reinvite({ sessionDescriptionHandlerOptions: { hold: true } }));
    const mark = await wireMark(A);
    assert.equal(await setHeld(false), null);
    const [offer] = await wireSince(A, mark);
    assert.equal(offer, "out INVITE recvonly", "our resume asks to receive only");
    const [w] = await audioWindows([A]);
    assert.equal(w.sent, 0, "nothing of ours reaches a far end that holds");
    await P.evaluate(() => window.peer.refresh({ sessionDescriptionHandlerOptions: { hold: false } }));
    t.diagnostic(`the far end resumes: A, P ${audioFigures(await expectAudio([A, P], true, "far end resumed"))}`);
  });
});
