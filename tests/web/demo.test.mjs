// Demo workspace on a mock clock: the offline service, the simulated phone and the demo recording.
import { test, describe, mock } from "node:test";
import assert from "node:assert/strict";

const NOW = Date.UTC(2026, 4, 11, 9, 30, 0);
mock.timers.enable({ apis: ["setTimeout", "Date"], now: NOW });

let fresh = 0;
let loadedAt = NOW;
/** A freshly loaded module, so every test starts from the initial data set (and a new load time). */
const load = () => {
  loadedAt = Date.now();
  return import(`../../web/demo.js?case=${++fresh}`);
};
const demo = await load();

const flush = () => new Promise((resolve) => setImmediate(resolve));
async function advance(ms, step = 10) {
  for (let t = 0; t < ms; t += step) {
    mock.timers.tick(Math.min(step, ms - t));
    await flush();
  }
}
/** demoFetch, with the clock moved past its answer delay; the body comes back parsed. */
async function ask(mod, method, path, opts = {}) {
  const p = mod.demoFetch(method, path, opts.form, opts.json ?? null);
  await advance(150);
  const res = await p;
  return { status: res.status, body: res.body, data: JSON.parse(res.body) };
}
const ago = (min) => new Date(loadedAt - min * 60000).toISOString();

describe("demo service", () => {
  test("answers after 150 ms, never before", async () => {
    let settled = false;
    const p = demo.demoFetch("GET", "/nowhere", undefined, null).then((r) => { settled = true; return r; });
    await advance(149, 1);
    assert.equal(settled, false);
    await advance(1);
    assert.deepEqual(await p, { status: 404, body: "{}" });
  });

  test("sign-in: demo password with any e-mail; anything else gets the sentence", async () => {
    const d = await load();
    const ok = await ask(d, "POST", "/login", { form: { email: "who@ever", password: "trog" } });
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.data, {
      accessToken: "trog", refreshToken: "trog", name: "Demo User", userEmail: d.DEMO_EMAIL, role: "ORG_ADMIN",
      agentId: "demo-agent", agentCode: "A101", pbxExtension: "1001", orgId: "demo-org", orgName: "Demo Company Ltd",
      workspace: "demo",
    });
    assert.match(d.DEMO_EMAIL, /@example\.com$/);
    for (const form of [{ password: "Trog" }, {}, undefined, null]) {
      const bad = await ask(d, "POST", "/login?x=1", { form });
      assert.equal(bad.status, 401);
      assert.deepEqual(bad.data, { error_message: 'In the demo workspace the password is "trog".' });
    }
    assert.deepEqual((await ask(d, "POST", "/api/auth/refresh", { json: "{}" })).data, { accessToken: "trog" });
    assert.deepEqual((await ask(d, "GET", "/api/agents/x/sip-config")).data, { pbxType: "DEMO", extension: "1001" });
  });

  test("recent calls and contacts are the fixed data set, times relative to the load", async () => {
    const d = await load();
    const { data } = await ask(d, "GET", "/api/calls/in-org/demo-org?page=3&size=1");
    assert.equal(data.content.length, 8);
    const [m1, m2, m3] = d.DEMO_MOBILES;
    assert.deepEqual(data.content[0], {
      id: "c0", callerNumber: m1, receiverNumber: "1001", callerName: "Client One", receiverName: "Demo User",
      startTime: ago(6), duration: 312, status: "ANSWERED", recordingUrl: "demo-0.wav",
    });
    assert.deepEqual(data.content[2], {
      id: "c2", callerNumber: m2, receiverNumber: "1001", callerName: "", receiverName: "Demo User",
      startTime: ago(71), duration: 0, status: "MISSED", recordingUrl: null,
    });
    assert.deepEqual(data.content[3], {
      id: "c3", callerNumber: "1001", receiverNumber: m3, callerName: "Demo User", receiverName: "Client Three",
      startTime: ago(160), duration: 128, status: "ANSWERED", recordingUrl: "demo-3.wav",
    });
    assert.equal(data.content[7].startTime, ago(3100));
    assert.equal(new Set(d.DEMO_MOBILES).size, 7);
    for (const n of d.DEMO_MOBILES) assert.match(n, /^07\d\d \d{3} \d{3}$/);
    const contacts = (await ask(d, "GET", "/api/contacts/all?orgId=demo-org")).data;
    assert.deepEqual(contacts.map((c) => [c.id, c.name, c.favorite]).slice(0, 3),
      [["p0", "Client Two", true], ["p1", "Client One", true], ["p2", "Client Three", false]]);
    assert.equal(contacts[1].phoneNumber, m1);
  });

  test("answers are snapshots; presence merges the body", async () => {
    const d = await load();
    const before = await ask(d, "GET", "/api/org/demo-org/live/agents");
    assert.equal((await ask(d, "PATCH", "/api/agents/a3/archive", { json: "{}" })).data.state, "OFFLINE");
    assert.equal(JSON.parse(before.body).agents[2].state, "PAUSED");
    assert.deepEqual((await ask(d, "PUT", "/api/org/demo-org/presence/mine", { json: '{"state":"AWAY"}' })).data,
      { extension: "1001", state: "AWAY" });
    assert.deepEqual((await ask(d, "GET", "/api/org/x/presence/mine")).data, { extension: "1001", state: "AWAY" });
    // Bodies that do not parse, or are no plain object, count as empty.
    for (const json of ["not json", "[1]", "null", '"x"', null]) {
      assert.deepEqual((await ask(d, "PUT", "/api/org/x/presence/mine", { json })).data, { extension: "1001", state: "AWAY" });
    }
    const polluted = await ask(d, "PUT", "/api/org/x/presence/mine", { json: '{"__proto__":{"polluted":1}}' });
    assert.equal(polluted.status, 200);
    assert.equal(({}).polluted, undefined);
  });

  test("the live call's start is fixed at the first read", async () => {
    const d = await load();
    await advance(60000, 1000);
    const since = new Date(Date.now() + 150 - 180000).toISOString();
    const first = (await ask(d, "GET", "/api/org/demo-org/live/calls")).data;
    assert.equal(first.known, true);
    assert.equal(first.calls[0].since, since);
    assert.equal(first.calls[0].otherParty, "+254" + d.DEMO_MOBILES[0].replace(/ /g, "").slice(1));
    await advance(120000, 1000);
    assert.equal((await ask(d, "GET", "/api/org/demo-org/live/calls")).data.calls[0].since, since);
    const paused = (await ask(d, "GET", "/api/org/demo-org/agent-state/paused")).data;
    assert.deepEqual(paused, [{ agentId: "a3", extension: "1003", reasonLabel: "Lunch", autoPaused: false, startedAt: ago(20) }]);
  });

  test("disabling and restoring agents", async () => {
    const d = await load();
    const archived = await ask(d, "PATCH", "/api/agents/a3/archive", { json: "{}" });
    assert.deepEqual([archived.data.id, archived.data.archived, archived.data.state], ["a3", true, "OFFLINE"]);
    const restored = await ask(d, "PATCH", "/api/agents/a3/unarchive", { json: "{}" });
    assert.deepEqual([restored.data.archived, restored.data.state], [false, "OFFLINE"]);
    assert.equal((await ask(d, "PATCH", "/api/agents/demo%2Dagent/archive")).data.id, "demo-agent");
    for (const path of ["/api/agents/zz/archive", "/api/agents/%E0%A4%A/archive", "/api/agents/%/unarchive"]) {
      assert.deepEqual(await ask(d, "PATCH", path), { status: 404, body: "{}", data: {} }, path);
    }
    // Only PATCH changes anything.
    assert.equal((await ask(d, "GET", "/api/agents/a6/archive")).status, 404);
  });

  test("policy saves are checked by version", async () => {
    const d = await load();
    const policy = (await ask(d, "GET", "/api/org/demo-org/pbx/policy")).data;
    assert.equal(policy.version, 1);
    assert.match(policy.configuration.numberRules[0].pattern, /^\+254\d{9}$/);
    const config = { ...policy.configuration, holidays: [{ name: "Closed from the app", start: "2026-05-11", end: "2026-05-11" }] };
    const save = (version) => ask(d, "PUT", "/api/org/demo-org/pbx/policy", { json: JSON.stringify({ version, configuration: config }) });
    const first = await save(1);
    assert.deepEqual(first.data, { version: 2, configuration: config });
    assert.deepEqual(await save(1), { status: 409, body: "{}", data: {} });
    assert.equal((await save("2")).status, 409, "the same value of another type");
    assert.equal((await ask(d, "PUT", "/api/org/demo-org/pbx/policy", { json: "{bad" })).status, 409);
    assert.deepEqual((await ask(d, "GET", "/api/org/demo-org/pbx/policy")).data, { version: 2, configuration: config });
  });

  test("monitoring, permissions and airtime", async () => {
    const d = await load();
    const live = async () => (await ask(d, "GET", "/api/org/o/live/calls")).data.calls[0];
    assert.deepEqual((await ask(d, "POST", "/api/org/o/monitoring/start", { json: '{"agentExtension":"1007","mode":"WHISPER"}' })).data, {});
    assert.deepEqual(Object.values(await live()).slice(-3), ["m1", "WHISPER", "1001"]);
    await ask(d, "POST", "/api/org/o/monitoring/zz/mode", { json: '{"mode":"BARGE"}' });
    assert.equal((await live()).monitorMode, "BARGE");
    await ask(d, "DELETE", "/api/org/o/monitoring/m1");
    assert.deepEqual(Object.values(await live()).slice(-3), [null, null, null]);
    const perms = (await ask(d, "GET", "/api/org/o/agent-state/permissions")).data;
    assert.equal(perms[0].role, "ORG_ADMIN");
    assert.equal(Object.keys(perms[0].rights).length, 9);
    assert.ok(Object.values(perms[0].rights).every((v) => v === true));
    assert.deepEqual((await ask(d, "GET", "/api/airtime/balance/o")).data, { balance: 2467.83 });
  });

  test("odd input never rejects", async () => {
    const d = await load();
    const answers = await Promise.all([
      d.demoFetch(undefined, undefined, undefined, undefined),
      d.demoFetch("PUT", 42, "form", { not: "text" }),
      d.demoFetch("PUT", "/api/org/o/pbx/policy", null, "\u0000"),
      d.demoFetch("POST", "/api/org/o/devices", null, "{}"),
      advance(150),
    ]);
    assert.deepEqual(answers.slice(0, 4).map((a) => a.status), [404, 404, 409, 404]);
  });
});

describe("demo phone", () => {
  const M1 = demo.DEMO_MOBILES[0];
  // Each script: [ms, action] steps; the log holds "ms event detail" lines, and "ms !message" for rejections.
  const scripts = [
    ["start reports registered after 300 ms", [[0, "start"]], ["300 state registered"]],
    ["stop cancels the pending registered", [[0, "start"], [100, "stop"]], ["100 state off"]],
    ["a second start restarts the wait", [[0, "start"], [200, "start"]], ["500 state registered"]],
    ["an outgoing call is established after 1500 ms", [[0, "call 555"]], ['0 outgoing {"number":"555"}', "1500 established"]],
    ["hang-up before 1500 ms: ended, never established", [[0, "call 555"], [1000, "hangup"]],
      ['0 outgoing {"number":"555"}', "1000 ended"]],
    ["the old call's timer does not establish the next call", [[0, "call 1"], [500, "hangup"], [600, "call 2"]],
      ['0 outgoing {"number":"1"}', "500 ended", '600 outgoing {"number":"2"}', "2100 established"]],
    ["a second call while on a call is refused", [[0, "call 1"], [100, "call 2"]],
      ['0 outgoing {"number":"1"}', "100 !You are already on a call.", "1500 established"]],
    ["ring and answer", [[0, "ring"], [200, "answer"], [300, "answer"], [400, "hangup"]],
      [`0 incoming {"number":"${M1}","name":"Client One"}`, "200 established", "400 ended"]],
    ["answer acts only on an incoming call", [[0, "answer"], [10, "call 9"], [20, "answer"]],
      ['10 outgoing {"number":"9"}', "1510 established"]],
    ["ring during a call raises nothing", [[0, "call 9"], [10, "ring"]], ['0 outgoing {"number":"9"}', "1500 established"]],
    ["hang-up without a call raises nothing", [[0, "hangup"]], []],
    ["stop during a call: ended, then off", [[0, "ring"], [50, "stop"]],
      [`0 incoming {"number":"${M1}","name":"Client One"}`, "50 ended", "50 state off"]],
    ["stopped phone: no ring, no call, until start", [[0, "stop"], [10, "ring"], [20, "call 1"], [30, "start"], [40, "ring 7 Seven"]],
      ["0 state off", "20 !Not connected to the phone system yet.", '40 incoming {"number":"7","name":"Seven"}', "330 state registered"]],
  ];

  for (const [label, steps, want] of scripts) {
    test(label, async () => {
      const phone = new demo.DemoPhone();
      const t0 = Date.now();
      const log = [];
      for (const type of ["state", "incoming", "outgoing", "established", "ended"]) {
        phone.addEventListener(type, (e) => {
          const detail = e.detail == null ? "" : " " + (typeof e.detail === "string" ? e.detail : JSON.stringify(e.detail));
          log.push(`${Date.now() - t0} ${type}${detail}`);
        });
      }
      for (const [at, action] of steps) {
        await advance(t0 + at - Date.now());
        const [verb, ...args] = action.split(" ");
        const r = phone[verb](...args);
        if (r && typeof r.then === "function") r.catch((e) => log.push(`${Date.now() - t0} !${e.message}`));
        await flush();
      }
      await advance(3000);
      assert.deepEqual(log, want);
    });
  }

  test("state, flags and a new call's fresh flags", async () => {
    const phone = new demo.DemoPhone();
    assert.deepEqual([phone.state, phone.session, phone.incoming, phone.muted, phone.held], ["registered", null, false, false, false]);
    await phone.start({});
    phone.ring();
    assert.deepEqual([phone.session, phone.incoming], [{ number: M1 }, true]);
    phone.setMuted(true);
    await phone.setHeld(true);
    assert.deepEqual([phone.muted, phone.held], [true, true]);
    await phone.hangup();
    await phone.call("1002");
    assert.deepEqual([phone.session, phone.incoming, phone.muted, phone.held], [{ number: "1002" }, false, false, false]);
    await phone.stop();
    assert.equal(phone.state, "off");
    assert.equal(phone.session, null);
    await phone.start();
    assert.equal(phone.state, "registered");
    assert.ok(!("cfg" in phone) && !("resume" in phone) && !("suspend" in phone));
    await advance(400);
  });
});

describe("demo recording", () => {
  function decode(buf) {
    const v = new DataView(buf);
    const text = (at) => String.fromCharCode(...new Uint8Array(buf, at, 4));
    const samples = new Int16Array(buf.slice(44));
    return {
      head: [text(0), v.getUint32(4, true), text(8), text(12), v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true),
        v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true), text(36), v.getUint32(40, true)],
      samples,
    };
  }

  test("decodes as four seconds of 8 kHz mono tone switching every half second", async () => {
    const p = demo.demoRecording();
    await advance(300);
    const buf = await p;
    assert.equal(buf.byteLength, 64044);
    const { head, samples } = decode(buf);
    assert.deepEqual(head, ["RIFF", 64036, "WAVE", "fmt ", 16, 1, 1, 8000, 16000, 2, 16, "data", 64000]);
    assert.equal(samples.length, 32000);
    const peak = samples.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
    assert.ok(peak >= 5990 && peak <= 6000, `peak ${peak}`);
    assert.equal(samples[0], 0);
    assert.ok(Math.abs(samples[4001] - 2529) <= 1, `sample 4001 is ${samples[4001]}`);
    for (let half = 0; half < 8; half++) {
      let crossings = 0;
      for (let i = half * 4000 + 1; i < (half + 1) * 4000; i++) if ((samples[i - 1] < 0) !== (samples[i] < 0)) crossings++;
      const want = half % 2 === 0 ? 439 : 553;
      assert.ok(Math.abs(crossings - want) <= 2, `half ${half}: ${crossings} crossings`);
    }
  });

  test("a new buffer on each call, and not before 300 ms", async () => {
    let first = null;
    const p1 = demo.demoRecording().then((b) => { first = b; });
    const p2 = demo.demoRecording();
    await advance(299, 1);
    assert.equal(first, null);
    await advance(1);
    await p1;
    const second = await p2;
    assert.notEqual(first, second);
    new Uint8Array(first).fill(0);
    assert.equal(decode(second).head[0], "RIFF");
  });
});
