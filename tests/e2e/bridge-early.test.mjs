// End to end through a media-bridging PBX: the page calls a plain-SIP answerer that sends 183 Session Progress
// with SDP and plays a tone before it answers (a scripted one: baresip 1.0's early answer mode sends no audio
// before its answer). The page plays that early audio, and the call carries audio both ways after the answer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { audioUntil, pageRtp, startBridgeSuite } from "../support/bridge-rig.mjs";
import { startEarlyUas } from "../support/early-uas.mjs";
import { until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let suite, rig, A, U;

before(async () => {
  suite = await startBridgeSuite({ handsetUsers: [] });
  ({ rig, page: A } = suite);
  U = await startEarlyUas(rig, "2009");
});
after(async () => {
  U?.close();
  await suite?.close();
});

/** Whether the page's audio element plays the call's received track. */
const playsReceivedTrack = () => A.evaluate(() => {
  const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
  const received = pc?.getReceivers().map((r) => r.track?.id) ?? [];
  const audio = window.phone.remoteAudio;
  const playing = audio?.srcObject?.getAudioTracks().map((t) => t.id) ?? [];
  return received.length > 0 && received.every((id) => playing.includes(id)) && !audio.paused;
});

test("early media: the 183's audio plays before the answer, and the answer's SDP carries the call on", async (t) => {
  const [ma, w0] = [await A.evaluate(() => window.events.length), rig.wireMark()];
  await A.evaluate((n) => window.phone.call(n), U.user);
  const deadline = Date.now() + 10000;
  while (!rig.wire.slice(w0).some((m) => m.dir === "out" && m.kind === 183) && Date.now() < deadline) await sleep(20);
  const progress = rig.sdpSince(w0);
  t.diagnostic(`early SDP: ${progress.join("; ")}`);
  assert.ok(progress.includes("out tls 183 sendrecv"), "the page got a 183 with SDP");

  // The tone reaches the page and plays there while the call still rings out.
  const by = Date.now() + 20000;
  while ((await pageRtp(A)).inPackets < 10 && Date.now() < by) await sleep(50);
  assert.ok((await pageRtp(A)).inPackets >= 10, `no early audio reached the page: ${JSON.stringify(await pageRtp(A))}`);
  const hears = (w) => w.page.inPackets > 20 && w.page.inEnergy > 0.005;
  const early = await audioUntil(A, U, hears);
  t.diagnostic(`early audio ${JSON.stringify(early)}`);
  assert.ok(hears(early), `early audio: ${JSON.stringify(early)}`);
  assert.equal(await playsReceivedTrack(), true, "the page plays the early audio");
  assert.deepEqual(await A.evaluate((f) => window.events.slice(f).map((e) => e.type), ma), ["outgoing"]);
  assert.equal(await A.evaluate(() => window.phone.session.state), "Establishing");

  U.answer();
  await until(A, (f) => window.events.slice(f).some((e) => e.type === "established"), ma, 15000);
  t.diagnostic(`answer SDP: ${rig.sdpSince(w0).slice(progress.length).join("; ")}`);
  const twoWay = (w) => hears(w) && w.page.outPackets > 20 && w.handset.received.packets > 20 &&
    w.handset.received.rms > 300;
  const answered = await audioUntil(A, U, twoWay);
  t.diagnostic(`answered audio ${JSON.stringify(answered)}`);
  assert.ok(twoWay(answered), `no two-way audio after the answer: ${JSON.stringify(answered)}`);
  assert.equal(await playsReceivedTrack(), true, "the page plays the call's audio");

  await A.evaluate(() => window.phone.hangup());
  await until(A, () => window.phone.session === null, undefined, 10000);
  const end = Date.now() + 5000;
  while (U.inCall && Date.now() < end) await sleep(20);
  assert.equal(U.inCall, false, "the BYE reached the answerer");
});
