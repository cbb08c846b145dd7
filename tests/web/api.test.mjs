// Service client with a host bridge: error mapping, sign-in, endpoints, token renewal, sign-out cut-off, vault.
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createFakeHost } from "./fake-host.js";

const host = createFakeHost({ password: "pw" });
globalThis.hostBridge = host.bridge;
const { Api, ApiError, vault, normalizeWorkspace, SESSION_EXPIRED, PRESENCE } = await import("../../web/api.js");

const UNREACHABLE = "We couldn't reach Brevlo. Check your connection and try again.";
const OFFLINE = "You are offline. Check your connection and try again.";
const SIGNED_OUT = "Signed out.";

const flush = () => new Promise((resolve) => setImmediate(resolve));
const flushAll = async () => { for (let i = 0; i < 5; i++) await flush(); };

function setOnline(onLine) {
  Object.defineProperty(globalThis, "navigator", { value: { onLine }, configurable: true, writable: true });
}

function session(over = {}) {
  return {
    accessToken: "t1", refreshToken: "r1", name: "Ann", userEmail: "ann@acme.test", role: "AGENT",
    agentId: "ag1", agentCode: null, pbxExtension: "2001", orgId: "org1", orgName: "Acme", workspace: "acme",
    ...over,
  };
}

/** Settles a promise into {value} or {error} so that tests can look at either. */
const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));

function assertApiError(e, status, message, aborted = false) {
  assert.ok(e instanceof ApiError, `expected ApiError, got ${e}`);
  assert.equal(e.name, "ApiError");
  assert.equal(e.status, status);
  assert.equal(e.message, message);
  assert.equal(e.aborted, aborted);
}

beforeEach(() => {
  host.reset();
  delete globalThis.navigator;
});

describe("normalizeWorkspace", () => {
  const cases = [
    ["Acme", "acme"],
    ["  ACME \n", "acme"],
    ["acme.brevlo.example", "acme"],
    ["https://acme.brevlo.example:8443/home?x=1", "acme"],
    ["acme..brevlo.example", "acme"],
    ["a.b.c.d", "a"],
    ["brevlo.example", ""],
    ["..acme..", "acme"],
    ["acme:8080", "acme"],
    ["http://acme/", "acme"],
    ["ac_me", ""],
    ["acmé", ""],
    ["user@acme.brevlo.example", ""],
    ["https://user@acme.brevlo.example", ""],
    ["https://user:pw@acme.example.com", ""],
    ["a".repeat(63), "a".repeat(63)],
    ["a".repeat(64), ""],
    ["api", ""],
    ["api.brevlo.example", ""],
    ["www", ""],
    ["voiceadmin", ""],
    ["-acme", ""],
    ["acme-", ""],
    ["ac--me", "ac--me"],
    ["", ""],
    ["...", ""],
    [null, ""],
    [undefined, ""],
    [42, "42"],
    [Object.create(null), ""],
  ];
  for (const [input, want] of cases) {
    test(`${JSON.stringify(String(typeof input === "object" && input ? "{}" : input))} -> ${JSON.stringify(want)}`, () => {
      assert.equal(normalizeWorkspace(input), want);
    });
  }
});

test("PRESENCE is the frozen menu table", () => {
  assert.deepEqual(PRESENCE.map(([k]) => k), ["AVAILABLE", "LUNCH_BREAK", "AWAY", "BUSINESS_TRIP", "DO_NOT_DISTURB", "OFF_WORK"]);
  assert.equal(PRESENCE[4][1], "Do not disturb");
  assert.ok(Object.isFrozen(PRESENCE) && PRESENCE.every(Object.isFrozen));
});

describe("error mapping", () => {
  // [answer of the `api` command (a function may throw a rejection text), online, status, message]
  const rows = [
    ["rejection, online", () => { throw "timeout"; }, true, 0, UNREACHABLE],
    ["rejection, offline", () => { throw "network"; }, false, 0, OFFLINE],
    ["argument error", () => { throw "invalid args `req` for command `api`: missing field `path`"; }, true, 0, UNREACHABLE],
    ["401 empty", { status: 401, body: "" }, true, 401, "Wrong email or password."],
    ["403 not json", { status: 403, body: "not json" }, true, 403, "This account cannot use the Brevlo app."],
    ["404 null", { status: 404, body: "null" }, true, 404, "Not found."],
    ["409 list", { status: 409, body: "[]" }, true, 409, "Request failed (409)."],
    ["500 text", { status: 500, body: '"broken"' }, true, 500, "The server is having trouble. Try again shortly."],
    ["503 blank error_message, message", { status: 503, body: '{"error_message":" \\t","message":"Back soon"}' }, true, 503, "Back soon"],
    ["403 error_message wins", { status: 403, body: '{"error_message":"Account archived","message":"x"}' }, true, 403, "Account archived"],
    ["409 non-text fields", { status: 409, body: '{"error_message":42,"message":["m"]}' }, true, 409, "Request failed (409)."],
    ["401 blank fields", { status: 401, body: '{"error_message":"","message":"\\n"}' }, true, 401, "Wrong email or password."],
    ["302 not followed", { status: 302, body: "" }, true, 302, "Request failed (302)."],
    ["500 without body", { status: 500 }, true, 500, "The server is having trouble. Try again shortly."],
    ["answer null", null, true, 0, UNREACHABLE],
    ["answer text", "200", false, 0, OFFLINE],
    ["status as text", { status: "200", body: "{}" }, true, 0, UNREACHABLE],
    ["fractional status", { status: 200.5, body: "{}" }, true, 0, UNREACHABLE],
  ];
  for (const [label, answer, online, status, message] of rows) {
    test(label, async () => {
      setOnline(online);
      host.routes["POST /login"] = typeof answer === "function" ? answer : () => answer;
      const { error } = await outcome(Api.login("acme", "a@b.c", "pw"));
      assertApiError(error, status, message);
    });
  }

  test("failing statuses with bodies that carry no usable text get the status's own text", async () => {
    const own = { 401: "Wrong email or password.", 403: "This account cannot use the Brevlo app.", 404: "Not found.",
      409: "Request failed (409).", 500: "The server is having trouble. Try again shortly." };
    const bodies = ["", "not json", "null", "[]", '"Some text"', "42", '{"error_message":" ","message":""}',
      '{"error_message":1,"message":{"a":"b"}}', '[{"error_message":"in a list"}]'];
    for (const [status, text] of Object.entries(own)) {
      for (const body of bodies) {
        host.routes["POST /login"] = { status: Number(status), body };
        assertApiError((await outcome(Api.login("acme", "a@b.c", "pw"))).error, Number(status), text);
      }
    }
  });

  test("a throwing invoke counts as a rejection", async () => {
    const invoke = host.bridge.invoke;
    host.bridge.invoke = () => { throw new Error("boom"); };
    try {
      const { error } = await outcome(new Api(session()).presence());
      assertApiError(error, 0, UNREACHABLE);
    } finally {
      host.bridge.invoke = invoke;
    }
  });

  test("2xx with an empty, non-JSON or missing body gives null; lists stay lists", async () => {
    const api = new Api(session());
    for (const answer of [{ status: 200, body: "" }, { status: 204, body: "<html>" }, { status: 200 }, { status: 200, body: 7 }]) {
      host.routes["GET /api/org/org1/presence/mine"] = answer;
      host.routes["GET /api/contacts/all"] = answer;
      host.routes["GET /api/calls/in-org/org1"] = answer;
      assert.equal(await api.presence(), null);
      assert.deepEqual(await api.contacts(), []);
      assert.deepEqual(await api.recentCalls(), []);
    }
    host.routes["GET /api/calls/in-org/org1"] = { status: 200, body: '{"content":{"a":1}}' };
    host.routes["GET /api/contacts/all"] = { status: 200, body: '{"items":[]}' };
    assert.deepEqual(await api.recentCalls(), []);
    assert.deepEqual(await api.contacts(), []);
  });
});

describe("login", () => {
  test("sends the form with the e-mail trimmed and the password as typed", async () => {
    host.login = { accessToken: "tok" };
    await Api.login("acme", "  ann@acme.test \t", "  pw  ").catch(() => {});
    assert.deepEqual(host.requests(), [
      { method: "POST", path: "/login", workspace: "acme", token: null, json: null, form: [["email", "ann@acme.test"], ["password", "  pw  "]] },
    ]);
  });

  test("builds the session in field order with the defaults", async () => {
    host.login = {
      accessToken: "tok", refreshToken: 0, name: null, userEmail: false, role: "", agentId: "", agentCode: 7,
      pbxExtension: undefined, orgName: "Acme", workspace: "other", extra: true,
    };
    const s = await Api.login("acme", " ann@acme.test ", "pw");
    assert.deepEqual(Object.entries(s), [
      ["accessToken", "tok"], ["refreshToken", ""], ["name", ""], ["userEmail", "ann@acme.test"], ["role", ""],
      ["agentId", ""], ["agentCode", 7], ["pbxExtension", null], ["orgId", null], ["orgName", "Acme"], ["workspace", "acme"],
    ]);
  });

  for (const [label, body] of [["no token", "{}"], ["empty token", '{"accessToken":""}'], ["numeric token", '{"accessToken":5}'],
    ["a list", '["tok"]'], ["null", "null"], ["empty body", ""]]) {
    test(`an answer with ${label} fails the sign-in`, async () => {
      host.routes["POST /login"] = { status: 200, body };
      assertApiError((await outcome(Api.login("acme", "a", "pw"))).error, 0, "Sign-in failed. Please try again.");
    });
  }

  test("a 401 is a refusal, not a renewal", async () => {
    const { error } = await outcome(Api.login("acme", "a", "nope"));
    assertApiError(error, 401, "Wrong password here.");
    assert.equal(host.calls.length, 1);
  });
});

describe("endpoints", () => {
  // Identifiers that encoding changes: a blank, a slash, a question mark.
  const ids = { orgId: "a b/c", agentId: "ag/1" };
  const org = "a%20b%2Fc";
  const rows = [
    [(a) => a.sipConfig(), "GET", "/api/agents/ag%2F1/sip-config", null],
    [(a) => a.recentCalls(), "GET", `/api/calls/in-org/${org}?page=0&size=50`, null],
    [(a) => a.recentCalls(2, 200), "GET", `/api/calls/in-org/${org}?page=2&size=200`, null],
    [(a) => a.contacts(), "GET", `/api/contacts/all?orgId=${org}`, null],
    [(a) => a.presence(), "GET", `/api/org/${org}/presence/mine`, null],
    [(a) => a.setPresence("AWAY"), "PUT", `/api/org/${org}/presence/mine`, '{"state":"AWAY"}'],
    [(a) => a.setPresence("AWAY", "back at 2"), "PUT", `/api/org/${org}/presence/mine`, '{"state":"AWAY","note":"back at 2"}'],
    [(a) => a.rolePermissions(), "GET", `/api/org/${org}/agent-state/permissions`, null],
    [(a) => a.liveCalls(), "GET", `/api/org/${org}/live/calls`, null],
    [(a) => a.liveAgents(), "GET", `/api/org/${org}/live/agents`, null],
    [(a) => a.pausedAgents(), "GET", `/api/org/${org}/agent-state/paused`, null],
    [(a) => a.monitorStart("1002", "LISTEN"), "POST", `/api/org/${org}/monitoring/start`, '{"agentExtension":"1002","mode":"LISTEN"}'],
    [(a) => a.monitorMode("m 1", "BARGE"), "POST", `/api/org/${org}/monitoring/m%201/mode`, '{"mode":"BARGE"}'],
    [(a) => a.monitorStop("m 1"), "DELETE", `/api/org/${org}/monitoring/m%201`, null],
    [(a) => a.pbxPolicy(), "GET", `/api/org/${org}/pbx/policy`, null],
    [(a) => a.savePbxPolicy(3, { timezone: "UTC", x: { y: [1] } }), "PUT", `/api/org/${org}/pbx/policy`,
      '{"version":3,"configuration":{"timezone":"UTC","x":{"y":[1]}}}'],
    [(a) => a.airtimeBalance(), "GET", `/api/airtime/balance/${org}`, null],
    [(a) => a.archiveAgent("ag/1"), "PATCH", "/api/agents/ag%2F1/archive", "{}"],
    [(a) => a.unarchiveAgent("ag/1"), "PATCH", "/api/agents/ag%2F1/unarchive", "{}"],
    [(a) => a.registerPushDevice({ apnsEnvironment: "sandbox", deviceLabel: "Mac", appVersion: "1.0", token: "pt", installId: "i1" }),
      "POST", `/api/org/${org}/devices`,
      '{"installId":"i1","platform":"IOS","transport":"APNS_VOIP","pushToken":"pt","appVersion":"1.0","deviceLabel":"Mac"}'],
    [(a) => a.unregisterPushDevice("i?d"), "DELETE", `/api/org/${org}/devices/i%3Fd`, null],
  ];

  test("each method sends its method, path and JSON text; encoded segments are refused by the relay", async () => {
    const api = new Api(session(ids));
    for (const [call, method, path, json] of rows) {
      host.reset();
      const { value, error } = await outcome(call(api));
      assert.deepEqual(host.requests(), [{ method, path, workspace: "acme", token: "t1", json, form: null }], path);
      if (path.startsWith("/api/contacts/")) assert.deepEqual(value, [], path);
      else assertApiError(error, 0, UNREACHABLE);
    }
  });

  test("plain identifiers pass the relay and resolve to the parsed answer", async () => {
    const api = new Api(session());
    host.routes["GET /api/org/org1/live/calls"] = { status: 200, body: '{"known":false,"calls":[]}' };
    assert.deepEqual(await api.liveCalls(), { known: false, calls: [] });
    assert.deepEqual(await api.archiveAgent("a3"), { ok: true, method: "PATCH", path: "/api/agents/a3/archive" });
  });

  test("a null orgId leaves the segment empty", async () => {
    const api = new Api(session({ orgId: null }));
    assert.equal(api.org, "");
    assertApiError((await outcome(api.presence())).error, 0, UNREACHABLE);
    assert.equal(host.requests()[0].path, "/api/org//presence/mine");
  });
});

describe("recording", () => {
  const rows = [
    ["http 404", 404, "No recording was kept for this call."],
    ["http 403", 403, "You are not allowed to hear this recording."],
    ["http 500", 500, "The server is having trouble. Try again shortly."],
    ["http 418", 418, "Request failed (418)."],
    ["too large", 0, UNREACHABLE],
    ["timeout", 0, UNREACHABLE],
    ["http 40x", 0, UNREACHABLE],
    ["http 404 ", 0, UNREACHABLE],
    ["HTTP 404", 0, UNREACHABLE],
    [new Uint8Array(4), 0, UNREACHABLE],
    [null, 0, UNREACHABLE],
  ];
  for (const [answer, status, message] of rows) {
    test(`${typeof answer === "string" ? JSON.stringify(answer) : String(answer)} -> ${status}`, async () => {
      setOnline(false); // the offline text is never used here
      host.recordingAnswer = answer;
      assertApiError((await outcome(new Api(session()).recording("a.wav"))).error, status, message);
    });
  }

  test("fetches the bytes with the session's workspace, token and encoded path", async () => {
    host.recordingAnswer = new Uint8Array([1, 2, 3]).buffer;
    const bytes = await new Api(session()).recording("2026/05 call#1.wav");
    assert.deepEqual([...new Uint8Array(bytes)], [1, 2, 3]);
    assert.deepEqual(host.named("recording").map((c) => c.args), [
      { workspace: "acme", token: "t1", path: "/api/recordings/proxy-by-name?file=2026%2F05%20call%231.wav" },
    ]);
  });

  test("two dots in the file name are refused by the relay", async () => {
    assertApiError((await outcome(new Api(session()).recording("a..wav"))).error, 0, UNREACHABLE);
  });
});

describe("renewal", () => {
  test("three 401s in flight share one refresh and are each repeated once with the new token", async () => {
    host.deferred = true;
    const renewed = [];
    const old = session({ accessToken: "t0" });
    const frozen = structuredClone(old);
    const api = new Api(old, (s) => renewed.push(s));
    const calls = [outcome(api.contacts()), outcome(api.presence()), outcome(api.liveCalls())];
    await flush();
    assert.equal(host.serveAll(), 3); // three 401s
    await flushAll();
    assert.equal(host.queue.length, 1, "one refresh");
    assert.deepEqual(host.queue[0].req, { method: "POST", path: "/api/auth/refresh", workspace: "acme", token: null, json: '{"refreshToken":"r1"}', form: null });
    host.serveAll();
    await flushAll();
    assert.deepEqual(host.queue.map((q) => q.req.token), ["t2", "t2", "t2"]);
    host.serveAll();
    const results = await Promise.all(calls);
    assert.ok(results.every((r) => r.error === undefined));
    assert.equal(host.refreshCount, 1);
    assert.equal(api.refreshing, null);
    assert.deepEqual(old, frozen, "the old session object is unchanged");
    assert.equal(api.session.accessToken, "t2");
    assert.deepEqual({ ...api.session, accessToken: "t0" }, frozen);
    assert.deepEqual(renewed, [api.session]);
  });

  const failures = [
    ["refused", (h) => { h.refreshAnswer = { status: 401, body: '{"error":"expired"}' }; }, {}],
    ["network failure", (h) => { h.refreshAnswer = "network"; }, {}],
    ["answer without token", (h) => { h.refreshAnswer = { status: 200, body: '{"accessToken":""}' }; }, {}],
    ["empty answer", (h) => { h.refreshAnswer = { status: 200, body: "" }; }, {}],
    ["no refresh token", () => {}, { refreshToken: "" }],
  ];
  for (const [label, arrange, over] of failures) {
    test(`a failed renewal (${label}) rejects every waiter with SESSION_EXPIRED`, async () => {
      arrange(host);
      let changed = 0;
      const api = new Api(session({ accessToken: "t0", ...over }), () => changed++);
      const results = await Promise.all([outcome(api.contacts()), outcome(api.presence()), outcome(api.recording("a.wav"))]);
      for (const { error } of results) assertApiError(error, 401, SESSION_EXPIRED);
      const refreshes = host.requests().filter((r) => r.path === "/api/auth/refresh").length;
      assert.equal(refreshes, over.refreshToken === "" ? 0 : 1);
      assert.equal(host.calls.length, 3 + refreshes, "no retries");
      assert.equal(changed, 0);
      assert.equal(api.session.accessToken, "t0");
    });
  }

  test("a 401 on the repeat gives the answer's text and no second refresh", async () => {
    host.routes["GET /api/org/org1/presence/mine"] = { status: 401, body: '{"message":"Account locked"}' };
    const api = new Api(session({ accessToken: "t0" }));
    assertApiError((await outcome(api.presence())).error, 401, "Account locked");
    assert.equal(host.refreshCount, 1);
    assert.equal(host.calls.length, 3);
  });

  test("recording shares the refresh with requests", async () => {
    host.deferred = true;
    host.recordingAnswer = new Uint8Array([9]).buffer;
    const api = new Api(session({ accessToken: "t0" }));
    const rec = outcome(api.recording("a.wav"));
    const list = outcome(api.contacts());
    await flush();
    host.serveAll();
    await flushAll();
    assert.deepEqual(host.queue.map((q) => q.req?.path), ["/api/auth/refresh"]);
    host.serveAll();
    await flushAll();
    assert.deepEqual(host.queue.map((q) => q.name), ["recording", "api"]);
    assert.equal(host.queue[0].args.token, "t2");
    host.serveAll();
    assert.deepEqual([...new Uint8Array((await rec).value)], [9]);
    assert.equal((await list).error, undefined);
  });

  test("a throwing or rejecting callback does not undo the renewal", async () => {
    for (const cb of [() => { throw new Error("store"); }, () => Promise.reject(new Error("store"))]) {
      host.reset();
      const api = new Api(session({ accessToken: "t0" }), cb);
      assert.equal((await outcome(api.presence())).error, undefined);
      assert.equal(api.session.accessToken, "t2");
    }
  });
});

describe("close at sign-out", () => {
  test("a refresh that settles after close stores nothing, sends nothing and changes nothing", async () => {
    host.deferred = true;
    const old = session({ accessToken: "t0" });
    host.stored = JSON.stringify(old);
    const api = new Api(old, (s) => vault.save(s));
    const pending = outcome(api.contacts());
    await flush();
    host.serveAll();
    await flushAll();
    assert.equal(host.queue[0].req.path, "/api/auth/refresh");
    api.close();
    await vault.clear();
    assertApiError((await pending).error, 0, SIGNED_OUT, true);
    const before = host.calls.length;
    host.serveAll();
    await flushAll();
    assert.equal(host.stored, null);
    assert.equal(host.calls.length, before, "nothing more is invoked");
    assert.equal(api.session, old);
    assert.equal(api.session.accessToken, "t0");
    assert.ok(api.closed);
  });

  test("pending and later calls reject as aborted without sending", async () => {
    host.deferred = true;
    const api = new Api(session());
    const inFlight = [outcome(api.presence()), outcome(api.recording("a.wav"))];
    await flush();
    api.close();
    api.close();
    for (const { error } of await Promise.all(inFlight)) assertApiError(error, 0, SIGNED_OUT, true);
    const sent = host.calls.length;
    for (const call of [(a) => a.contacts(), (a) => a.recording("a.wav"), (a) => a.authed("GET", "/api/x")]) {
      assertApiError((await outcome(call(api))).error, 0, SIGNED_OUT, true);
    }
    assert.equal(await api.refresh(), false);
    assert.equal(host.calls.length, sent);
    host.serveAll(); // late answers of the cut-off calls change nothing
    await flushAll();
  });

  test("a demo client is cut off too", async () => {
    const api = new Api(session({ workspace: "demo" }));
    const rec = outcome(api.recording("x"));
    api.close();
    assertApiError((await rec).error, 0, SIGNED_OUT, true);
    assertApiError((await outcome(api.contacts())).error, 0, SIGNED_OUT, true);
  });
});

describe("vault", () => {
  const full = session({ agentCode: "A1" });
  const rows = [
    ["nothing stored", null, null],
    ["not JSON", "{oops", null],
    ["a number", "42", null],
    ["a text", '"t1"', null],
    ["a list", "[]", null],
    ["no token", JSON.stringify({ ...full, accessToken: "" }), null],
    ["token not a text", JSON.stringify({ ...full, accessToken: 1 }), null],
    ["no agent", JSON.stringify({ ...full, agentId: null }), null],
    ["empty agent", JSON.stringify({ ...full, agentId: "" }), null],
    ["no workspace", JSON.stringify({ ...full, workspace: undefined }), null],
    ["workspace not normal", JSON.stringify({ ...full, workspace: "Acme" }), null],
    ["reserved workspace", JSON.stringify({ ...full, workspace: "api" }), null],
    ["full session", JSON.stringify(full), full],
    ["rebuilt", JSON.stringify({ extra: 1, workspace: "acme", agentId: 5, accessToken: "t", name: 42, orgName: null, role: null }),
      { accessToken: "t", refreshToken: "", name: "", userEmail: "", role: "", agentId: 5, agentCode: null,
        pbxExtension: null, orgId: null, orgName: null, workspace: "acme" }],
  ];
  for (const [label, stored, want] of rows) {
    test(`load: ${label}`, async () => {
      host.stored = stored;
      const got = await vault.load();
      assert.deepEqual(got, want);
      if (got) assert.deepEqual(Object.keys(got), Object.keys(full));
    });
  }

  test("load: a store failure gives null", async () => {
    host.stored = JSON.stringify(full);
    host.storeFailure = "Platform secure storage failure: Windows error code 5";
    assert.equal(await vault.load(), null);
  });

  test("save and clear swallow every failure", async () => {
    await vault.save(full);
    assert.deepEqual(JSON.parse(host.stored), full);
    assert.deepEqual(await vault.load(), full);
    assert.equal(await vault.save({ ...full, name: "é".repeat(40000) }), undefined);
    assert.deepEqual(JSON.parse(host.stored), full, "too large keeps the old session");
    host.storeFailure = "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    assert.equal(await vault.save(full), undefined);
    assert.equal(await vault.clear(), undefined);
    host.storeFailure = null;
    await vault.clear();
    assert.equal(host.stored, null);
    assert.deepEqual(host.calls.map((c) => c.name),
      ["session_save", "session_load", "session_save", "session_save", "session_clear", "session_clear"]);
  });
});

describe("demo workspace with the host present", () => {
  afterEach(() => { delete globalThis.location; });

  test("demo requests and recordings never reach the host; the query key does not count", async () => {
    globalThis.location = { search: "?demo" };
    const s = await Api.login("demo", "x@example.com", "trog");
    const api = new Api(s);
    assert.equal((await api.contacts()).length, 7);
    assert.equal((await api.recording("demo-0.wav")).byteLength, 64044);
    assert.equal(host.calls.length, 0);
    assertApiError((await outcome(Api.login("acme", "a", "trog"))).error, 401, "Wrong password here.");
  });
});
