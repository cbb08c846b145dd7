// Admin tab through the real service client: request shapes and the texts of failing answers.
import "../support/lima-tz.mjs";
import { test } from "node:test";
import assert from "node:assert/strict";
import { installDom, makeHelpers, policyFixture, flush, textOf, rowsOf } from "../support/admin-dom.mjs";

// The host bridge is looked up once when the client loads: stub it first.
let route = () => ({ status: 404, body: "{}" });
const sent = [];
globalThis.hostBridge = {
  async invoke(command, args) {
    assert.equal(command, "api");
    sent.push(args.req);
    return route(args.req);
  },
};
await installDom();
const { Api, ApiError } = await import("../../web/api.js");
const { createAdmin } = await import("../../web/admin.js");

const SESSION = { accessToken: "tok", refreshToken: "", name: "Ann", userEmail: "a@x", role: "ORG_ADMIN", agentId: "ag1",
  agentCode: null, pbxExtension: "1001", orgId: "org1", orgName: "Org", workspace: "acme" };
const json = (status, value) => ({ status, body: value === undefined ? "" : JSON.stringify(value) });

async function open(routes) {
  await installDom();
  sent.length = 0;
  route = (req) => {
    const key = `${req.method} ${req.path.replace(/\?.*/, "")}`;
    const r = routes[key];
    if (r === undefined) return json(200, key.endsWith("/live/calls") ? { known: true, calls: [] } : key.endsWith("/live/agents") ? { agents: [] } : []);
    return typeof r === "function" ? r(req) : r;
  };
  const h = makeHelpers(ApiError);
  h.api = new Api(SESSION);
  h.admin = createAdmin(h);
  await h.admin.detect();
  h.admin.open();
  await flush(6);
  h.admin.close();
  return h;
}

const POLICY = "GET /api/org/org1/pbx/policy";
const SAVE = "PUT /api/org/org1/pbx/policy";

test("a save is a PUT of version then the whole configuration, unknown fields kept", async () => {
  const h = await open({ [POLICY]: json(200, policyFixture()), [SAVE]: (req) => json(200, { version: 2, ...JSON.parse(req.json) }) });
  $("adm-block-input").value = "0712 345 678";
  $("adm-block-form").dispatchEvent(new window.Event("submit", { cancelable: true }));
  await flush(6);
  const put = sent.find((r) => r.method === "PUT");
  assert.equal(put.path, "/api/org/org1/pbx/policy");
  assert.equal(put.token, "tok");
  const expected = policyFixture().configuration;
  expected.numberRules = [...expected.numberRules, { direction: "INBOUND", action: "BLOCK", pattern: "+254712345678" }];
  assert.equal(put.json, JSON.stringify({ version: 1, configuration: expected }));
  assert.deepEqual(h.toasts, ["+254712345678 is blocked."]);
});

test("failing saves show their text as a toast", async () => {
  const cases = [
    [json(403, {}), "Your account is not allowed to do that."],
    [json(409, {}), "Someone changed the call rules just now. Check them and try again."],
    [json(500, { error_message: "Rules engine is restarting" }), "Rules engine is restarting"],
    [json(502), "The server is having trouble. Try again shortly."],
    [() => Promise.reject("timeout"), "We couldn't reach Brevlo. Check your connection and try again."],
  ];
  for (const [answer, text] of cases) {
    const h = await open({ [POLICY]: json(200, policyFixture()), [SAVE]: answer });
    $("adm-hours").querySelector("button").click();
    await flush(6);
    assert.deepEqual(h.toasts, [text], JSON.stringify(answer));
  }
});

test("failing loads show their text in their own box", async () => {
  await open({
    [POLICY]: json(500, { message: "Policy service unavailable" }),
    "GET /api/org/org1/live/calls": () => Promise.reject("network"),
    "GET /api/org/org1/live/agents": json(403, {}),
    "GET /api/airtime/balance/org1": json(404, {}),
  });
  assert.equal(textOf($("adm-hours")), "Policy service unavailable");
  assert.deepEqual(rowsOf("adm-calls"), ["We couldn't reach Brevlo. Check your connection and try again."]);
  assert.deepEqual(rowsOf("adm-team"), ["Your account is not allowed to do that."]);
  assert.equal(textOf($("adm-balance")), "Airtime — Not available");
});

function $(id) {
  return document.getElementById(id);
}
