// Seeded random interleavings of the phone's inputs (nudges, losses, suspends, calls, failing and frozen
// servers) over the fake SIP library: after each script the phone must agree with what it last reported,
// keep at most one live agent, and stop for good with "off" as its last word.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Phone } from "../../web/phone.js";
import { fakeSip } from "../support/fake-sip.mjs";

globalThis.MediaStream ??= class { constructor() { this.tracks = []; } addTrack(t) { this.tracks.push(t); } };
globalThis.document ??= {
  createElement: () => ({ autoplay: false, srcObject: null, play() { return Promise.resolve(); } }),
};

const CFG = { wsUrl: "wss://pbx.test/ws", username: "1001", password: "s3cret" };
const SEEDS = 300;
const STEPS = 25;

const flush = async () => { for (let i = 0; i < 6; i++) await new Promise((r) => setImmediate(r)); };

/** A small deterministic generator, so a failing seed can be replayed. */
function random(seed) {
  let x = seed;
  return () => { x = (x * 1103515245 + 12345) & 0x7fffffff; return x / 0x7fffffff; };
}

// What the world and the controller may do to a phone; the controller asks for a reconnect only when the
// phone is not registered (after a failed start).
const INPUTS = [
  ["nudge", ({ phone }) => phone.nudge()],
  ["socket lost", ({ lib }) => { if (lib.last?.connected) lib.last.lose(); }],
  ["suspend", ({ phone }) => { phone.suspend(); }],
  ["resume", ({ phone }) => phone.resume()],
  ["server refuses sockets", ({ lib, r }) => { lib.startError = r() < 0.5 ? new Error("no socket") : null; }],
  ["server freezes", ({ lib, r }) => { lib.hangStop = r() < 0.3; }],
  ["time passes", ({ t, r }) => t.mock.timers.tick(Math.floor(r() * 3000))],
  ["INVITE", ({ lib }) => { lib.last?.ring(); }],
  ["hang up", ({ phone }) => phone.hangup()],
  ["retry after a failed start", ({ phone }) => { if (phone.state !== "registered") phone.scheduleReconnect(); }],
  ["server refuses REGISTER", ({ lib, r }) => { lib.refuseRegister = r() < 0.3; }],
  ["call", ({ phone }) => { phone.call("1002").catch(() => {}); }],
  ["answer", ({ phone }) => { phone.answer().catch(() => {}); }],
  ["call up", ({ phone }) => { if (phone.session && phone.session.state !== "Terminated") phone.session.to("Established"); }],
  ["call ends", ({ phone }) => { if (phone.session) phone.session.to("Terminated"); }],
  ["registration lapses", ({ phone }) => { phone.registerer?.to("Unregistered"); }],
];

test("random interleavings keep the phone's word, one agent, and a final stop", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  for (let seed = 1; seed <= SEEDS; seed++) {
    const r = random(seed);
    const lib = fakeSip();
    const phone = new Phone({ lib, iceServers: [], getUserMedia: () => Promise.resolve({ getTracks: () => [] }) });
    const events = [];
    for (const type of ["state", "incoming", "outgoing", "established", "ended"]) {
      phone.addEventListener(type, (e) => events.push(type === "state" ? `state:${e.detail}` : type));
    }
    const script = [];
    phone.start(CFG).catch(() => {});
    for (let i = 0; i < STEPS; i++) {
      const [name, input] = INPUTS[Math.floor(r() * INPUTS.length)];
      script.push(name);
      input({ phone, lib, t, r });
      await flush();
    }
    lib.hangStop = false;
    for (let i = 0; i < 40; i++) { t.mock.timers.tick(1000); await flush(); }
    const where = `seed ${seed}: ${script.join(", ")}`;

    const lastState = events.filter((e) => e.startsWith("state:")).at(-1);
    if (phone.state === "registered") assert.equal(lastState, "state:registered", `reads registered, last said ${lastState}; ${where}`);
    if (lastState === "state:registered") assert.equal(phone.state, "registered", `last said registered, reads ${phone.state}; ${where}`);
    let inCall = false;
    for (const e of events) {
      if (e === "incoming" || e === "outgoing") { assert.ok(!inCall, `a call over a call; ${where}`); inCall = true; }
      if (e === "ended") { assert.ok(inCall, `ended without a call; ${where}`); inCall = false; }
    }
    assert.equal(inCall, phone.session !== null, `events and session disagree; ${where}`);
    const live = lib.agents.filter((a) => a.stops === 0 && a.transport.disposed === 0);
    assert.ok(live.length <= 1, `${live.length} live agents; ${where}`);
    if (live.length === 1) assert.equal(live[0], phone.ua, `a live agent the phone no longer holds; ${where}`);

    const stopping = phone.stop();
    for (let i = 0; i < 10; i++) { t.mock.timers.tick(1000); await flush(); }
    await stopping;
    const made = lib.agents.length;
    for (let i = 0; i < 40; i++) { t.mock.timers.tick(1000); await flush(); }
    assert.equal(lib.agents.length, made, `an agent made after stop; ${where}`);
    assert.equal(events.at(-1), "state:off", `"off" is not the last word; ${where}`);
    assert.equal(phone.ua, null);
    assert.equal(phone.session, null);
    assert.ok(lib.agents.every((a) => a.stops > 0 || a.transport.disposed > 0), `an agent never stopped; ${where}`);
  }
});
