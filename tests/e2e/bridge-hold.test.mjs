// End to end through a media-bridging PBX: hold and resume between a Phone page and a baresip handset that
// calls it (plain RTP behind rtpengine). Audio is measured at both ends after each step, and the media
// directions that crossed the wire are reported with each test. What reaches the handset is measured on its
// RTP ports: baresip 1.0 stops recording what it receives once a hold has changed the media direction.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { assertTwoWay, audioWindow, startBridgeSuite } from "../support/bridge-rig.mjs";
import { until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Lets packets already on their way and the far end's jitter buffer drain before a silent window.
const SETTLE_MS = 500;
let suite, rig, A, H;


/** The agent's microphone does not reach the handset (no audio, or only silence). */
function assertHandsetHearsNothing(w, label) {
  const got = w.handset.received;
  assert.ok(got.packets < 5 || got.rms < 50, `${label}: the page's audio reaches the handset: ${JSON.stringify(w)}`);
}

/** The handset calls the page, which answers; resolves once both hold the call. */
async function handsetCalls() {
  const ma = await A.evaluate(() => window.events.length);
  const mh = H.mark();
  await A.evaluate(() => { window.autoAnswer = true; });
  await H.command("dial", rig.uri(suite.pageUser));
  await H.waitEvent("CALL_ESTABLISHED", { from: mh });
  await until(A, (f) => window.events.slice(f).some((e) => e.type === "established"), ma, 15000);
  await assertTwoWay(A, H, "before hold");
}

/** Runs `step`, waits until `count` SDP messages crossed the wire, and returns them (see rig.sdpSince). */
async function onWire(step, count = 4) {
  const from = rig.wireMark();
  await step();
  const deadline = Date.now() + 10000;
  while (rig.wire.length - from < count && Date.now() < deadline) await sleep(20);
  assert.ok(rig.wire.length - from >= count, `SDP on the wire: ${rig.sdpSince(from).join("; ")}`);
  return rig.sdpSince(from);
}

/** The direction in the first line of `lines` that starts with `prefix` ("in wss INVITE"). */
const directionOf = (lines, prefix) => lines.find((l) => l.startsWith(prefix))?.slice(prefix.length + 1);

/** The handset holds or resumes; resolves once the page's answer reached it. */
async function handsetReinvites(command) {
  const mh = H.mark();
  await H.command(command);
  await H.waitEvent("CALL_REMOTE_SDP", { from: mh });
}

before(async () => {
  suite = await startBridgeSuite({ handsetUsers: ["2001"] });
  ({ rig, page: A, handsets: [H] } = suite);
});
afterEach(async () => { await suite?.clear(); });
after(async () => { await suite?.close(); });

describe("hold across the bridge", { concurrency: false }, () => {
  test("the agent holds and resumes: silence both ways while held, two-way audio after", async (t) => {
    await handsetCalls();
    const hold = await onWire(() => A.evaluate(() => window.phone.setHeld(true)));
    t.diagnostic(`agent hold SDP: ${hold.join("; ")}`);
    assert.equal(await A.evaluate(() => window.phone.held), true);
    assert.match(directionOf(hold, "in wss INVITE"), /^(sendonly|inactive)$/);
    await sleep(SETTLE_MS);
    const held = await audioWindow(A, H);
    t.diagnostic(`agent hold audio ${JSON.stringify(held)}`);
    assert.ok(held.page.inPackets < 5, `the held handset still reaches the page: ${JSON.stringify(held)}`);
    assertHandsetHearsNothing(held, "agent hold");

    const resume = await onWire(() => A.evaluate(() => window.phone.setHeld(false)));
    t.diagnostic(`agent resume SDP: ${resume.join("; ")}`);
    assert.equal(directionOf(resume, "in wss INVITE"), "sendrecv");
    assert.equal(directionOf(resume, "in udp 200"), "sendrecv");
    const after = await assertTwoWay(A, H, "after the agent's resume");
    t.diagnostic(`agent resume audio ${JSON.stringify(after)}`);
  });

  test("the caller holds and resumes: the agent's microphone does not reach the holding caller; two-way after", async (t) => {
    await handsetCalls();
    const hold = await onWire(() => handsetReinvites("hold"));
    t.diagnostic(`caller hold SDP: ${hold.join("; ")}`);
    assert.equal(directionOf(hold, "in udp INVITE"), "sendonly");
    assert.match(directionOf(hold, "in wss 200"), /^(recvonly|inactive)$/);
    assert.equal(await A.evaluate(() => window.phone.held), false, "the agent's own hold state is untouched");
    await sleep(SETTLE_MS);
    const held = await audioWindow(A, H);
    t.diagnostic(`caller hold audio ${JSON.stringify(held)}`);
    assert.ok(held.page.outPackets < 5, `the page sends to a caller who holds: ${JSON.stringify(held)}`);
    assertHandsetHearsNothing(held, "caller hold");

    const resume = await onWire(() => handsetReinvites("resume"));
    t.diagnostic(`caller resume SDP: ${resume.join("; ")}`);
    assert.equal(directionOf(resume, "in udp INVITE"), "sendrecv");
    assert.equal(directionOf(resume, "in wss 200"), "sendrecv");
    const after = await assertTwoWay(A, H, "after the caller's resume");
    t.diagnostic(`caller resume audio ${JSON.stringify(after)}`);
  });

  test("a caller's re-INVITE while the agent holds: still held, then two-way after the agent's resume, twice", async (t) => {
    await handsetCalls();
    const hold = await onWire(() => A.evaluate(() => window.phone.setHeld(true)));
    t.diagnostic(`agent hold SDP: ${hold.join("; ")}`);

    const refresh = await onWire(() => handsetReinvites("reinvite"));
    t.diagnostic(`caller re-INVITE SDP: ${refresh.join("; ")}`);
    assert.equal(directionOf(refresh, "in udp INVITE"), "sendrecv");
    assert.match(directionOf(refresh, "in wss 200"), /^(sendonly|inactive)$/, "the page keeps the call held");
    assert.equal(await A.evaluate(() => window.phone.held), true);
    await sleep(SETTLE_MS);
    const held = await audioWindow(A, H);
    t.diagnostic(`held after the caller's re-INVITE audio ${JSON.stringify(held)}`);
    assertHandsetHearsNothing(held, "held after the caller's re-INVITE");

    for (const round of [1, 2]) {
      if (round === 2) {
        const again = await onWire(() => A.evaluate(() => window.phone.setHeld(true)));
        t.diagnostic(`second hold SDP: ${again.join("; ")}`);
        assert.match(directionOf(again, "in wss INVITE"), /^(sendonly|inactive)$/);
        await sleep(SETTLE_MS);
        assertHandsetHearsNothing(await audioWindow(A, H), "second hold");
      }
      const resume = await onWire(() => A.evaluate(() => window.phone.setHeld(false)));
      t.diagnostic(`agent resume ${round} SDP: ${resume.join("; ")}`);
      assert.equal(directionOf(resume, "in wss INVITE"), "sendrecv", `resume ${round} offers sendrecv`);
      assert.equal(directionOf(resume, "in udp 200"), "sendrecv");
      const after = await assertTwoWay(A, H, `after the agent's resume ${round}`);
      t.diagnostic(`agent resume ${round} audio ${JSON.stringify(after)}`);
    }
  });
});
