// End to end through a media-bridging PBX: a Phone page (wss, ICE, DTLS-SRTP) and baresip handsets (UDP,
// plain RTP, G.711) call each other through Kamailio and rtpengine; audio is measured at both ends (the
// page's RTP statistics, the energy of what the handset records), keys cross as RFC 4733 events, and busy,
// decline and CANCEL end calls at both ends.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { audioWindow, startBridgeSuite } from "../support/bridge-rig.mjs";
import { until } from "../support/phone-pages.mjs";

let suite, rig, A, H, H2;

const mark = () => A.evaluate(() => window.events.length);
const eventsOf = (from) =>
  A.evaluate((f) => window.events.slice(f).map((e) => (e.type === "state" ? `state:${e.detail}` : e.type)), from);
const waitFor = (type, from) =>
  until(A, ([ty, f]) => window.events.slice(f).some((e) => e.type === ty), [type, from], 15000);

/** Two-way audio: the page receives and sends, the page's tone reaches the handset. */
function assertTwoWay(w, label) {
  assert.ok(w.page.inPackets > 20 && w.page.inEnergy > 0.005, `${label}: the page hears the handset: ${JSON.stringify(w)}`);
  assert.ok(w.page.outPackets > 20, `${label}: the page sends: ${JSON.stringify(w)}`);
  const got = w.handset.received;
  assert.ok(got.packets > 20 && got.rms > 300, `${label}: the page's audio reaches the handset: ${JSON.stringify(w)}`);
}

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
      const w = await audioWindow(A, H);
      t.diagnostic(`${name} audio ${JSON.stringify(w)}`);
      assertTwoWay(w, name);
      assert.ok(w.handset.recorded.seconds > 0.5 && w.handset.recorded.rms > 300, "the handset records the page's tone");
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

  test("DTMF: quick keys from the page cross the bridge as RFC 4733 events, in order, and the handset reports them", async (t) => {
    await pageCalls(H);
    const [mh, heard] = [H.mark(), await H.heardMark()];
    await A.evaluate(() => { for (const k of ["1", "5", "#", "*", "0"]) window.phone.dtmf(k); });
    const deadline = Date.now() + 10000;
    let keys = "";
    while ((keys = await H.keysSince(heard)).length < 5 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    await H.waitEvent("CALL_DTMF_START", { from: mh, pred: (e) => e.param === "0", ms: 2000 }).catch(() => {});
    const reported = H.events.slice(mh).filter((e) => e.type === "CALL_DTMF_START").map((e) => e.param).join("");
    t.diagnostic(`keys on the wire to the handset "${keys}", reported by it "${reported}"`);
    assert.equal(keys, "15#*0");
    assert.equal(reported, "15#*0");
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
    assertTwoWay(await audioWindow(A, H), "after the busy caller");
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
