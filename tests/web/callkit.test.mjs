// Unit tests of the call-screen bridge over a fake host bridge.
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { callkit } from "../../web/callkit.js";

/** A host bridge whose callkit plugin answers from `answers` (a function or a value per command). */
function fakeHost(answers = {}, { failSubscribe = [] } = {}) {
  const host = {
    sent: [],
    handlers: {},
    invoke(cmd, args) {
      host.sent.push([cmd, args]);
      const name = cmd.replace("plugin:callkit|", "");
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve(typeof a === "function" ? a(args) : a ?? null);
    },
    onPluginEvent(plugin, event, handler) {
      if (failSubscribe.includes(event)) return Promise.reject("subscribe failed");
      host.handlers[`${plugin}:${event}`] = handler;
      return Promise.resolve();
    },
    fire(event, data) { host.handlers[`callkit:${event}`](data); },
  };
  globalThis.hostBridge = host;
  return host;
}

function recorder() {
  const calls = [];
  const h = {};
  for (const k of ["answer", "end", "mute", "hold", "dtmf", "pushIncoming", "token", "background", "foreground"]) {
    h[k] = (...args) => calls.push([k, ...args]);
  }
  return { h, calls };
}

const STATE = { token: "t", installId: "i", apnsEnvironment: "dev", appVersion: "1.0.0", deviceLabel: "d", call: null };

beforeEach(() => { callkit.available = false; callkit.reset(); });
afterEach(() => { delete globalThis.hostBridge; });

describe("init", () => {
  test("desktop: one rejected state command, null, not available, nothing subscribed", async () => {
    const host = fakeHost({ state: new Error("plugin callkit not found") });
    assert.equal(await callkit.init(recorder().h), null);
    assert.equal(callkit.available, false);
    assert.deepEqual(host.sent, [["plugin:callkit|state", {}]]);
    assert.deepEqual(Object.keys(host.handlers), []);
  });

  test("no host bridge: null without sending anything", async () => {
    assert.equal(await callkit.init(recorder().h), null);
    assert.equal(callkit.available, false);
  });

  test("plugin present: state resolved, nine events subscribed, failing subscriptions ignored", async () => {
    const host = fakeHost({ state: STATE }, { failSubscribe: ["token"] });
    assert.deepEqual(await callkit.init(recorder().h), STATE);
    assert.equal(callkit.available, true);
    assert.equal(Object.keys(host.handlers).length, 8);
  });

  test("a pushed incoming call in the state is handed over; an outgoing one is not", async () => {
    const call = { uuid: "u1", number: "1002", name: "Ann", answered: true, outgoing: false };
    let r = recorder();
    fakeHost({ state: { ...STATE, call } });
    await callkit.init(r.h);
    assert.deepEqual(r.calls, [["pushIncoming", call]]);
    assert.equal(callkit.uuid, "u1");
    assert.equal(callkit.answered, true);
    callkit.reset();
    r = recorder();
    fakeHost({ state: { ...STATE, call: { ...call, outgoing: true } } });
    await callkit.init(r.h);
    assert.deepEqual(r.calls, []);
    assert.equal(callkit.uuid, null);
  });
});

describe("without a held call", () => {
  test("ended and connected send nothing; end resolves at once; answer rejects", async () => {
    const host = fakeHost({ state: STATE });
    await callkit.init(recorder().h);
    host.sent.length = 0;
    callkit.ended();
    callkit.connected();
    await callkit.end();
    await assert.rejects(callkit.answer(), { message: "No call to answer." });
    assert.deepEqual(host.sent, []);
  });
});

describe("events", () => {
  let host, r;
  beforeEach(async () => {
    host = fakeHost({ state: STATE, report_incoming: { uuid: "u1", answered: false } });
    r = recorder();
    await callkit.init(r.h);
  });

  test("answer: taken with no uuid held (which it then holds), ignored for another uuid", async () => {
    host.fire("answer", { uuid: "u9" });
    assert.equal(callkit.uuid, "u9");
    host.fire("answer", { uuid: "u8" });
    assert.deepEqual(r.calls, [["answer"]]);
  });

  test("mute, hold and dtmf only for the held uuid (ignored when none is held)", async () => {
    for (const [ev, data] of [["mute", { muted: true }], ["hold", { onHold: true }], ["dtmf", { digits: "12" }]]) {
      host.fire(ev, { uuid: "u1", ...data });
    }
    assert.deepEqual(r.calls, []);
    await callkit.incoming("1002", "Ann");
    host.fire("mute", { uuid: "u2", muted: true });
    host.fire("mute", { uuid: "u1", muted: true });
    host.fire("hold", { uuid: "u1", onHold: false });
    host.fire("dtmf", { uuid: "u1", digits: "12" });
    assert.deepEqual(r.calls, [["mute", true], ["hold", false], ["dtmf", "12"]]);
  });

  test("end with no uuid held still resets and calls the handler; another call's end is ignored", async () => {
    callkit.outgoing = true;
    host.fire("end", { uuid: "u5", reason: "declined" });
    assert.equal(callkit.outgoing, false);
    await callkit.incoming("1002", "Ann");
    host.fire("end", { uuid: "other", reason: "x" });
    assert.equal(callkit.uuid, "u1");
    host.fire("end", { uuid: "u1", reason: "remote" });
    assert.equal(callkit.uuid, null);
    assert.deepEqual(r.calls, [["end", "declined"], ["end", "remote"]]);
  });

  test("an answer event before the INVITE carries over to incoming", async () => {
    host.fire("answer", { uuid: "u1" });
    assert.deepEqual(await callkit.incoming("1002", "Ann"), { answered: true });
  });

  test("incoming push event: held, not outgoing, answered as announced", () => {
    callkit.outgoing = true;
    const call = { uuid: "p1", number: "1", name: "", answered: true, outgoing: false };
    host.fire("incoming", call);
    assert.deepEqual([callkit.uuid, callkit.outgoing, callkit.answered], ["p1", false, true]);
    host.fire("token", { token: "new" });
    host.fire("background");
    host.fire("foreground");
    assert.deepEqual(r.calls, [["pushIncoming", call], ["token", "new"], ["background"], ["foreground"]]);
  });
});

describe("commands", () => {
  test("a call's life: report, mute, hold, answer, end, report_ended", async () => {
    const host = fakeHost({ state: STATE, report_incoming: { uuid: "u1", answered: false } });
    await callkit.init(recorder().h);
    host.sent.length = 0;
    assert.deepEqual(await callkit.incoming("1002", "Ann"), { answered: false });
    await callkit.setMuted(true);
    await callkit.setHeld(false);
    await callkit.answer();
    await callkit.end();
    callkit.ended();
    callkit.ended();
    assert.deepEqual(host.sent, [
      ["plugin:callkit|report_incoming", { number: "1002", name: "Ann" }],
      ["plugin:callkit|set_muted", { uuid: "u1", muted: true }],
      ["plugin:callkit|set_held", { uuid: "u1", onHold: false }],
      ["plugin:callkit|answer", { uuid: "u1" }],
      ["plugin:callkit|end_call", { uuid: "u1" }],
      ["plugin:callkit|report_ended", { uuid: "u1", reason: "remote" }],
    ]);
  });

  test("a refused report rejects; failing start_outgoing, connected, report_ended and background_done are swallowed", async () => {
    const fail = new Error("refused");
    const host = fakeHost({ state: STATE, report_incoming: fail, start_outgoing: fail, connected: fail, report_ended: fail, background_done: fail });
    await callkit.init(recorder().h);
    await assert.rejects(callkit.incoming("1002", "Ann"));
    assert.equal(callkit.uuid, null);
    await callkit.startOutgoing("1002", "Ann");
    assert.equal(callkit.outgoing, false);
    callkit.uuid = "u1";
    callkit.outgoing = true;
    callkit.connected();
    callkit.ended("failed");
    callkit.backgroundDone();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(host.sent.slice(-3).map(([c, a]) => [c.split("|")[1], a]), [
      ["connected", { uuid: "u1" }], ["report_ended", { uuid: "u1", reason: "failed" }], ["background_done", {}],
    ]);
  });

  test("startOutgoing holds the uuid; connected reports only an outgoing call", async () => {
    const host = fakeHost({ state: STATE, start_outgoing: { uuid: "o1" }, report_incoming: { uuid: "i1" } });
    await callkit.init(recorder().h);
    await callkit.startOutgoing("1002", "Ann");
    assert.deepEqual([callkit.uuid, callkit.outgoing], ["o1", true]);
    callkit.connected();
    callkit.reset();
    await callkit.incoming("1003", "");
    host.sent.length = 0;
    callkit.connected();
    assert.deepEqual(host.sent, []);
  });
});
