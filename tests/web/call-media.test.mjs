// Unit tests of the call's media watch: what a connection needs from its states and history, and how the watch
// follows every connection of a call, one recovery at a time, bounded, with mock timers; and a renewal's far-end
// candidates, held back from the fresh connection for a while.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  MediaWatch, lateCandidates, mediaNeed, COME_UP_MS, DISCONNECTED_GRACE_MS, LATE_CANDIDATES_MS, MAX_REFUSALS, MAX_RENEWALS,
  MEDIA_DOWN_LIMIT_MS, REFUSED_WAIT_MS, RENEW_AFTER_DOWN_MS, RENEWED_GRACE_MS, RESTART_BACKOFF_MS, RESTART_STALL_MS,
  SECURE_GRACE_MS,
} from "../../web/call-media.js";

describe("mediaNeed", () => {
  const base = {
    secureOnce: false, carried: false, iceUpAt: null, disconnectedAt: null, downSince: null, since: 0, restarts: 0, renewals: 0, now: 500,
  };
  // [name, states and history, what it needs]
  const cases = [
    ["carrying media", { connection: "connected", ice: "connected" }, null],
    ["closed", { connection: "closed", ice: "closed" }, null],
    ["never up: checking, within the wait", { connection: "connecting", ice: "checking" }, { how: "renew", at: COME_UP_MS }],
    ["never up: ICE up, no secure association", { connection: "connecting", ice: "connected", iceUpAt: 200 }, { how: "renew", at: 200 + SECURE_GRACE_MS }],
    ["never up: failed", { connection: "failed", ice: "failed" }, { how: "renew", at: 500 }],
    ["renewed once, ICE up, no secure association: the far end's move to the new path is waited for", { connection: "connecting", ice: "connected", iceUpAt: 200, renewals: 1 }, { how: "renew", at: 200 + RENEWED_GRACE_MS }],
    ["renewed twice: twice that", { connection: "connecting", ice: "connected", iceUpAt: 200, renewals: 2 }, { how: "renew", at: 200 + 2 * RENEWED_GRACE_MS }],
    ["never up, renewals spent, failed: restarts", { connection: "failed", ice: "failed", renewals: MAX_RENEWALS, restarts: 1 }, { how: "restart", at: RESTART_BACKOFF_MS[1] }],
    ["never up, renewals spent, ICE up: left to the handshake's own retries", { connection: "connecting", ice: "connected", iceUpAt: 0, renewals: MAX_RENEWALS }, null],
    ["carried media, disconnected: restart after the grace", { connection: "disconnected", ice: "disconnected", secureOnce: true, disconnectedAt: 100 }, { how: "restart", at: 100 + DISCONNECTED_GRACE_MS }],
    ["carried media, failed: restart at once", { connection: "failed", ice: "disconnected", secureOnce: true }, { how: "restart", at: 0 }],
    ["restarted, failed again: after the back-off", { connection: "failed", ice: "failed", secureOnce: true, restarts: 1, since: 10000, now: 10000 }, { how: "restart", at: 10000 + RESTART_BACKOFF_MS[1] }],
    ["restarted often: the last back-off repeats", { connection: "failed", ice: "failed", secureOnce: true, restarts: 9, since: 0 }, { how: "restart", at: RESTART_BACKOFF_MS.at(-1) }],
    ["restarted, still checking: left to its checks", { connection: "connecting", ice: "disconnected", secureOnce: true, restarts: 1, disconnectedAt: 0 }, { how: "restart", at: RESTART_STALL_MS }],
    ["carried media, down just short of the renewal point: restarted", { connection: "failed", ice: "failed", secureOnce: true, restarts: 2, since: 20000, downSince: 0, now: RENEW_AFTER_DOWN_MS - 1 }, { how: "restart", at: 20000 + RESTART_BACKOFF_MS[2] }],
    ["carried media, down past the renewal point: a fresh connection instead", { connection: "failed", ice: "failed", secureOnce: true, restarts: 2, since: 20000, downSince: 0, now: RENEW_AFTER_DOWN_MS }, { how: "renew", at: 20000 + RESTART_BACKOFF_MS[2] }],
    ["a fresh connection after an outage, failed, renewals past the bound: renewed again", { connection: "failed", ice: "failed", carried: true, renewals: MAX_RENEWALS, downSince: 0 }, { how: "renew", at: 500 }],
    ["a fresh connection after an outage, checking: renewed when it has not come up in time", { connection: "connecting", ice: "checking", carried: true, renewals: MAX_RENEWALS + 2, since: 100, downSince: 0 }, { how: "renew", at: 100 + COME_UP_MS }],
  ];
  for (const [name, s, want] of cases) test(name, () => assert.deepEqual(mediaNeed({ ...base, ...s }), want));
});

/** A connection as the watch sees it: its two states, changed with `set`, which raises the change events. */
function connection(connectionState = "new", iceConnectionState = "new") {
  const pc = Object.assign(new EventTarget(), { connectionState, iceConnectionState });
  pc.set = (conn, ice = conn) => {
    pc.connectionState = conn;
    pc.iceConnectionState = ice;
    pc.dispatchEvent(new Event("iceconnectionstatechange"));
    pc.dispatchEvent(new Event("connectionstatechange"));
  };
  return pc;
}

/**
 * A call for the watch: `recover` records each recovery and settles as `answer(how)` says ("accept", "refuse");
 * a renewal accepted replaces the call's connection with a fresh one.
 */
const timersOn = new WeakSet();
function fakeCall(t, { answer = () => "accept" } = {}) {
  if (!timersOn.has(t)) { t.mock.timers.enable({ apis: ["setTimeout", "Date"] }); timersOn.add(t); }
  const call = { pc: connection(), log: [], ended: 0 };
  call.watch = new MediaWatch({
    connection: () => call.pc,
    recover: async (how) => {
      call.log.push(how);
      const said = answer(how);
      if (said === "refuse") throw Object.assign(new Error("refused"), { statusCode: 488 });
      if (said === "never") return new Promise(() => {});
      if (how === "renew") call.pc = connection();
      return true;
    },
    end: () => { call.ended++; },
  });
  return call;
}

/** A call whose connection carried media and has just failed, under the watch. */
function lostCall(t, opts) {
  const call = fakeCall(t, opts);
  call.pc.set("connected");
  call.watch.follow();
  call.pc.set("failed");
  return call;
}

const flush = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };
async function advance(t, ms) {
  for (let left = ms; left > 0; left -= 100) {
    t.mock.timers.tick(Math.min(100, left));
    await flush();
  }
}

describe("the media watch", () => {
  test("a renewed connection is watched too: renewed again while none comes up, at most the bound; then only a failed path is restarted", async (t) => {
    const call = fakeCall(t);
    call.watch.follow();
    call.pc.set("connecting", "connected"); // ICE up, no secure association
    await advance(t, SECURE_GRACE_MS);
    assert.deepEqual(call.log, ["renew"]);
    for (let i = 1; i < MAX_RENEWALS; i++) {
      call.pc.set("connecting", "connected");
      await advance(t, RENEWED_GRACE_MS * 2 ** (i - 1) - 100);
      assert.equal(call.log.length, i, "a renewed connection is given its time");
      await advance(t, 200);
    }
    assert.deepEqual(call.log, Array(MAX_RENEWALS).fill("renew"), "each fresh connection that does not come up is renewed");
    call.pc.set("connecting", "connected");
    await advance(t, 60000);
    assert.equal(call.log.length, MAX_RENEWALS, "past the bound, a handshake still coming up is left alone");
    call.pc.set("failed");
    await advance(t, 100);
    assert.deepEqual(call.log.at(-1), "restart", "past the bound, restarts");
    call.watch.stop();
  });

  test("a connection that carried media is restarted after the grace, again after each failure with a back-off, and left once up", async (t) => {
    const call = fakeCall(t);
    call.pc.set("connected");
    call.watch.follow();
    call.pc.set("disconnected");
    await advance(t, DISCONNECTED_GRACE_MS - 200);
    assert.deepEqual(call.log, [], "a short loss may heal by itself");
    await advance(t, 300);
    assert.deepEqual(call.log, ["restart"]);
    call.pc.set("failed", "disconnected");
    await advance(t, RESTART_BACKOFF_MS[1] - 200);
    assert.deepEqual(call.log, ["restart"], "not before the back-off");
    await advance(t, 300);
    assert.deepEqual(call.log, ["restart", "restart"]);
    call.pc.set("connected");
    await advance(t, 60000);
    assert.deepEqual(call.log, ["restart", "restart"], "a connection that came up again is left alone");
    // A later loss starts afresh: the first restart after the grace, not after a back-off.
    call.pc.set("failed");
    await advance(t, 100);
    assert.deepEqual(call.log, ["restart", "restart", "restart"]);
    call.watch.stop();
  });

  test("refusals wait longer each time and stop the recoveries after the bound, the limit then ends the call; the end of the call ends the watch", async (t) => {
    const call = lostCall(t, { answer: () => "refuse" });
    await advance(t, 100);
    assert.equal(call.log.length, 1);
    await advance(t, REFUSED_WAIT_MS - 200);
    assert.equal(call.log.length, 1, "a refusal is not tried again at once");
    await advance(t, 300 + 2 * REFUSED_WAIT_MS);
    assert.equal(call.log.length, 3, "tried again after 2 s, then 4 s");
    // 6.2 s since the failure so far.
    await advance(t, MEDIA_DOWN_LIMIT_MS - 6200 - 500);
    assert.equal(call.log.length, MAX_REFUSALS, "then no more are asked");
    assert.equal(call.ended, 0, "the connection may still heal by itself");
    await advance(t, 1000);
    assert.equal(call.ended, 1, "until the limit ends the call");

    const ended = fakeCall(t);
    ended.pc.set("connected");
    ended.watch.follow();
    ended.watch.stop();
    ended.pc.set("failed");
    await advance(t, 60000);
    assert.deepEqual(ended.log, [], "nothing after the call");
  });
});

describe("the media watch's limit", () => {
  test("a long outage: ICE restarts, then fresh connections, until the limit ends the call once", async (t) => {
    const call = fakeCall(t);
    call.pc.set("connected");
    call.watch.follow();
    call.pc.set("disconnected");
    // Each restart fails after the browser's checks (about 15 s); each fresh connection keeps checking.
    let down = 0;
    while (down < MEDIA_DOWN_LIMIT_MS - 1000) {
      await advance(t, 1000);
      down += 1000;
      if (call.log.at(-1) === "restart" && down % 15000 === 0) call.pc.set("failed");
    }
    const firstRenewal = call.log.indexOf("renew");
    assert.ok(firstRenewal > 0, `restarts first: ${call.log}`);
    assert.ok(call.log.slice(firstRenewal).every((how) => how === "renew"), `then only fresh connections: ${call.log}`);
    assert.ok(call.log.length - firstRenewal > MAX_RENEWALS, "not bounded like a call that never had media");
    assert.equal(call.ended, 0, "not before the limit");
    await advance(t, 1100);
    assert.equal(call.ended, 1, "ended at the limit");
    const made = call.log.length;
    call.pc.set("failed");
    await advance(t, 60000);
    assert.deepEqual([call.ended, call.log.length], [1, made], "nothing after the end");
  });

  test("media that comes back starts the clock again; a connected call (on hold, silent) is never ended", async (t) => {
    const call = fakeCall(t);
    call.pc.set("connected");
    call.watch.follow();
    for (let i = 0; i < 2; i++) {
      call.pc.set("failed");
      await advance(t, MEDIA_DOWN_LIMIT_MS - 5000);
      call.pc.set("connected");
      await advance(t, 1000);
    }
    await advance(t, 10 * MEDIA_DOWN_LIMIT_MS);
    assert.equal(call.ended, 0);
    call.watch.stop();
  });

  test("a recovery that is never settled does not hold off the limit", async (t) => {
    const call = lostCall(t, { answer: () => "never" });
    await advance(t, MEDIA_DOWN_LIMIT_MS - 200);
    assert.deepEqual([call.log, call.ended], [["restart"], 0]);
    await advance(t, 300);
    assert.equal(call.ended, 1);
  });

  test("a call whose media never comes up is ended at the limit too", async (t) => {
    const call = fakeCall(t);
    call.watch.follow();
    call.pc.set("connecting", "checking");
    await advance(t, MEDIA_DOWN_LIMIT_MS + 100);
    assert.equal(call.ended, 1);
    assert.ok(call.log.length <= MAX_RENEWALS + 1, `renewals stay bounded: ${call.log}`);
  });
});

describe("a renewal's late candidates", () => {
  const offer = (extra = "") => ["v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", extra, "a=group:BUNDLE 0",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:0", "a=ice-ufrag:far",
    "a=candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host", "a=candidate:2 1 udp 1686052607 198.51.100.7 6000 typ srflx raddr 192.0.2.1 rport 5000",
    "a=end-of-candidates", "a=sendrecv", ""].filter((l) => l !== "").join("\r\n") + "\r\n";
  const connection = (state = "stable") => {
    const added = [];
    return { added, signalingState: state, addIceCandidate: (c) => { added.push(c); return Promise.resolve(); } };
  };

  test("a full agent's offer loses its candidates until the answer has had time to reach it; they are then added", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const late = lateCandidates();
    const { sdp } = await late.modifier({ type: "offer", sdp: offer() });
    assert.doesNotMatch(sdp, /a=candidate|end-of-candidates/);
    assert.match(sdp, /^a=ice-ufrag:far\r$/m, "the rest stays");
    assert.equal(sdp, offer().replace(/a=(candidate|end-of-candidates).*\r\n/g, ""));
    // Our own answer passes as it is.
    const answer = { type: "answer", sdp: offer() };
    assert.equal(await late.modifier(answer), answer);
    const pc = connection();
    late.addTo(pc);
    t.mock.timers.tick(LATE_CANDIDATES_MS - 1);
    assert.deepEqual(pc.added, []);
    t.mock.timers.tick(1);
    assert.deepEqual(pc.added.map((c) => [c.candidate.split(" ")[4], c.sdpMid, c.sdpMLineIndex]), [["192.0.2.1", "0", 0], ["198.51.100.7", "0", 0]]);
  });

  test("an ICE-lite offer keeps its candidates; a connection closed meanwhile gets none", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const lite = lateCandidates();
    const description = { type: "offer", sdp: offer("a=ice-lite") };
    assert.equal(await lite.modifier(description), description);
    const unused = connection();
    lite.addTo(unused);
    const closed = lateCandidates();
    await closed.modifier({ type: "offer", sdp: offer() });
    const pc = connection("closed");
    closed.addTo(pc);
    t.mock.timers.tick(LATE_CANDIDATES_MS);
    assert.deepEqual([unused.added, pc.added], [[], []]);
  });
});
