// End to end through a media-bridging PBX: the page calls a baresip handset in its "early" answer mode,
// which answers 183 Session Progress with SDP and sends its tone before the call is answered. The page
// plays that early audio, and the call carries audio both ways once the handset answers.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { audioWindow, pageRtp, startBridgeSuite } from "../support/bridge-rig.mjs";
import { until } from "../support/phone-pages.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let suite, rig, A, H;

before(async () => {
  suite = await startBridgeSuite({ handsetUsers: ["2001"] });
  ({ rig, page: A, handsets: [H] } = suite);
});
afterEach(async () => {
  await H?.command("answermode", "manual");
  await suite?.clear();
});
after(async () => { await suite?.close(); });

/** Whether the page's audio element plays the call's received track. */
const playsReceivedTrack = () => A.evaluate(() => {
  const pc = window.phone.session?.sessionDescriptionHandler?.peerConnection;
  const received = pc?.getReceivers().map((r) => r.track?.id) ?? [];
  const audio = window.phone.remoteAudio;
  const playing = audio?.srcObject?.getAudioTracks().map((t) => t.id) ?? [];
  return received.length > 0 && received.every((id) => playing.includes(id)) && !audio.paused;
});

test("early media: the 183's audio plays before the answer, and the answer's SDP carries the call on", {
  todo: "the engine does not apply a 183's SDP yet",
}, async (t) => {
  await H.command("answermode", "early");
  const [ma, mh, w0] = [await A.evaluate(() => window.events.length), H.mark(), rig.wireMark()];
  await A.evaluate((n) => window.phone.call(n), H.user);
  const deadline = Date.now() + 10000;
  while (!rig.wire.slice(w0).some((m) => m.dir === "out" && m.kind === 183) && Date.now() < deadline) await sleep(20);
  const progress = rig.sdpSince(w0);
  t.diagnostic(`early SDP: ${progress.join("; ")}`);
  assert.ok(progress.includes("out tls 183 sendrecv"), "the page got a 183 with SDP");

  // Audio flows to the page and plays there while the call is still ringing out.
  const until10s = Date.now() + 10000;
  while ((await pageRtp(A)).inPackets < 10 && Date.now() < until10s) await sleep(50);
  assert.ok((await pageRtp(A)).inPackets >= 10, `no early audio reached the page: ${JSON.stringify(await pageRtp(A))}`);
  const early = await audioWindow(A, H);
  t.diagnostic(`early audio ${JSON.stringify(early)}`);
  assert.ok(early.page.inPackets > 20 && early.page.inEnergy > 0.005, `early audio: ${JSON.stringify(early)}`);
  assert.equal(await playsReceivedTrack(), true, "the page plays the early audio");
  assert.deepEqual(await A.evaluate((f) => window.events.slice(f).map((e) => e.type), ma), ["outgoing"]);

  await H.command("accept");
  await H.waitEvent("CALL_ESTABLISHED", { from: mh });
  await until(A, (f) => window.events.slice(f).some((e) => e.type === "established"), ma, 15000);
  t.diagnostic(`answer SDP: ${rig.sdpSince(w0).slice(progress.length).join("; ")}`);
  const answered = await audioWindow(A, H);
  t.diagnostic(`answered audio ${JSON.stringify(answered)}`);
  assert.ok(answered.page.inPackets > 20 && answered.page.inEnergy > 0.005, `after the answer: ${JSON.stringify(answered)}`);
  assert.ok(answered.page.outPackets > 20, `the page sends after the answer: ${JSON.stringify(answered)}`);
  const got = answered.handset.received;
  assert.ok(got.packets > 20 && got.rms > 300, `the page's audio reaches the handset: ${JSON.stringify(answered)}`);
  assert.equal(await playsReceivedTrack(), true, "the page plays the call's audio");
});
