// End to end through a media-bridging PBX: a Phone page (wss, ICE, DTLS-SRTP) and baresip handsets (UDP,
// plain RTP, G.711) call each other through Kamailio and rtpengine; audio is measured at both ends (the
// page's RTP statistics, the energy of what the handset records), keys cross as RFC 4733 events, and busy,
// decline and CANCEL end calls at both ends.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { assertTwoWay, audioUntil, startBridgeSuite, twoWay } from "../support/bridge-rig.mjs";
import { until } from "../support/phone-pages.mjs";

let suite, rig, A, H, H2;

const mark = () => A.evaluate(() => window.events.length);
const eventsOf = (from) =>
  A.evaluate((f) => window.events.slice(f).map((e) => (e.type === "state" ? `state:${e.detail}` : e.type)), from);
const waitFor = (type, from) =>
  until(A, ([ty, f]) => window.events.slice(f).some((e) => e.type === ty), [type, from], 15000);


/** The page calls `h`, which answers; resolves once both hold the call. */
async function pageCalls(h) {
  const [ma, mh] = [await mark(), h.mark()];
  await A.evaluate((n) => window.phone.call(n), h.user);
  await h.waitEvent("CALL_INCOMING", { from: mh });
  await h.command("accept");
  await h.waitEvent("CALL_ESTABLISHED", { from: mh });
  await waitFor("established", ma);
  return ma;
}

/** `h` calls the page, which answers; resolves once both hold the call. */
async function handsetCalls(h) {
  const [ma, mh] = [await mark(), h.mark()];
  await A.evaluate(() => { window.autoAnswer = true; });
  await h.command("dial", rig.uri(suite.pageUser));
  await h.waitEvent("CALL_ESTABLISHED", { from: mh });
  await waitFor("established", ma);
  return ma;
}

before(async () => {
  suite = await startBridgeSuite({ handsetUsers: ["2001", "2002"] });
  ({ rig, page: A, handsets: [H, H2] } = suite);
});
afterEach(async () => { await suite?.clear(); });
after(async () => { await suite?.close(); });

describe("calls across the bridge", { concurrency: false }, () => {
  const directions = {
    "page to handset": pageCalls,
    "handset to page": handsetCalls,
  };
  for (const [name, place] of Object.entries(directions)) {
    test(`${name}: audio both ways, plain RTP on the UDP side, ended at both by BYE`, async (t) => {
      const w0 = rig.wireMark();
      await place(H);
      // Here the handset also records what it hears (its recorder stops after a hold, see bridge-hold).
      const recorded = (w) => twoWay(w) && w.handset.recorded.seconds > 0.5 && w.handset.recorded.rms > 300;
      const w = await audioUntil(A, H, recorded);
      t.diagnostic(`${name} audio ${JSON.stringify(w)}`);
      assert.ok(recorded(w), `${name}: no two-way audio recorded: ${JSON.stringify(w)}`);
      // The relay offers and answers plain RTP to the handset and DTLS-SRTP with ICE to the page.
      const udp = rig.wire.slice(w0).filter((m) => m.dir === "out" && m.transport === "udp");
      const page = rig.wire.slice(w0).filter((m) => m.dir === "out" && m.transport !== "udp");
      assert.ok(udp.length && udp.every((m) => /^m=audio \d+ RTP\/AVP /m.test(m.body) && !/a=candidate/.test(m.body)));
      assert.ok(page.length && page.every((m) => /^m=audio \d+ UDP\/TLS\/RTP\/SAVPF /m.test(m.body) && /a=fingerprint/.test(m.body)));

      const [ma, mh] = [await mark(), H.mark()];
      if (name === "page to handset") await H.command("hangup");
      else await A.evaluate(() => window.phone.hangup());
      await H.waitEvent("CALL_CLOSED", { from: mh });
      await waitFor("ended", ma);
      assert.equal(await A.evaluate(() => window.phone.session), null);
    });
  }

  // Keys go one after another here, each once the last crossed: this is about the bridge. (Keys pressed within
  // a tone's length are queued by the page; on a starved machine the browser may drop the rest of such a queue.)
  test("DTMF: keys from the page cross the bridge as RFC 4733 events, in order, and the handset reports them", async (t) => {
    await pageCalls(H);
    // The page's tone sender is ready once the media transport is up, which may be a moment after the answer.
    const ready = await until(A, () => window.phone.session.sessionDescriptionHandler.peerConnection.getSenders()
      .some((s) => s.dtmf?.canInsertDTMF), undefined, 30000).then(() => true, () => false);
    assert.ok(ready, `the page cannot send tones: ${await A.evaluate(() => {
      const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
      return JSON.stringify({ connection: pc?.connectionState, transceivers: pc?.getTransceivers()
        .map((x) => [x.direction, x.currentDirection, Boolean(x.sender.track)]) });
    })}`);
    assert.equal(await A.evaluate(() => window.watchTones()), true);
    const [mh, heard] = [H.mark(), await H.heardMark()];
    const keys = ["1", "5", "#", "*", "0"];
    for (const [i, key] of keys.entries()) {
      await A.evaluate((k) => window.phone.dtmf(k), key);
      const deadline = Date.now() + 10000;
      while ((await H.keysSince(heard)).length <= i && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    }
    const wire = await H.keysSince(heard);
    await H.waitEvent("CALL_DTMF_START", { from: mh, pred: (e) => e.param === "0", ms: 5000 }).catch(() => {});
    const reported = H.events.slice(mh).filter((e) => e.type === "CALL_DTMF_START").map((e) => e.param).join("");
    const played = (await A.evaluate(() => window.tones)).join("");
    t.diagnostic(`keys played by the page "${played}", on the wire to the handset "${wire}", reported by it "${reported}"`);
    assert.equal(wire, keys.join(""));
    // baresip reports them all on an idle machine; starved of CPU it misses some it was sent.
    let at = 0;
    const inOrder = [...reported].every((k) => (at = wire.indexOf(k, at) + 1) > 0);
    assert.ok(reported.length > 0 && inOrder, `the handset reports the keys it was sent: "${reported}"`);
    // The page's offer carried telephone-event, and the handset's answer kept it.
    const answer = rig.wire.filter((m) => m.dir === "out" && m.kind === 200 && m.transport !== "udp").at(-1);
    assert.match(answer.body, /a=rtpmap:\d+ telephone-event\/8000/);
  });

  test("busy: a second caller gets 486 while the page's call goes on with its audio", async () => {
    await pageCalls(H);
    const [ma, mh2] = [await mark(), H2.mark()];
    await H2.command("dial", rig.uri(suite.pageUser));
    const closed = await H2.waitEvent("CALL_CLOSED", { from: mh2 });
    assert.match(closed.param ?? "", /486/);
    assert.deepEqual(await eventsOf(ma), []);
    assert.equal(await A.evaluate(() => window.phone.session?.state), "Established");
    await assertTwoWay(A, H, "after the busy caller");
  });
});

describe("calls that end before the answer", { concurrency: false }, () => {
  const endings = {
    "the page cancels its ringing call": async () => {
      const mh = H.mark();
      await A.evaluate((n) => window.phone.call(n), H.user);
      await H.waitEvent("CALL_INCOMING", { from: mh });
      await A.evaluate(() => window.phone.hangup());
      return { mh };
    },
    "the handset cancels its call to the page": async () => {
      const [ma, mh] = [await mark(), H.mark()];
      await H.command("dial", rig.uri(suite.pageUser));
      await waitFor("incoming", ma);
      await H.command("hangup");
      return { mh };
    },
    "the page declines the handset's call": async () => {
      const [ma, mh] = [await mark(), H.mark()];
      await H.command("dial", rig.uri(suite.pageUser));
      await waitFor("incoming", ma);
      await A.evaluate(() => window.phone.hangup());
      return { mh, code: /486/ };
    },
  };
  for (const [name, run] of Object.entries(endings)) {
    test(`${name}: ended at both, no session left`, async () => {
      const ma = await mark();
      const { mh, code } = await run();
      const closed = await H.waitEvent("CALL_CLOSED", { from: mh });
      if (code) assert.match(closed.param ?? "", code);
      await waitFor("ended", ma);
      assert.equal(await A.evaluate(() => window.phone.session), null);
      assert.ok(!H.eventTypes(mh).includes("CALL_ESTABLISHED"));
    });
  }
});
