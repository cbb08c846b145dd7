// The page's call path over hundreds of demo calls under a test clock: audio contexts, timers, object URLs,
// event listeners and media elements stay flat per call; the ring tone works from a suspended context; the
// account sheet's extensions poll waits for an unanswered load.
import { test } from "node:test";
import assert from "node:assert/strict";
import { installDom, flush } from "../support/admin-dom.mjs";

const window = await installDom("http://127.0.0.1/index.html?demo");

// ---- a test clock: every timer of the page, counted while it is live ---------------------------------------
const clock = { now: 0, next: 1, timers: new Map() };
const schedule = (fn, ms, every, args) => {
  const id = clock.next++;
  const wait = Math.max(0, Number(ms) || 0);
  clock.timers.set(id, { at: clock.now + wait, fn, args, every: every ? Math.max(1, wait) : 0 });
  return id;
};
globalThis.setTimeout = (fn, ms, ...args) => schedule(fn, ms, false, args);
globalThis.setInterval = (fn, ms, ...args) => schedule(fn, ms, true, args);
globalThis.clearTimeout = (id) => { clock.timers.delete(id); };
globalThis.clearInterval = (id) => { clock.timers.delete(id); };
performance.now = () => clock.now;
/** Runs the timers due within `ms`, in time order, letting promises settle after each. */
async function advance(ms) {
  const end = clock.now + ms;
  await flush(5);
  for (;;) {
    let due = null;
    for (const [id, t] of clock.timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
    if (!due) break;
    const [id, t] = due;
    clock.now = t.at;
    if (t.every) t.at += t.every;
    else clock.timers.delete(id);
    t.fn(...t.args);
    await flush(5);
  }
  clock.now = end;
  await flush(5);
}

// ---- a Web Audio stand-in: contexts start suspended, as without a user gesture ----------------------------
const audio = { made: 0, closed: 0, contexts: [] };
class FakeNode {
  constructor(ctx) { this.ctx = ctx; this.outputs = new Set(); this.gain = { setValueAtTime() {} }; this.frequency = { value: 0 }; }
  connect(target) { this.outputs.add(target); return target; }
  disconnect() { this.outputs.clear(); }
  start(at) { this.startAt = at; }
  stop(at = 0) { this.stopAt = at; }
}
globalThis.AudioContext = class {
  constructor() {
    audio.made++;
    audio.contexts.push(this);
    this.state = "suspended";
    this.currentTime = 0;
    this.destination = new FakeNode(this);
    this.oscillators = [];
  }
  resume() { if (this.state !== "closed") this.state = "running"; return Promise.resolve(); }
  suspend() { if (this.state !== "closed") this.state = "suspended"; return Promise.resolve(); }
  close() { audio.closed++; this.state = "closed"; return Promise.resolve(); }
  createGain() { return new FakeNode(this); }
  createOscillator() { const o = new FakeNode(this); this.oscillators.push(o); return o; }
  /** Oscillators of this context that are heard: started, not stopped by now, wired through to the output. */
  sounding() {
    const reaches = (node, seen = new Set()) => node === this.destination
      || (!seen.has(node) && (seen.add(node), [...node.outputs].some((n) => reaches(n, seen))));
    return this.oscillators.filter((o) => o.startAt !== undefined && !(o.stopAt <= this.currentTime) && reaches(o)).length;
  }
};

// ---- object URLs, media elements and event listeners, counted --------------------------------------------
const urls = { made: 0, live: new Set() };
const makeUrl = URL.createObjectURL.bind(URL);
const revokeUrl = URL.revokeObjectURL.bind(URL);
URL.createObjectURL = (blob) => { const u = makeUrl(blob); urls.made++; urls.live.add(u); return u; };
URL.revokeObjectURL = (u) => { urls.live.delete(u); revokeUrl(u); };

let mediaMade = 0;
const createElement = window.document.createElement.bind(window.document);
window.document.createElement = (tag, ...rest) => {
  if (/^(audio|video)$/i.test(String(tag))) mediaMade++;
  return createElement(tag, ...rest);
};

const listeners = new Map(); // target -> Set of "type capture" keys with their listener
for (const proto of [window.EventTarget.prototype, globalThis.EventTarget.prototype]) {
  const add = proto.addEventListener;
  const remove = proto.removeEventListener;
  proto.addEventListener = function (type, fn, opts) {
    const capture = typeof opts === "boolean" ? opts : !!opts?.capture;
    if (!listeners.has(this)) listeners.set(this, new Map());
    const set = listeners.get(this);
    if (!set.has(fn)) set.set(fn, new Set());
    set.get(fn).add(`${type} ${capture}`);
    return add.call(this, type, fn, opts);
  };
  proto.removeEventListener = function (type, fn, opts) {
    const capture = typeof opts === "boolean" ? opts : !!opts?.capture;
    listeners.get(this)?.get(fn)?.delete(`${type} ${capture}`);
    return remove.call(this, type, fn, opts);
  };
}
/** Listeners on the window, the document, elements in the document and the current phone. */
function liveListeners() {
  let n = 0;
  for (const [target, byFn] of listeners) {
    const counted = target === window || target === window.document || target === globalThis.__phone
      || (target.isConnected === true && target !== window.document);
    if (counted) for (const keys of byFn.values()) n += keys.size;
  }
  return n;
}

// The page's own globals, from the window.
for (const name of ["matchMedia", "addEventListener", "removeEventListener"]) globalThis[name] = window[name].bind(window);

const app = await import("../../web/app.js");
const { Api } = await import("../../web/api.js");
const $ = (id) => document.getElementById(id);
const click = (id) => $(id).dispatchEvent(new window.MouseEvent("click", { bubbles: true, detail: 1 }));

await advance(100);
$("email").value = "agent@example.com";
$("password").value = "trog";
const login = app.onLogin();
await advance(2000);
await login;
assert.equal($("home").hidden, false, "signed in to the demo workspace");
assert.equal(globalThis.__phone.state, "registered");

const phone = () => globalThis.__phone;

/** One call of each kind: answered, declined, outgoing; every fifth time a recording is played first. */
async function calls(n) {
  for (let i = 0; i < n; i++) {
    if (i % 5 === 0) {
      const play = document.querySelector("#recents .play");
      assert.ok(play, "the demo recents have a recording");
      play.dispatchEvent(new window.MouseEvent("click", { bubbles: true, detail: 1 }));
      await advance(400);
      assert.equal($("player-audio").hidden, false, "the recording plays");
      // Every other time the call's arrival closes the player; otherwise its Close button does.
      if (i % 10 === 0) click("player-close");
    }
    switch (i % 3) {
      case 0:
        phone().ring();
        await advance(3500);
        click("btn-answer");
        await advance(2000);
        assert.equal($("call-status").textContent, "0:02", "answered");
        click("btn-hangup");
        break;
      case 1:
        phone().ring();
        await advance(100);
        click("btn-decline");
        break;
      default:
        app.dial("1002");
        await advance(2000);
        assert.equal($("call-controls").hidden, false);
        click("btn-hangup");
    }
    await advance(2000);
    assert.equal($("call").hidden, true);
  }
}

const snapshot = () => ({
  timers: clock.timers.size,
  urlsLive: urls.live.size,
  listeners: liveListeners(),
  media: mediaMade,
  contexts: audio.made,
});

test("hundreds of calls: one audio context, and no timer, object URL, listener or media element more per call", async () => {
  $("player").querySelector("[data-close]").id = "player-close";
  await calls(6);
  const before = snapshot();
  const urlsBefore = urls.made;
  await calls(240);
  const after = snapshot();
  assert.equal(audio.made, 1, "one audio context for the page's life");
  assert.equal(audio.closed, 0);
  assert.deepEqual(after, before, "resources after 240 more calls");
  assert.equal(urls.made - urlsBefore, 48, "one object URL per played recording");
  assert.equal(urls.live.size, 0, "every recording's URL is revoked once its player closes");
});

test("the ring tone: resumed from suspended while ringing, silent and suspended after; stopped tones stay stopped", async () => {
  phone().ring();
  await advance(10);
  const ctx = audio.contexts.at(-1);
  assert.equal(ctx.state, "running", "a context that starts suspended is resumed");
  assert.equal(ctx.sounding(), 4, "one burst: two pairs of two tones");
  ctx.currentTime += 3;
  await advance(3000);
  assert.equal(ctx.sounding(), 4, "the next burst");
  // Declined half-way through a burst: the second pair, still scheduled, must not sound at the next ringing.
  ctx.currentTime += 0.2;
  click("btn-decline");
  await advance(10);
  assert.equal(ctx.state, "suspended");
  assert.equal(ctx.sounding(), 0, "nothing left wired to the output");
  phone().ring();
  await advance(10);
  assert.equal(ctx.sounding(), 4, "the next ringing plays only its own burst");
  click("btn-decline");
  await advance(2000);
  assert.deepEqual([audio.made, ctx.state], [1, "suspended"]);
});

test("the account sheet's extensions poll skips its tick while a load is unanswered", async () => {
  const real = Api.prototype.liveAgents;
  const loads = []; // the openers of the loads sent, each held until the test answers it
  Api.prototype.liveAgents = function () {
    return new Promise((resolve) => { loads.push(resolve); }).then(() => real.call(this));
  };
  try {
    app.openAccount();
    await advance(30000);
    assert.equal(loads.length, 1, "one load in flight after 30 s against a silent service");
    loads[0]();
    await advance(500);
    assert.equal($("acc-ext-head").hidden, false, "the late answer is drawn");
    await advance(5000);
    assert.equal(loads.length, 2, "the poll goes on once the load was answered");
    loads[1]();
    await advance(500);
  } finally {
    Api.prototype.liveAgents = real;
    $("account").close();
  }
  await advance(10000);
  assert.equal(loads.length, 2, "closing the sheet stops the poll");
});

test("Hold: the failure toast only when a call that is still up did not reach the state asked for", async () => {
  phone().ring();
  await advance(100);
  click("btn-answer");
  await advance(2000);
  const p = phone();
  const real = p.setHeld;
  const shown = () => !$("toast").hidden && $("toast").textContent === "Could not change hold.";
  // [case, what setHeld does, toast expected]
  const cases = [
    ["refused", async () => { throw new Error("Hold refused (488)."); }, true],
    ["turned away, the first press got there", async function (h) { this.held = h; throw new Error("busy"); }, false],
    ["accepted", async function (h) { this.held = h; }, false],
  ];
  try {
    for (const [label, fake, toasts] of cases) {
      $("toast").hidden = true;
      p.held = false;
      p.setHeld = fake;
      click("btn-hold");
      await advance(10);
      assert.equal(shown(), toasts, label);
      await advance(4000);
    }
    // The call ends while its hold is pending, and the change fails with it.
    $("toast").hidden = true;
    p.held = false;
    p.setHeld = () => new Promise((_, reject) => setTimeout(() => reject(new Error("The call ended.")), 500));
    click("btn-hold");
    await advance(10);
    click("btn-hangup");
    await advance(1000);
    assert.equal(p.session, null);
    assert.equal(shown(), false, "the call ended meanwhile");
  } finally {
    p.setHeld = real;
    p.held = false;
  }
  await advance(2000);
  assert.equal($("call").hidden, true);
});
