// Unit tests of the softphone engine over a fake SIP library and mock timers.
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { Phone, ICE_GATHERING_TIMEOUT_MS, ICE_SERVERS, unescapeDisplayName, glareDelayMs } from "../../web/phone.js";
import { LATE_CANDIDATES_MS, sdpDirection, farEndHoldsAfter, offerDirection } from "../../web/call-media.js";
import { fakeSip, deferred, fakePeerConnection } from "../support/fake-sip.mjs";

// The page's audio element and media stream, as far as the phone uses them.
globalThis.MediaStream ??= class {
  constructor() { this.tracks = []; }
  addTrack(t) { this.tracks.push(t); }
  getTracks() { return [...this.tracks]; }
};
globalThis.document ??= {
  createElement: () => ({ autoplay: false, srcObject: null, plays: 0, play() { this.plays++; return Promise.resolve(); } }),
};

const CFG = { pbxType: "ASTERISK_ARI", wsUrl: "wss://pbx.test:8089/ws", username: "1001", password: "s3cret", sipDomain: "", extension: "1001" };
const MIC_TEXT = "Brevlo needs your microphone for calls. Allow it in your system settings and try again.";

const flush = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };
const mic = () => Promise.resolve({ getTracks: () => [{ stop() {} }] });

const timersOn = new WeakSet();
function make(t, { lib = fakeSip(), getUserMedia = mic } = {}) {
  if (!timersOn.has(t)) { t.mock.timers.enable({ apis: ["setTimeout"] }); timersOn.add(t); }
  const phone = new Phone({ lib, getUserMedia, iceServers: [] });
  const events = [];
  for (const type of ["state", "incoming", "outgoing", "established", "ended"]) {
    phone.addEventListener(type, (e) => events.push(type === "state" ? `state:${e.detail}` : type));
  }
  return { phone, lib, events };
}

async function registered(t, opts) {
  const ctx = make(t, opts);
  await ctx.phone.start(CFG);
  await flush();
  assert.equal(ctx.phone.state, "registered");
  ctx.events.length = 0;
  return ctx;
}

/** Advances mock time in 250 ms steps until a new agent is made; the time it took (Infinity past `limit`). */
async function nextAttempt(t, lib, limit = 60000) {
  const before = lib.agents.length;
  for (let ms = 250; ms <= limit; ms += 250) {
    t.mock.timers.tick(250);
    await flush();
    if (lib.agents.length > before) return ms;
  }
  return Infinity;
}

async function answeredCall(t) {
  const ctx = await registered(t);
  const inv = ctx.lib.last.ring();
  await ctx.phone.answer();
  inv.to("Established");
  ctx.events.length = 0;
  return { ...ctx, inv };
}

/**
 * An incoming call answered with its connection's transport in the given ICE and connection states (the
 * connection raises their change events); a renewal of its media gets `fresh`, a media handler of its own.
 */
async function answeredWithTransport(t, ice, conn) {
  const ctx = await registered(t);
  const inv = ctx.lib.last.ring();
  await ctx.phone.answer();
  const first = inv.sessionDescriptionHandler;
  first.peerConnection = Object.assign(new EventTarget(), first.peerConnection, { iceConnectionState: ice, connectionState: conn });
  first.close = () => { first.closed = true; };
  const fresh = { peerConnection: fakePeerConnection(), close() { this.closed = true; } };
  fresh.localMediaStream = { getAudioTracks: () => [fresh.peerConnection.mic] };
  inv.userAgent = { configuration: {} };
  inv.sessionDescriptionHandlerFactory = () => fresh;
  // The library's own field behind its `sessionDescriptionHandler`.
  Object.defineProperty(inv, "_sessionDescriptionHandler", {
    get() { return this.sessionDescriptionHandler; },
    set(h) { this.sessionDescriptionHandler = h; },
  });
  inv.to("Established");
  return { ...ctx, inv, first, fresh };
}

async function outgoingCall(t) {
  const ctx = await registered(t);
  await ctx.phone.call("1002");
  const inv = ctx.phone.session;
  inv.to("Established");
  ctx.events.length = 0;
  return { ...ctx, inv };
}

describe("start", () => {
  const OLD = "Your workspace still uses the old phone system. Use the web app for calls for now.";
  const UNSET = "Your extension is not set up yet. Ask your admin.";
  const cases = [
    ["no pbxType", { pbxType: undefined }, null],
    ["empty pbxType", { pbxType: "" }, null],
    ["ASTERISK_ARI", {}, null],
    ["the demo workspace's type", { pbxType: "DEMO" }, OLD],
    ["no wsUrl", { wsUrl: "" }, UNSET],
    ["no username", { username: undefined }, UNSET],
    ["no password", { password: "" }, UNSET],
  ];
  for (const [name, change, error] of cases) {
    test(name, async (t) => {
      const { phone, lib } = make(t);
      const run = phone.start({ ...CFG, ...change });
      if (error) {
        await assert.rejects(run, { message: error });
        assert.equal(phone.cfg, undefined, "a refused configuration is not kept");
        assert.equal(lib.agents.length, 0);
      } else {
        await run;
        assert.equal(lib.agents.length, 1);
      }
    });
  }

  test("an address that is no SIP URI fails before any agent is made, keeping cfg", async (t) => {
    const { phone, lib } = make(t);
    await assert.rejects(phone.start({ ...CFG, username: "10 01" }), { message: "Your extension settings are not valid. Ask your admin." });
    assert.equal(lib.agents.length, 0);
    assert.ok(phone.cfg);
  });

  test("a socket that cannot open rejects with the library's error and reads connecting", async (t) => {
    const lib = fakeSip();
    lib.startError = new Error("WebSocket closed wss://pbx.test:8089/ws (code: 1006)");
    const { phone } = make(t, { lib });
    await assert.rejects(phone.start(CFG), { message: /code: 1006/ });
    assert.equal(phone.state, "connecting");
    assert.equal(phone.retry, null, "the controller schedules the retry, not start");
  });

  test("agent options: identity, keep-alive, ICE, no library reconnects, quiet logging", async (t) => {
    const { phone, lib } = make(t);
    await phone.start({ ...CFG, extension: "" });
    const o = lib.last.options;
    assert.equal(String(o.uri), "sip:1001@pbx.test");
    assert.equal(o.transportOptions.server, CFG.wsUrl);
    assert.equal(o.transportOptions.keepAliveInterval, 25);
    assert.equal(o.transportOptions.traceSip, false);
    assert.equal(o.displayName, "1001");
    assert.equal(o.userAgentString, "Brevlo-App/0.1");
    assert.equal(o.logLevel, "warn");
    assert.equal(o.reconnectionAttempts, undefined);
    assert.deepEqual(o.sessionDescriptionHandlerFactoryOptions, {
      peerConnectionConfiguration: { iceServers: [] }, iceGatheringTimeout: ICE_GATHERING_TIMEOUT_MS,
    });
    assert.equal(lib.last.registerer.options.expires, 300);
    assert.equal(ICE_GATHERING_TIMEOUT_MS, 500);
    assert.equal(ICE_SERVERS.length, 1);
    assert.match(ICE_SERVERS[0].urls, /^stun:/);
  });

  describe("SIP domain", () => {
    const cases = [
      [{ sipDomain: "tenant.example" }, "tenant.example"],
      [{ wsUrl: "wss://pbx.tenant.example:8089/sip/ws" }, "pbx.tenant.example"],
      [{ wsUrl: "ws://10.1.2.3:5066" }, "10.1.2.3"],
      [{ wsUrl: "not a url" }, "sip.brevlo.example"],
    ];
    for (const [change, domain] of cases) {
      test(`${JSON.stringify(change)} -> ${domain}`, (t) => {
        const { phone } = make(t);
        phone.cfg = { ...CFG, ...change };
        assert.equal(phone.domain(), domain);
      });
    }
  });
});

describe("reconnect back-off", () => {
  test("losses wait 2, 4, 8, 16, 30, 30 s; a registration resets to 2 s", async (t) => {
    const { phone, lib, events } = await registered(t);
    lib.startError = new Error("down");
    lib.last.lose();
    assert.deepEqual(events, ["state:connecting"]);
    const waits = [];
    for (let i = 0; i < 6; i++) waits.push(await nextAttempt(t, lib));
    assert.deepEqual(waits, [2000, 4000, 8000, 16000, 30000, 30000]);
    lib.startError = null;
    assert.equal(await nextAttempt(t, lib), 30000);
    assert.equal(phone.state, "registered");
    assert.equal(phone.retry, null, "a successful connect ends the series");
    lib.startError = new Error("down");
    lib.last.lose();
    assert.equal(await nextAttempt(t, lib), 2000);
  });

  test("nudge while connecting retries after 0.5, 1, 2 s", async (t) => {
    const lib = fakeSip();
    lib.startError = new Error("down");
    const { phone } = make(t, { lib });
    await phone.start(CFG).catch(() => {});
    phone.nudge();
    const waits = [];
    for (let i = 0; i < 3; i++) waits.push(await nextAttempt(t, lib));
    assert.deepEqual(waits, [500, 1000, 2000]);
  });

  describe("nudge schedules nothing", () => {
    const cases = {
      "while registered": async (phone) => {},
      "after stop": async (phone) => { await phone.stop(); },
      "while suspended": async (phone) => { assert.equal(await phone.suspend(), true); },
    };
    for (const [name, prepare] of Object.entries(cases)) {
      test(name, async (t) => {
        const { phone, lib } = await registered(t);
        await prepare(phone);
        const before = lib.agents.length;
        phone.nudge();
        assert.equal(phone.retry, null);
        assert.equal(await nextAttempt(t, lib, 5000), Infinity);
        assert.equal(lib.agents.length, before);
      });
    }
    test("without cfg", (t) => {
      const { phone } = make(t);
      phone.nudge();
      phone.resume();
      assert.equal(phone.retry, null);
    });
  });

  test("a refused REGISTER schedules nothing; a nudge then reconnects once, its own tear-down starting nothing", async (t) => {
    const lib = fakeSip();
    lib.refuseRegister = true;
    const { phone, events } = make(t, { lib });
    await phone.start(CFG);
    await flush();
    assert.equal(phone.state, "connecting");
    assert.deepEqual(events, ["state:connecting"]);
    assert.equal(await nextAttempt(t, lib, 40000), Infinity);
    lib.refuseRegister = false;
    const first = lib.last;
    phone.nudge();
    assert.equal(await nextAttempt(t, lib), 500);
    assert.equal(first.stops, 1, "the old agent (socket still open) is stopped");
    assert.equal(phone.state, "registered");
    assert.equal(await nextAttempt(t, lib, 40000), Infinity, "the old agent's close started no further reconnect");
  });

  test("at most one reconnect is pending", async (t) => {
    const lib = fakeSip();
    lib.startError = new Error("down");
    const { phone } = make(t, { lib });
    await phone.start(CFG).catch(() => {});
    phone.scheduleReconnect();
    phone.nudge();
    phone.nudge();
    phone.scheduleReconnect();
    assert.equal(await nextAttempt(t, lib), 500);
    t.mock.timers.tick(200);
    await flush();
    assert.equal(lib.agents.length, 2, "one attempt, not four");
  });
});

describe("registered means connected", () => {
  test("a lost socket under a Registered registration reads connecting; nudge reconnects; call refuses", async (t) => {
    const { phone, lib } = await registered(t);
    lib.last.connected = false; // the library keeps the registration "Registered" after a close
    assert.equal(lib.last.registerer.state, "Registered");
    assert.equal(phone.state, "connecting");
    await assert.rejects(phone.call("1002"), { message: "Not connected to the phone system yet." });
    assert.equal(lib.last.sessions.length, 0);
    phone.nudge();
    assert.equal(await nextAttempt(t, lib), 500);
    assert.equal(phone.state, "registered");
  });
});

describe("overlapping connects", () => {
  test("a start overtaken by a nudge's reconnect installs nothing when its socket opens late", async (t) => {
    const lib = fakeSip({ auto: false });
    const { phone, events } = make(t, { lib });
    const starting = phone.start(CFG);
    const first = lib.last;
    phone.nudge();
    t.mock.timers.tick(500);
    await flush();
    const second = lib.last;
    assert.notEqual(first, second);
    second.open();
    await flush();
    second.registerer.to("Registered");
    first.open(); // the overtaken attempt's socket opens only now
    await starting;
    await flush();
    assert.equal(first.registerer, null, "no REGISTER from the stale agent");
    assert.equal(phone.ua, second);
    assert.ok(first.stops >= 1);
    assert.deepEqual(events, ["state:registered"]);
    assert.equal(phone.retry, null);
  });

  test("a nudge while connecting is dropped once that connect registers: no silent tear-down of the registration", async (t) => {
    const lib = fakeSip({ auto: false });
    const { phone, events } = make(t, { lib });
    const starting = phone.start(CFG);
    phone.nudge(); // e.g. the page came online again while the first REGISTER was under way
    const first = lib.last;
    first.open();
    await starting;
    first.registerer.to("Registered");
    const inv = first.ring();
    assert.equal(await nextAttempt(t, lib, 5000), Infinity, "no second agent");
    assert.equal(phone.ua, first);
    assert.equal(phone.state, "registered");
    assert.equal(phone.session, inv, "the call is not cut");
    assert.deepEqual(events, ["state:registered", "incoming"]);
  });

  test("a stale attempt's failure neither doubles the delay nor schedules", async (t) => {
    const lib = fakeSip({ auto: false });
    const { phone } = make(t, { lib });
    const starting = phone.start(CFG);
    const first = lib.last;
    phone.nudge();
    t.mock.timers.tick(500);
    await flush();
    first.fail(new Error("timed out"));
    await starting; // overtaken: resolves
    assert.equal(phone.retryDelay, 500);
    assert.equal(phone.retry, null);
  });

  test("a stale agent's registerer, disconnect and INVITE raise nothing; the INVITE gets 486", async (t) => {
    const { phone, lib, events } = await registered(t);
    const old = lib.last;
    lib.last.lose();
    t.mock.timers.tick(2000);
    await flush();
    assert.notEqual(lib.last, old);
    events.length = 0;
    old.registerer.to("Unregistered");
    old.delegate.onDisconnect(new Error("late"));
    const inv = old.ring();
    assert.deepEqual(events, []);
    assert.deepEqual(inv.sent, ["486"]);
    assert.equal(phone.session, null);
    assert.equal(phone.retry, null);
  });

  test("a nudge during a reconnect's slow tear-down leaves one new agent, not two", async (t) => {
    const { phone, lib } = await registered(t);
    lib.hangStop = true; // the lost agent's stop hangs until the grace time
    lib.last.lose();
    t.mock.timers.tick(2000);
    await flush();
    phone.nudge();
    t.mock.timers.tick(500);
    await flush();
    assert.equal(lib.agents.length, 2);
    t.mock.timers.tick(5000);
    await flush();
    assert.equal(lib.agents.length, 2, "the overtaken reconnect made no agent of its own");
    assert.equal(phone.ua, lib.last);
    assert.equal(phone.state, "registered");
  });

  test("stop mid-connect: no agent afterwards, off last, start resolves", async (t) => {
    const lib = fakeSip({ auto: false });
    const { phone, events } = make(t, { lib });
    const starting = phone.start(CFG);
    await phone.stop();
    lib.last.open();
    await starting;
    await flush();
    phone.scheduleReconnect();
    assert.equal(phone.ua, null);
    assert.equal(phone.retry, null, "scheduleReconnect while stopping is a no-op");
    assert.equal(lib.agents.length, 1);
    assert.equal(lib.last.registerer, null);
    assert.equal(events.at(-1), "state:off");
  });

  test("stop during a reconnect under way: no agent is made afterwards", async (t) => {
    const { phone, lib, events } = await registered(t);
    lib.hangStop = true;
    lib.last.lose();
    t.mock.timers.tick(2000); // the reconnect's tear-down now waits on the frozen agent
    await flush();
    const stopping = phone.stop();
    t.mock.timers.tick(2000);
    await stopping;
    t.mock.timers.tick(60000);
    await flush();
    assert.equal(lib.agents.length, 1);
    assert.equal(phone.ua, null);
    assert.equal(events.at(-1), "state:off");
  });
});

describe("stop", () => {
  test("with no call: off after the tear-down, never failing even when unregister throws", async (t) => {
    const { phone, lib, events } = await registered(t);
    lib.last.unregisterThrows = true;
    await phone.stop();
    assert.deepEqual(events, ["state:off"]);
    assert.equal(phone.ua, null);
    assert.equal(phone.registerer, null);
  });

  test("frozen PBX: bounded by the grace time, disposes the socket, detaches a ringing call with ended then off", async (t) => {
    const { phone, lib, events } = await registered(t);
    await phone.call("1002");
    const inviter = lib.last.sessions[0];
    lib.hangStop = true;
    events.length = 0;
    let done = false;
    const stopping = phone.stop().then(() => { done = true; });
    await flush();
    assert.deepEqual(inviter.sent, ["INVITE", "CANCEL"]);
    assert.equal(done, false);
    t.mock.timers.tick(2000);
    await stopping;
    assert.equal(lib.last.transport.disposed, 1);
    assert.deepEqual(events, ["ended", "state:off"]);
    assert.equal(phone.session, null);
    inviter.to("Terminated");
    assert.deepEqual(events, ["ended", "state:off"], "nothing after off");
  });
});

describe("calls", () => {
  test("call guards", async (t) => {
    const { phone, lib } = await registered(t);
    await assert.rejects(phone.call("12#3"), { message: "That number is not valid." });
    await phone.call("*43");
    await assert.rejects(phone.call("1003"), { message: "You are already on a call." });
    lib.last.sessions[0].to("Terminated");
    await phone.call("+4930123");
    assert.equal(String(lib.last.sessions[1].target), "sip:+4930123@pbx.test");
    assert.deepEqual(lib.last.sessions[1].options.sessionDescriptionHandlerOptions.constraints, { audio: true, video: false });
  });

  test("outgoing is raised before the INVITE goes out", async (t) => {
    const { phone, lib, events } = await registered(t);
    let sentAtEvent = null;
    phone.addEventListener("outgoing", (e) => { sentAtEvent = [...lib.last.sessions[0].sent]; assert.deepEqual(e.detail, { number: "1002" }); });
    await phone.call("1002");
    assert.deepEqual(sentAtEvent, []);
    assert.deepEqual(events, ["outgoing"]);
  });

  test("a refused microphone fails with its text and sends nothing", async (t) => {
    const { phone, lib } = await registered(t, { getUserMedia: () => Promise.reject(new DOMException("denied", "NotAllowedError")) });
    await assert.rejects(phone.call("1002"), { message: MIC_TEXT });
    assert.equal(lib.last.sessions.length, 0);
    const inv = lib.last.ring();
    await assert.rejects(phone.answer(), { message: MIC_TEXT });
    assert.equal(inv.accepts, 0);
  });

  test("an INVITE during the microphone check becomes the call; call then fails without an INVITE", async (t) => {
    const gate = deferred();
    const { phone, lib, events } = await registered(t, { getUserMedia: () => gate.promise });
    const calling = phone.call("1002");
    const inv = lib.last.ring("1003", "Bo");
    gate.resolve({ getTracks: () => [] });
    await assert.rejects(calling, { message: "You are already on a call." });
    assert.equal(phone.session, inv);
    assert.deepEqual(events, ["incoming"]);
    assert.equal(lib.last.sessions.filter((s) => s.sent.includes("INVITE")).length, 0);
  });

  test("incoming: number and name; a second INVITE is refused with 486 and raises nothing", async (t) => {
    const { phone, lib } = await registered(t);
    const seen = [];
    phone.addEventListener("incoming", (e) => seen.push(e.detail));
    lib.last.ring("1002", "Ann Example");
    const second = lib.last.ring("1003", "Bo");
    assert.deepEqual(second.sent, ["486"]);
    phone.session.to("Terminated");
    const anonymous = new lib.Invitation(lib.last, undefined, undefined);
    lib.last.delegate.onInvite(anonymous);
    assert.deepEqual(seen, [{ number: "1002", name: "Ann Example" }, { number: "", name: "" }]);
  });

  test("incoming: the caller's display name loses the escapes of its quoted string", async (t) => {
    const { phone, lib } = await registered(t);
    const seen = [];
    phone.addEventListener("incoming", (e) => seen.push(e.detail.name));
    // As the library hands them over: quotes gone, escapes kept.
    const names = ['Anna \\"Q\\" Smith', "C:\\\\dir", "a\\b", "Anna Smith", "trailing\\"];
    for (const name of names) {
      lib.last.ring("1005", name);
      phone.session.to("Terminated");
    }
    assert.deepEqual(seen, ['Anna "Q" Smith', "C:\\dir", "ab", "Anna Smith", "trailing\\"]);
    assert.equal(unescapeDisplayName(undefined), "");
  });

  describe("early media", () => {
    const SDP = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\n";
    const progress = (statusCode, body, type = "application/sdp", toTag = "branch-1") => ({
      message: { statusCode, body, toTag, getHeader: (h) => (h.toLowerCase() === "content-type" && body ? type : undefined) },
    });
    async function ringingOut(t) {
      const ctx = await registered(t);
      await ctx.phone.call("1002");
      const inviter = ctx.lib.last.sessions[0];
      const pc = inviter.sessionDescriptionHandler.peerConnection;
      pc.signalingState = "have-local-offer";
      ctx.events.length = 0;
      return { ...ctx, inviter, pc };
    }

    test("a 183 with a session description plays before the answer; the call is not established by it", async (t) => {
      const { phone, inviter, pc, events } = await ringingOut(t);
      inviter.inviteOptions.requestDelegate.onProgress(progress(180));
      inviter.inviteOptions.requestDelegate.onProgress(progress(183, "not a description", "text/plain"));
      await flush();
      assert.deepEqual(pc.remoteSet, []);
      assert.equal(phone.remoteAudio.srcObject, null);
      inviter.inviteOptions.requestDelegate.onProgress(progress(183, SDP));
      await flush();
      assert.deepEqual(pc.remoteSet, [{ type: "pranswer", sdp: SDP }]);
      const early = phone.remoteAudio.srcObject;
      assert.equal(early.tracks[0].id, "remote");
      assert.deepEqual(events, []);
      inviter.inviteOptions.requestDelegate.onProgress(progress(183, SDP));
      await flush();
      assert.equal(pc.remoteSet.length, 2, "a later provisional answer replaces the first");
      inviter.to("Established");
      assert.deepEqual(events, ["established"]);
      assert.equal(phone.remoteAudio.srcObject, early, "the answer does not restart what already plays");
    });

    test("the 2xx's description after early media is set as the final answer", async (t) => {
      const { inviter, pc } = await ringingOut(t);
      const handler = inviter.sessionDescriptionHandler;
      inviter.inviteOptions.requestDelegate.onProgress(progress(183, SDP));
      await flush();
      const final = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=sendrecv\r\n";
      await handler.setRemoteSessionDescription({ type: "answer", sdp: final });
      assert.deepEqual(pc.remoteSet, [{ type: "pranswer", sdp: SDP }, { type: "answer", sdp: final }]);
      // Later descriptions (the far end's re-INVITEs) take the library's own way.
      pc.signalingState = "stable";
      await handler.setRemoteSessionDescription({ type: "offer", sdp: final });
      assert.deepEqual(pc.remoteSet[2], { type: "offer", sdp: final });
    });

    test("a forked call plays the first branch that sent a description; the others' 183s are left alone", async (t) => {
      const { inviter, pc } = await ringingOut(t);
      const other = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=sendrecv\r\n";
      const onProgress = inviter.inviteOptions.requestDelegate.onProgress;
      onProgress(progress(183, other, "application/sdp", "branch-2"));
      await flush();
      onProgress(progress(183, SDP, "application/sdp", "branch-1"));
      onProgress(progress(183, other, "application/sdp", "branch-2"));
      await flush();
      assert.deepEqual(pc.remoteSet.map((d) => d.sdp), [other, other], "the first branch's, sent again");
    });

    test("early media of a call that is over, or that the far end answered meanwhile, is not applied", async (t) => {
      const { phone, inviter, pc } = await ringingOut(t);
      inviter.to("Terminated");
      inviter.inviteOptions.requestDelegate.onProgress(progress(183, SDP));
      await flush();
      assert.deepEqual(pc.remoteSet, []);
      assert.equal(phone.remoteAudio.srcObject, null);
    });
  });

  test("answer acts once on an incoming Initial call only", async (t) => {
    const { phone, lib } = await registered(t);
    const inv = lib.last.ring();
    await Promise.all([phone.answer(), phone.answer()]);
    await phone.answer();
    assert.equal(inv.accepts, 1, "a double Answer keeps the call");
    assert.deepEqual(inv.acceptOptions.sessionDescriptionHandlerOptions.constraints, { audio: true, video: false });
    inv.to("Terminated");
    await phone.call("1002");
    await phone.answer(); // outgoing: nothing
    assert.equal(lib.last.sessions[1].state, "Establishing");
  });

  test("a call that ends while the microphone check runs is not accepted", async (t) => {
    const gate = deferred();
    const { phone, lib } = await registered(t, { getUserMedia: () => gate.promise });
    const inv = lib.last.ring();
    const answering = phone.answer();
    inv.to("Terminated");
    gate.resolve({ getTracks: () => [] });
    await answering;
    assert.equal(inv.accepts, 0);
  });

  describe("hangup by call state", () => {
    const cases = [
      ["incoming", "Initial", "486"],
      ["incoming", "Establishing", "486"],
      ["outgoing", "Initial", "CANCEL"],
      ["outgoing", "Establishing", "CANCEL"],
      ["incoming", "Established", "BYE"],
      ["outgoing", "Established", "BYE"],
      ["outgoing", "Terminating", null],
    ];
    for (const [kind, state, request] of cases) {
      test(`${kind} ${state} -> ${request ?? "nothing"}`, async (t) => {
        const { phone, lib } = await registered(t);
        let s;
        if (kind === "incoming") s = lib.last.ring();
        else { await phone.call("1002"); s = lib.last.sessions[0]; s.sent.length = 0; }
        s.state = state;
        phone.hangup();
        assert.deepEqual(s.sent, request ? [request] : []);
      });
    }
    test("after the call has ended: nothing", async (t) => {
      const { phone, lib } = await registered(t);
      const s = lib.last.ring();
      s.to("Terminated");
      phone.hangup();
      assert.deepEqual(s.sent, []);
    });
  });

  test("established wires the remote audio; ended clears it and the session", async (t) => {
    const { phone, inv, events } = await answeredCall(t);
    const audio = phone.remoteAudio;
    assert.equal(audio.autoplay, true);
    assert.equal(audio.srcObject.tracks[0].id, "remote");
    assert.equal(audio.plays, 1);
    inv.to("Terminated");
    assert.deepEqual(events, ["ended"]);
    assert.equal(audio.srcObject, null);
    assert.equal(phone.session, null);
  });
});

describe("in-call controls", () => {
  test("setMuted: without a call only the flag; in a call the sender's track, no SIP request", async (t) => {
    const { phone } = make(t);
    phone.setMuted(true);
    assert.equal(phone.muted, true);
    const ctx = await answeredCall(t);
    const sender = ctx.inv.sessionDescriptionHandler.peerConnection.sender;
    ctx.phone.setMuted(true);
    assert.equal(sender.track.enabled, false);
    ctx.phone.setMuted(false);
    assert.equal(sender.track.enabled, true);
    assert.deepEqual(ctx.inv.sent, []);
  });

  test("setHeld before the call is established does nothing", async (t) => {
    const { phone, lib } = await registered(t);
    const inv = lib.last.ring();
    await phone.setHeld(true);
    assert.equal(phone.held, false);
    assert.deepEqual(inv.sent, []);
  });

  test("setHeld sets held only on the 2xx; a refusal rejects and keeps it", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const holding = phone.setHeld(true);
    await flush();
    assert.equal(inv.reinvite.sessionDescriptionHandlerOptions.hold, true);
    assert.deepEqual(inv.reinvite.sessionDescriptionHandlerModifiers, [], "no description is rewritten, ours or the far end's");
    assert.equal(phone.held, false, "not before the answer");
    inv.reinvite.requestDelegate.onAccept({});
    await holding;
    assert.equal(phone.held, true);

    const refused = phone.setHeld(false);
    await flush();
    assert.equal(inv.reinvite.sessionDescriptionHandlerOptions.hold, false);
    inv.reinvite.requestDelegate.onReject({ message: { statusCode: 488 } });
    await assert.rejects(refused, /488/);
    assert.equal(phone.held, true);
    assert.equal(inv.sessionDescriptionHandlerOptionsReInvite.hold, true, "answers to the far end stay on hold");
  });

  test("a refused hold leaves the far end's re-INVITEs answered as not held", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const holding = phone.setHeld(true);
    await flush();
    inv.reinvite.requestDelegate.onReject({ message: { statusCode: 488 } });
    await assert.rejects(holding, /488/);
    assert.equal(phone.held, false);
    assert.equal(inv.sessionDescriptionHandlerOptionsReInvite.hold, false);
  });

  test("changes run one at a time: a repeated Hold sends nothing, a Resume asked meanwhile follows the hold", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const pc = inv.sessionDescriptionHandler.peerConnection;
    const holding = phone.setHeld(true);
    const again = phone.setHeld(true);
    await flush();
    const first = inv.reinvite;
    assert.deepEqual(inv.sent, ["re-INVITE"]);
    assert.equal(pc.sender.track, null, "the microphone is off the line");
    first.requestDelegate.onAccept({});
    await Promise.all([holding, again]);
    assert.equal(phone.held, true);
    assert.deepEqual(inv.sent, ["re-INVITE"], "the repeated press had nothing left to do");

    const resuming = phone.setHeld(false);
    const holdingAgain = phone.setHeld(true);
    await flush();
    assert.equal(inv.reinvite.sessionDescriptionHandlerOptions.hold, false);
    inv.reinvite.requestDelegate.onAccept({});
    await resuming;
    await flush();
    assert.equal(inv.reinvite.sessionDescriptionHandlerOptions.hold, true, "the second change starts after the first");
    inv.reinvite.requestDelegate.onAccept({});
    await holdingAgain;
    assert.deepEqual(inv.sent, ["re-INVITE", "re-INVITE", "re-INVITE"]);
    assert.equal(phone.held, true);
  });

  test("a change waits for the far end's re-INVITE to be answered and acknowledged", async (t) => {
    const { phone, inv } = await answeredCall(t);
    inv.pendingReinviteAck = true;
    const holding = phone.setHeld(true);
    await flush();
    assert.deepEqual(inv.sent, [], "no INVITE while the far end's is under way");
    t.mock.timers.tick(1000);
    await flush();
    assert.deepEqual(inv.sent, [], "still waiting");
    inv.pendingReinviteAck = false;
    t.mock.timers.tick(100);
    await flush();
    assert.deepEqual(inv.sent, ["re-INVITE"]);
    inv.reinvite.requestDelegate.onAccept({});
    await holding;
    assert.equal(phone.held, true);
  });

  test("setHeld resolves without a change when the call ends; rejects when the re-INVITE cannot be sent", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const holding = phone.setHeld(true);
    await flush();
    inv.to("Terminated");
    await holding;
    assert.equal(phone.held, false);
    const ctx = await answeredCall(t);
    ctx.inv.invite = () => Promise.reject(new Error("Reinvite in progress"));
    await assert.rejects(ctx.phone.setHeld(true), /Reinvite in progress/);
    assert.equal(ctx.phone.held, false);
    assert.equal(ctx.inv.sessionDescriptionHandler.peerConnection.sender.track.kind, "audio", "the microphone is back");
  });

  test("the microphone is off the line from Hold until the resume is accepted; mute still reaches it", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const pc = inv.sessionDescriptionHandler.peerConnection;
    const invite = inv.invite.bind(inv);
    let onTheLine;
    inv.invite = (options) => { onTheLine = pc.sender.track; return invite(options); };
    const holding = phone.setHeld(true);
    await flush();
    assert.equal(onTheLine, null, "off before the re-INVITE goes out");
    inv.reinvite.requestDelegate.onAccept({});
    await holding;
    phone.setMuted(true);
    assert.equal(pc.mic.enabled, false);
    const resuming = phone.setHeld(false);
    await flush();
    assert.equal(pc.sender.track, null, "not before the far end accepts");
    inv.reinvite.requestDelegate.onAccept({});
    await resuming;
    assert.equal(pc.sender.track, pc.mic);
    assert.equal(pc.mic.enabled, false, "still muted");

    const refused = phone.setHeld(true);
    await flush();
    inv.reinvite.requestDelegate.onReject({ message: { statusCode: 488 } });
    await assert.rejects(refused);
    assert.equal(pc.sender.track, pc.mic, "a refused hold gives the microphone back");
  });

  test("a refused or unsendable hold takes its offer back: stable, the microphone on the line, the next hold works", async (t) => {
    for (const how of ["488", "491 twice", "408", "not sent"]) {
      const { phone, inv } = await answeredCall(t);
      const pc = inv.sessionDescriptionHandler.peerConnection;
      const invite = inv.invite.bind(inv);
      inv.invite = (options) => {
        pc.signalingState = "have-local-offer"; // the offer is set before the INVITE goes out
        if (how === "not sent") return Promise.reject(new Error("There is an ongoing re-INVITE server transaction."));
        return invite(options);
      };
      const holding = phone.setHeld(true);
      await flush();
      const refusals = how === "491 twice" ? 2 : how === "not sent" ? 0 : 1;
      for (let i = 0; i < refusals; i++) {
        if (i) {
          t.mock.timers.tick(2000);
          await flush();
        }
        inv.reinvite.requestDelegate.onReject({ message: { statusCode: parseInt(how, 10), data: `SIP/2.0 ${how}` } });
        await flush();
      }
      await assert.rejects(holding, undefined, how);
      assert.equal(pc.signalingState, "stable", how);
      assert.deepEqual(pc.localSet, Array(Math.max(refusals, 1)).fill({ type: "rollback" }), how);
      assert.equal(pc.sender.track, pc.mic, `${how}: the microphone is back`);
      assert.equal(phone.held, false, how);
      inv.invite = invite;
      const again = phone.setHeld(true);
      await flush();
      inv.reinvite.requestDelegate.onAccept({});
      await again;
      assert.equal(phone.held, true, `${how}: a later hold works`);
    }
  });

  test("a hold met by 491 is tried again after the RFC's delay: 2.1 to 4 s on our call, up to 2 s on theirs", async (t) => {
    for (const whose of ["ours", "theirs"]) {
      const ctx = whose === "theirs" ? await answeredCall(t) : await outgoingCall(t);
      const { phone } = ctx;
      const s = ctx.inv;
      const holding = phone.setHeld(true);
      await flush();
      s.reinvite.requestDelegate.onReject({ message: { statusCode: 491 } });
      await flush();
      assert.deepEqual(s.sent.filter((m) => m === "re-INVITE").length, 1, whose);
      const [earliest, latest] = whose === "ours" ? [2100, 4000] : [0, 2000];
      let waited = 0;
      if (earliest) {
        t.mock.timers.tick(earliest - 10);
        await flush();
        waited = earliest - 10;
        assert.equal(s.sent.filter((m) => m === "re-INVITE").length, 1, `${whose}: not before ${earliest} ms`);
      }
      t.mock.timers.tick(latest - waited);
      await flush();
      assert.equal(s.sent.filter((m) => m === "re-INVITE").length, 2, `${whose}: again by ${latest} ms`);
      assert.equal(s.reinvite.sessionDescriptionHandlerOptions.hold, true);
      assert.equal(phone.held, false, "held only once accepted");
      s.reinvite.requestDelegate.onAccept({});
      await holding;
      assert.equal(phone.held, true, whose);
    }
  });

  test("a retry that is no longer wanted is not sent: Resume pressed, or the call ended, during the wait", async (t) => {
    for (const then of ["resume", "end"]) {
      const { phone, inv } = await answeredCall(t);
      const pc = inv.sessionDescriptionHandler.peerConnection;
      const holding = phone.setHeld(true);
      await flush();
      inv.reinvite.requestDelegate.onReject({ message: { statusCode: 491 } });
      await flush();
      const resuming = then === "resume" ? phone.setHeld(false) : (inv.to("Terminated"), null);
      await holding;
      await resuming;
      t.mock.timers.tick(5000);
      await flush();
      assert.deepEqual(inv.sent, ["re-INVITE"], then);
      assert.equal(phone.held, false, then);
      if (then === "resume") assert.equal(pc.sender.track, pc.mic, "the microphone is back on the line");
    }
  });

  test("the retry delay is a random time in steps of 10 ms within the RFC's bounds", () => {
    const cases = [[true, 0, 2100], [true, 0.5, 3050], [true, 0.99999, 4000], [false, 0, 0], [false, 0.5, 1000], [false, 0.99999, 2000]];
    for (const [owns, r, ms] of cases) assert.equal(glareDelayMs(owns, () => r), ms, `${owns} ${r}`);
  });

  test("an answered call's media is renewed when its ICE is up and its secure association is not, after 1 s, or at once when it fails", async (t) => {
    // The transport as the phone reads it when the call is answered, and what happens to it afterwards.
    const cases = [
      { name: "connected", ice: "connected", conn: "connected", renewedAt: null },
      { name: "ICE up, DTLS not", ice: "connected", conn: "connecting", renewedAt: 1000 },
      { name: "ICE up, DTLS not, then DTLS up at 500 ms", ice: "connected", conn: "connecting", later: "connected", renewedAt: null },
      { name: "ICE still checking", ice: "checking", conn: "connecting", renewedAt: null },
      { name: "failed", ice: "failed", conn: "failed", renewedAt: 0 },
    ];
    for (const { name, ice, conn, later, renewedAt } of cases) {
      const { inv, first, fresh } = await answeredWithTransport(t, ice, conn);
      const pc = first.peerConnection;
      await flush();
      const reinvites = () => inv.sent.filter((m) => m === "re-INVITE").length;
      if (renewedAt === 0) assert.equal(reinvites(), 1, `${name}: at once`);
      t.mock.timers.tick(500);
      await flush();
      if (later) {
        pc.connectionState = later;
        pc.dispatchEvent(new Event("connectionstatechange"));
      }
      t.mock.timers.tick(499);
      await flush();
      if (renewedAt === 1000) assert.equal(reinvites(), 0, `${name}: not before 1 s`);
      t.mock.timers.tick(2000);
      await flush();
      assert.equal(reinvites(), renewedAt === null ? 0 : 1, name);
      if (renewedAt === null) continue;
      assert.equal(inv.sessionDescriptionHandler, fresh, `${name}: the fresh media answers`);
      assert.equal(inv.reinvite.withoutSdp, true, `${name}: a re-INVITE without an offer, so the far end offers`);
      const [late] = inv.reinvite.sessionDescriptionHandlerModifiers;
      const farOffer = { type: "offer", sdp: "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=candidate:1 1 udp 1 192.0.2.1 5000 typ host\r\n" };
      assert.doesNotMatch((await late(farOffer)).sdp, /candidate/, `${name}: its candidates kept back`);
      assert.equal(first.closed, undefined, `${name}: the first connection stays until the renewal is accepted`);
      inv.reinvite.requestDelegate.onAccept({});
      await flush();
      assert.equal(inv.sessionDescriptionHandler, fresh, name);
      assert.equal(first.closed, true, `${name}: the first connection is closed once the renewal is accepted`);
      assert.equal(pc.mic.readyState, "ended", `${name}: and its microphone stopped`);
      assert.deepEqual(inv.sessionDescriptionHandlerModifiersReInvite, [], `${name}: later offers of the far end are left whole`);
      t.mock.timers.tick(LATE_CANDIDATES_MS);
      await flush();
      assert.deepEqual(fresh.peerConnection.added.map((c) => c.candidate), ["candidate:1 1 udp 1 192.0.2.1 5000 typ host"],
        `${name}: and given to the fresh connection once the answer had time to reach the far end`);
    }
  });

  test("a connection that carried media and failed is restarted: new ICE credentials, the call's hold kept, nothing left for later offers", async (t) => {
    for (const held of [false, true]) {
      const { phone, inv, first } = await answeredWithTransport(t, "connected", "connected");
      const pc = first.peerConnection;
      await flush();
      if (held) {
        const holding = phone.setHeld(true);
        await flush();
        inv.reinvite.requestDelegate.onAccept({});
        await holding;
      }
      const before = inv.sent.length;
      pc.connectionState = "failed";
      pc.dispatchEvent(new Event("connectionstatechange"));
      await flush();
      assert.equal(inv.sent.length, before + 1, `${held}: one re-INVITE`);
      const options = inv.reinvite.sessionDescriptionHandlerOptions;
      assert.deepEqual(options.offerOptions, { iceRestart: true }, `${held}: new ICE credentials`);
      assert.equal(options.hold, held, `${held}: the call's hold stays as it is`);
      assert.equal(inv.sessionDescriptionHandler, first, `${held}: the same connection, so the same secure association`);
      inv.reinvite.requestDelegate.onAccept({});
      await flush();
      assert.equal(inv.sessionDescriptionHandlerOptionsReInvite.offerOptions, undefined, `${held}: a later offer restarts nothing`);
      assert.equal(phone.held, held);
      inv.to("Terminated");
    }
  });

  test("a re-INVITE of ours that got no response at all ends the call with BYE; the far end's own 408 only refuses", async (t) => {
    const responses = [
      ["no response (the library's own 408)", { message: { statusCode: 408 } }, true],
      ["the far end's 408", { message: { statusCode: 408, data: "SIP/2.0 408 Request Timeout" } }, false],
    ];
    for (const [name, response, ends] of responses) {
      for (const change of ["restart", "hold"]) {
        const { phone, inv, first } = await answeredWithTransport(t, "connected", "connected");
        await flush();
        let pending = Promise.resolve();
        if (change === "hold") pending = phone.setHeld(true);
        else {
          first.peerConnection.connectionState = "failed";
          first.peerConnection.dispatchEvent(new Event("connectionstatechange"));
        }
        await flush();
        assert.equal(inv.sent.at(-1), "re-INVITE", `${name}, ${change}`);
        inv.reinvite.requestDelegate.onReject(response);
        await pending.catch(() => {});
        await flush();
        assert.equal(inv.sent.at(-1) === "BYE", ends, `${name}, ${change}: ${inv.sent}`);
        inv.to("Terminated");
      }
    }
  });

  test("a refused renewal gives the call its first connection back; Hold then offers from it", async (t) => {
    for (const code of [488, 500]) {
      const { phone, inv, first, fresh } = await answeredWithTransport(t, "failed", "failed");
      await flush();
      assert.equal(inv.sessionDescriptionHandler, fresh);
      inv.reinvite.requestDelegate.onReject({ message: { statusCode: code } });
      await flush();
      assert.equal(inv.sessionDescriptionHandler, first, `${code}: the first connection is the call's again`);
      assert.equal(fresh.closed, true, `${code}: the fresh one is closed`);
      assert.equal(first.peerConnection.mic.readyState, "live", `${code}: the first microphone goes on`);
      const holding = phone.setHeld(true);
      await flush();
      assert.equal(inv.sent.filter((m) => m === "re-INVITE").length, 2, `${code}: Hold sends its offer`);
      inv.reinvite.requestDelegate.onAccept({});
      await holding;
      assert.equal(phone.held, true, code);
    }
  });

  test("the end of a call stops its microphone in every state, held or not", async (t) => {
    const ends = {
      established: async () => {},
      held: async ({ phone, inv }) => {
        const holding = phone.setHeld(true);
        await flush();
        inv.reinvite.requestDelegate.onAccept({});
        await holding;
      },
      "hold pending": async ({ phone }) => { phone.setHeld(true); await flush(); },
      "hold refused": async ({ phone, inv }) => {
        const holding = phone.setHeld(true);
        await flush();
        inv.reinvite.requestDelegate.onReject({ message: { statusCode: 488 } });
        await holding.catch(() => {});
      },
    };
    for (const [state, reach] of Object.entries(ends)) {
      const ctx = await answeredCall(t);
      const pc = ctx.inv.sessionDescriptionHandler.peerConnection;
      await reach(ctx);
      ctx.inv.to("Terminated");
      assert.equal(pc.mic.readyState, "ended", state);
    }
  });

  test("a capture for a call that ended meanwhile, or for no call of ours, is stopped at once", async (t) => {
    const lib = fakeSip();
    let capture;
    lib.Web = {
      defaultSessionDescriptionHandlerFactory: (mediaStreamFactory) => {
        capture = mediaStreamFactory;
        return () => ({});
      },
    };
    const gate = deferred();
    const track = { kind: "audio", readyState: "live", stop() { this.readyState = "ended"; } };
    const { phone } = await registered(t, { lib, getUserMedia: () => gate.promise });
    assert.equal(typeof lib.last.options.sessionDescriptionHandlerFactory, "function");
    const inv = lib.last.ring();
    const taking = capture({ audio: true }, inv.sessionDescriptionHandler);
    inv.to("Terminated");
    gate.resolve({ getTracks: () => [track] });
    await assert.rejects(taking);
    assert.equal(track.readyState, "ended");
    assert.equal(phone.session, null);
  });

  describe("the offer's direction follows our hold and the far end's", () => {
    const offer = (dir) => ({ type: "offer", sdp: `v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=${dir}\r\n` });
    const answer = (dir) => ({ ...offer(dir), type: "answer" });
    // [judged before, last local description, last remote description, far end holds after]
    const cases = [
      [false, null, null, false],
      [true, null, null, true],
      // The far end's own offer says it.
      [true, answer("sendrecv"), offer("sendrecv"), false],
      [false, answer("recvonly"), offer("sendonly"), true],
      [false, answer("inactive"), offer("inactive"), true],
      [true, answer("sendonly"), offer("recvonly"), false],
      // So does its answer to our two-way offer.
      [true, offer("sendrecv"), answer("sendrecv"), false],
      [false, offer("sendrecv"), answer("sendonly"), true],
      [false, offer("sendrecv"), answer("inactive"), true],
      // Its answer to our hold or our resume during its hold says nothing of it.
      [false, offer("sendonly"), answer("recvonly"), false],
      [false, offer("sendonly"), answer("inactive"), false],
      [true, offer("sendonly"), answer("inactive"), true],
      [false, offer("inactive"), answer("inactive"), false],
      [true, offer("inactive"), answer("inactive"), true],
      [true, offer("recvonly"), answer("sendonly"), true],
      [true, offer("recvonly"), answer("inactive"), true],
    ];
    const name = (d) => (d ? `${d.type} ${sdpDirection(d.sdp)}` : "none");
    for (const [before, local, remote, holds] of cases) {
      test(`${before ? "held" : "not held"}, then ${name(local)}, ${name(remote)}: far end ${holds ? "holds" : "does not hold"}`, () => {
        assert.equal(farEndHoldsAfter(before, local, remote), holds);
      });
    }

    test("offerDirection", () => {
      assert.deepEqual(
        [[false, false], [true, false], [false, true], [true, true]].map(([h, f]) => offerDirection(h, f)),
        ["sendrecv", "sendonly", "recvonly", "inactive"],
      );
    });

    test("after answering the far end's hold and its resume, Hold and Resume start from sending and receiving", async (t) => {
      const { phone, inv } = await answeredCall(t);
      const pc = inv.sessionDescriptionHandler.peerConnection;
      // The library left the transceiver at its answer to the far end's hold.
      pc.transceiver.direction = "recvonly";
      pc.currentLocalDescription = answer("sendrecv");
      pc.currentRemoteDescription = offer("sendrecv");
      for (const [h, rest] of [[true, "sendonly"], [false, "sendrecv"]]) {
        const holding = phone.setHeld(h);
        await flush();
        assert.equal(pc.transceiver.direction, h ? "sendonly" : "sendrecv", h ? "hold" : "resume");
        inv.reinvite.requestDelegate.onAccept({});
        await holding;
        assert.equal(pc.transceiver.direction, rest, "after the exchange: an offer asked for states our hold alone");
        pc.transceiver.direction = "recvonly";
      }
      // While the far end holds, our offers leave out sending.
      pc.currentRemoteDescription = offer("sendonly");
      const holding = phone.setHeld(true);
      await flush();
      assert.equal(pc.transceiver.direction, "inactive");
      inv.reinvite.requestDelegate.onAccept({});
      await holding;
      assert.equal(pc.transceiver.direction, "sendonly");
    });

    test("after answering the far end's re-INVITE the transceiver asks to send and receive again", async (t) => {
      const { inv } = await answeredCall(t);
      const pc = inv.sessionDescriptionHandler.peerConnection;
      for (const [state, code, want] of [["stable", 488, "recvonly"], ["have-local-offer", 200, "recvonly"], ["stable", 200, "sendrecv"]]) {
        pc.transceiver.direction = "recvonly";
        pc.signalingState = state;
        inv.delegate.onInvite({}, {}, code);
        assert.equal(pc.transceiver.direction, want, `${state} ${code}`);
      }
    });
  });

  describe("sdpDirection", () => {
    const cases = [
      ["v=0\r\nm=audio 9 RTP/AVP 0\r\na=sendonly\r\n", "sendonly"],
      ["v=0\r\na=inactive\r\nm=audio 9 RTP/AVP 0\r\n", "inactive"],
      ["v=0\r\na=inactive\r\nm=audio 9 RTP/AVP 0\r\na=recvonly\r\n", "recvonly"],
      ["v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", "sendrecv"],
      ["v=0\r\nm=audio 9 RTP/AVP 0\r\nm=video 9 RTP/AVP 96\r\na=inactive\r\n", "sendrecv"],
      ["v=0\nm=audio 9 RTP/AVP 0\na=recvonly\n", "recvonly"],
      ["a=sendrecvx\r\n", "sendrecv"],
      [undefined, "sendrecv"],
    ];
    for (const [sdp, want] of cases) test(JSON.stringify(sdp), () => assert.equal(sdpDirection(sdp), want));
  });

  test("dtmf before the call is established does nothing", async (t) => {
    const { phone, lib } = await registered(t);
    const ringing = lib.last.ring();
    phone.dtmf("1");
    assert.deepEqual(ringing.sessionDescriptionHandler.peerConnection.sender.dtmf.inserted, []);
    assert.deepEqual(ringing.sent, []);
  });

  test("dtmf appends keys and falls back to INFO without telephone events", async (t) => {
    const { phone, inv } = await answeredCall(t);
    const dtmf = inv.sessionDescriptionHandler.peerConnection.sender.dtmf;
    phone.dtmf("1");
    phone.dtmf("2");
    phone.dtmf("3");
    assert.deepEqual(dtmf.inserted, [["1", 120, 70], ["12", 120, 70], ["123", 120, 70]]);
    inv.sessionDescriptionHandler.peerConnection = fakePeerConnection({ canInsertDTMF: false });
    phone.dtmf("5");
    assert.deepEqual(inv.sent, ["INFO"]);
    assert.deepEqual(inv.infoOptions.requestOptions, {
      body: { contentDisposition: "render", contentType: "application/dtmf-relay", content: "Signal=5\r\nDuration=120" },
      extraHeaders: ["Content-Disposition: render"],
    });
  });
});

describe("suspend and resume", () => {
  test("suspend during a call resolves false and keeps the registration", async (t) => {
    const { phone, lib } = await answeredCall(t);
    assert.equal(await phone.suspend(), false);
    assert.equal(phone.state, "registered");
    assert.equal(lib.agents.length, 1);
  });

  test("suspend tears down and reads connecting; a loss meanwhile is ignored; resume reconnects after 500 ms", async (t) => {
    const { phone, lib, events } = await registered(t);
    const old = lib.last;
    assert.equal(await phone.suspend(), true);
    assert.equal(phone.ua, null);
    assert.deepEqual(events, ["state:connecting"]);
    old.delegate.onDisconnect(new Error("late close"));
    phone.nudge();
    assert.equal(phone.retry, null);
    phone.resume();
    assert.equal(await nextAttempt(t, lib), 500);
    assert.equal(phone.state, "registered");
  });

  test("a stop or resume during suspend's slow tear-down is not followed by a stale connecting", async (t) => {
    for (const overtake of ["stop", "resume"]) {
      const { phone, lib, events } = await registered(t);
      lib.hangStop = true;
      const suspending = phone.suspend();
      assert.deepEqual(events, ["state:connecting"], overtake);
      if (overtake === "stop") await phone.stop();
      else phone.resume();
      lib.hangStop = false;
      t.mock.timers.tick(2000);
      await flush();
      assert.equal(await suspending, true, overtake);
      assert.deepEqual(events, overtake === "stop" ? ["state:connecting", "state:off"] : ["state:connecting", "state:registered"], overtake);
      assert.equal(phone.state, overtake === "stop" ? "off" : "registered", overtake);
    }
  });

  test("suspend refused without cfg or while stopping", async (t) => {
    const { phone } = make(t);
    assert.equal(await phone.suspend(), false);
    const ctx = await registered(t);
    await ctx.phone.stop();
    assert.equal(await ctx.phone.suspend(), false);
  });
});
