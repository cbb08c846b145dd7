// End to end in the desktop program's own web engine: a call placed from its page to a plain peer through the
// test PBX plays the far end's early media before the answer, then holds and resumes from the call screen
// around the far end's re-INVITE and its own hold, with the audio counted both ways at both ends. Further
// calls meet a far end that refuses our hold (488) or answers it `inactive`, and end while held: the call
// stays whole and two-way, and the microphone is stopped at the end.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, afterEach, before, describe, test } from "node:test";
import {
  BREVLO_E2E, clickOn, shown, signInRegistered, sleep, typeInto,
} from "../support/desktop-rig.mjs";
import { startCallRig } from "../support/desktop-call-rig.mjs";
import { recordMicrophones } from "../support/phone-pages.mjs";

/** The program's RTP counters and its last negotiated directions (ours as offered or answered, the far end's). */
const appRtp = (page) => page.evaluate(async () => {
  const pc = window.__phone?.session?.sessionDescriptionHandler?.peerConnection;
  if (!pc) return null;
  const out = { sent: 0, received: 0 };
  (await pc.getStats()).forEach((s) => {
    if (s.kind !== "audio") return;
    if (s.type === "outbound-rtp") out.sent += s.bytesSent ?? 0;
    if (s.type === "inbound-rtp") out.received += s.bytesReceived ?? 0;
  });
  return out;
});
const directions = (page) => page.evaluate(() => {
  const pc = window.__phone.session.sessionDescriptionHandler.peerConnection;
  const dir = (d) => `${d.type} ${(/^a=(sendrecv|sendonly|recvonly|inactive)\r?$/m.exec(d.sdp.slice(d.sdp.indexOf("m=audio"))) ?? [])[1]}`;
  return { local: dir(pc.currentLocalDescription), remote: dir(pc.currentRemoteDescription) };
});

describe("the desktop program's engine on a call", {
  skip: (!existsSync(BREVLO_E2E) && "brevlo-e2e is not built") || (process.getuid?.() !== 0 && "needs root"),
  timeout: 240000,
}, () => {
  const rig = {};
  let phones, app, page, peer;

  /** Waits until audio flows both ways at both ends, or not at all; fails with the last windows after 20 s. */
  async function expectAudio(flowing, label) {
    const deadline = Date.now() + 20000;
    for (;;) {
      const a = await Promise.all([appRtp(page), peer.evaluate(() => window.peer.rtp())]);
      await sleep(800);
      const b = await Promise.all([appRtp(page), peer.evaluate(() => window.peer.rtp())]);
      const w = b.map((x, i) => ({ sent: x.sent - a[i].sent, received: x.received - a[i].received }));
      if (w.every((d) => (flowing ? d.sent > 0 && d.received > 0 : d.sent === 0 && d.received === 0))) return w;
      if (Date.now() > deadline) assert.fail(`${label}: expected ${flowing ? "two-way audio" : "silence"}, got ${JSON.stringify(w)}`);
    }
  }

  const peerReinvite = (options) => peer.evaluate((o) => window.peer.reinvite(o), options);

  /** Our side of the call: hold, offer state and whether the sender carries a live microphone track. */
  const callState = () => page.evaluate(() => {
    const pc = window.__phone.session?.sessionDescriptionHandler?.peerConnection;
    const sender = pc?.getSenders().find((x) => !x.track || x.track.kind === "audio");
    return { held: window.__phone.held, signaling: pc?.signalingState ?? null, micOnSender: sender?.track?.readyState === "live" };
  });

  /**
   * A call up at both ends: ours (dialled from the dialer, the peer answers) or theirs (the peer calls, we
   * answer on the call screen). Resolves with the first two-way windows.
   */
  async function call(whose = "ours") {
    await page.waitForFunction(() => document.getElementById("call").hidden, null, { polling: 100, timeout: 15000 });
    await peer.evaluate(() => { window.peer.options = { ...window.peer.options, earlyMedia: false, answer: false }; });
    if (whose === "ours") {
      await clickOn(page, '[data-tab="dialer"]');
      await typeInto(page, "#dial-input", "1002");
      await clickOn(page, "#dial-call");
      await peer.waitForFunction(() => window.peer.state === "Initial", null, { polling: 50, timeout: 30000 });
      await peer.evaluate(() => window.peer.answer());
    } else {
      await peer.evaluate(() => window.peer.call("1001"));
      await shown(page, "#btn-answer");
      await clickOn(page, "#btn-answer");
    }
    await shown(page, "#call-controls");
    await peer.waitForFunction(() => window.peer.state === "Established", null, { polling: 50, timeout: 15000 });
    await page.waitForFunction(() => window.__phone.session?.state === "Established", null, { polling: 50, timeout: 15000 });
    return expectAudio(true, "answered");
  }

  async function toggleHold(want) {
    await clickOn(page, "#btn-hold");
    await page.waitForFunction((w) => window.__phone.held === w, want, { polling: 50, timeout: 15000 });
  }

  before(async () => {
    ({ phones } = await startCallRig(rig));
    peer = await phones.openPeer("1002");
    app = await rig.launch();
    page = app.page;
    await signInRegistered(page);
  });

  // A test that failed mid-call leaves no call behind for the next.
  afterEach(async () => {
    await peer?.evaluate(() => { window.net.clear(); return window.peer.hangup(); });
    await page?.evaluate(() => window.__phone?.hangup());
    await page?.waitForFunction(() => !window.__phone?.session, null, { polling: 100, timeout: 15000 });
  });

  after(async () => {
    app?.kill();
    await app?.exited;
    await rig.phones?.close();
    await rig.pbx?.close();
    await rig.service?.close();
    await rig.desk?.stop();
  });

  test("early media before the answer, then hold and resume around the far end's re-INVITEs", async (t) => {
    t.diagnostic(`engine: ${await page.evaluate(() => /Chrome\/[\d.]+/.exec(navigator.userAgent)?.[0])}`);
    await peer.evaluate(() => { window.peer.options = { ...window.peer.options, earlyMedia: true }; });
    await clickOn(page, '[data-tab="dialer"]');
    await typeInto(page, "#dial-input", "1002");
    await clickOn(page, "#dial-call");
    await peer.waitForFunction(() => window.peer.state === "Initial", null, { polling: 50, timeout: 30000 });
    const early = await (async () => {
      const deadline = Date.now() + 20000;
      for (;;) {
        const a = await appRtp(page);
        await sleep(800);
        const b = await appRtp(page);
        if (a && b && b.received > a.received) return b.received - a.received;
        if (Date.now() > deadline) assert.fail("no early media received");
      }
    })();
    assert.equal(await page.evaluate(() => window.__phone.session.state), "Establishing", "early media is not established");
    t.diagnostic(`early media: ${early} bytes received per 0.8 s before the answer`);
    await peer.evaluate(() => window.peer.answer());
    await shown(page, "#call-controls");
    await page.waitForFunction(() => window.__phone.session?.state === "Established", null, { polling: 50, timeout: 15000 });
    t.diagnostic(`answered: app, peer sent/received ${JSON.stringify(await expectAudio(true, "answered"))}`);

    // Our hold; the far end refreshes with sendrecv; our resume; a second hold and resume.
    await toggleHold(true);
    assert.deepEqual(await directions(page), { local: "offer sendonly", remote: "answer recvonly" });
    await expectAudio(false, "held");
    await peer.evaluate(() => window.peer.refresh());
    assert.deepEqual(await directions(page), { local: "answer sendonly", remote: "offer sendrecv" });
    await expectAudio(false, "held after the far end's re-INVITE");
    for (const want of [false, true, false]) {
      await toggleHold(want);
      assert.deepEqual(await directions(page),
        want ? { local: "offer sendonly", remote: "answer recvonly" } : { local: "offer sendrecv", remote: "answer sendrecv" });
      const w = await expectAudio(!want, want ? "held again" : "resumed");
      t.diagnostic(`${want ? "held" : "resumed"}: app, peer ${JSON.stringify(w)}`);
    }

    // Both hold, the far end resumes first, then we do.
    await peerReinvite({ sessionDescriptionHandlerOptions: { hold: true } });
    await toggleHold(true);
    assert.deepEqual(await directions(page), { local: "offer inactive", remote: "answer inactive" });
    await peer.evaluate(() => window.peer.refresh({ sessionDescriptionHandlerOptions: { hold: false } }));
    assert.deepEqual(await directions(page), { local: "answer sendonly", remote: "offer sendrecv" });
    await toggleHold(false);
    assert.deepEqual(await directions(page), { local: "offer sendrecv", remote: "answer sendrecv" });
    t.diagnostic(`both held, both resumed: app, peer ${JSON.stringify(await expectAudio(true, "both resumed"))}`);

    await clickOn(page, "#btn-hangup");
    await peer.waitForFunction(() => window.peer.state === "Terminated", null, { polling: 100, timeout: 15000 });
  });

  for (const whose of ["ours", "theirs"]) {
    test(`${whose === "ours" ? "our" : "their"} call, a hold the far end refuses (488): not held, two-way audio, and Hold and Resume then work`, async (t) => {
      t.diagnostic(`answered: app, peer ${JSON.stringify(await call(whose))}`);
      await peer.evaluate(() => window.peer.refuseReinvites(true));
      await clickOn(page, "#btn-hold");
      await page.waitForFunction(() => !document.getElementById("toast").hidden &&
        document.getElementById("toast").textContent === "Could not change hold.", null, { polling: 50, timeout: 15000 });
      await peer.evaluate(() => window.peer.refuseReinvites(false));
      assert.deepEqual(await callState(), { held: false, signaling: "stable", micOnSender: true }, "after the refused hold");
      assert.equal(await page.evaluate(() => document.getElementById("btn-hold").getAttribute("aria-pressed")), "false");
      t.diagnostic(`hold refused: app, peer ${JSON.stringify(await expectAudio(true, "after the refused hold"))}`);
      for (const want of [true, false]) {
        await toggleHold(want);
        assert.deepEqual(await directions(page),
          want ? { local: "offer sendonly", remote: "answer recvonly" } : { local: "offer sendrecv", remote: "answer sendrecv" });
        t.diagnostic(`${want ? "held" : "resumed"} after the refusal: app, peer ${JSON.stringify(await expectAudio(!want, want ? "held" : "resumed"))}`);
      }
      await clickOn(page, "#btn-hangup");
      await peer.waitForFunction(() => window.peer.state === "Terminated", null, { polling: 100, timeout: 15000 });
    });
  }

  test("our hold answered inactive, then Resume: two-way; held again, the far end hangs up: the microphone is stopped", async (t) => {
    // Every microphone track the page acquires from here on, and when the call ends.
    await page.evaluate(recordMicrophones);
    const micMark = await page.evaluate(() => {
      if (window.__endedAt === undefined) {
        window.__phone.addEventListener("ended", () => { window.__endedAt = performance.now(); });
      }
      window.__endedAt = null;
      return window.mics.length;
    });
    t.diagnostic(`answered: app, peer ${JSON.stringify(await call())}`);
    await peer.evaluate(() =>
      window.net.rewrite("out", { status: 200, cseqMethod: "INVITE" }, "^a=recvonly(?=\\r$)", "a=inactive", { once: false }));
    await toggleHold(true);
    assert.deepEqual(await directions(page), { local: "offer sendonly", remote: "answer inactive" });
    t.diagnostic(`held, answered inactive: app, peer ${JSON.stringify(await expectAudio(false, "held"))}`);
    await toggleHold(false);
    assert.deepEqual(await directions(page), { local: "offer sendrecv", remote: "answer sendrecv" });
    t.diagnostic(`resumed: app, peer ${JSON.stringify(await expectAudio(true, "resumed after an inactive answer"))}`);

    await toggleHold(true);
    await peer.evaluate(() => { window.net.clear(); return window.peer.hangup(); });
    await page.waitForFunction(() => window.__endedAt !== null, null, { polling: 50, timeout: 15000 });
    const states = await page.evaluate(async (m) => {
      const live = () => window.mics.slice(m).some((track) => track.readyState !== "ended");
      while (live() && performance.now() < window.__endedAt + 1000) await new Promise((r) => setTimeout(r, 10));
      return window.mics.slice(m).map((track) => track.readyState);
    }, micMark);
    t.diagnostic(`microphone tracks after the held call ended: ${states.join(", ")}`);
    assert.ok(states.length > 0, "the call acquired the microphone");
    assert.deepEqual(states.filter((s) => s !== "ended"), [], "every microphone track stopped within 1 s of ended");
  });
});
