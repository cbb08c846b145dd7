// Service client in a plain browser (no host bridge): the demo query key, the app-only refusal, a silent vault.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createFakeHost } from "./fake-host.js";

delete globalThis.hostBridge;
const { Api, ApiError, vault } = await import("../../web/api.js");
const { isDemo, DEMO_PASSWORD } = await import("../../web/demo.js");

const NEEDS_APP = "Open Brevlo as an app to sign in.";
const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));

function setLocation(value) {
  Object.defineProperty(globalThis, "location", { value, configurable: true, writable: true });
}

afterEach(() => { delete globalThis.location; });

test("the demo query key", () => {
  const rows = [
    [undefined, "acme", false],
    [undefined, undefined, false],
    [undefined, "demo", true],
    [{ search: "" }, "acme", false],
    [{ search: "?demo" }, "acme", true],
    [{ search: "?demo" }, undefined, true],
    [{ search: "?x=1&demo=0" }, "acme", true],
    [{ search: "?demox=1" }, "acme", false],
    [{ href: "http://127.0.0.1/?demo" }, "acme", true],
  ];
  for (const [loc, workspace, want] of rows) {
    if (loc) setLocation(loc);
    else delete globalThis.location;
    assert.equal(isDemo(workspace), want, `${JSON.stringify(loc)} ${workspace}`);
  }
});

test("without the demo key only the demo workspace answers", async () => {
  for (const call of [() => Api.login("acme", "a@b.c", "pw"), () => new Api({ workspace: "acme", accessToken: "t" }).recording("a.wav")]) {
    const { error } = await outcome(call());
    assert.ok(error instanceof ApiError);
    assert.equal(error.status, 0);
    assert.equal(error.message, NEEDS_APP);
  }
  const s = await Api.login("demo", " someone@example.com ", DEMO_PASSWORD);
  assert.equal(s.workspace, "demo");
  assert.equal(s.pbxExtension, "1001");
});

test("with the demo key any workspace signs in to the demo and keeps its label", async () => {
  setLocation({ search: "?demo" });
  const s = await Api.login("acme", "anyone@example.com", DEMO_PASSWORD);
  assert.equal(s.workspace, "acme");
  assert.equal(s.name, "Demo User");
  assert.equal(s.role, "ORG_ADMIN");
  assert.equal(s.orgName, "Demo Company Ltd");
  const { error } = await outcome(Api.login("acme", "anyone@example.com", "nope"));
  assert.equal(error.status, 401);
  assert.equal(error.message, `In the demo workspace the password is "${DEMO_PASSWORD}".`);
  const api = new Api(s);
  assert.equal((await api.recording("demo-3.wav")).byteLength, 64044);
  assert.deepEqual(await api.presence(), { extension: "1001", state: "AVAILABLE" });
});

test("the vault stores and loads nothing, and a bridge that appears later is ignored", async () => {
  assert.equal(await vault.load(), null);
  assert.equal(await vault.save({ accessToken: "t" }), undefined);
  assert.equal(await vault.clear(), undefined);
  const host = createFakeHost();
  host.stored = JSON.stringify({ accessToken: "t", agentId: "a", workspace: "acme" });
  globalThis.hostBridge = host.bridge;
  try {
    assert.equal(await vault.load(), null);
    await vault.save({ accessToken: "t" });
    assert.equal(host.calls.length, 0);
  } finally {
    delete globalThis.hostBridge;
  }
});
