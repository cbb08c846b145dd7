// The page in Chromium over loopback: start-up, sign-in, the expiry guard, stale results after sign-out,
// caller names, the connection banner, notifications, layout, the tour, accessibility and `when`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { startRig, openPage, ACME, acmeRoutes, signIn } from "../support/page-rig.mjs";

const require = createRequire(import.meta.url);
const AXE = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

let rig;
before(async () => { rig = await startRig(); }, { timeout: 180_000 });
after(async () => { await rig?.close(); }, { timeout: 180_000 });

const B = (page, fn, arg) => page.evaluate(fn, arg);
const isShown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const calls = (page, cmd, key) => page.evaluate(([c, k]) => __bridge.calls(c, k), [cmd, key]);
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

const DEMO_SESSION = { ...ACME, workspace: "demo", orgId: "demo-org" };
const LOGIN_OK = { status: 200, body: { accessToken: "t1", refreshToken: "r1", name: "Ada", agentId: "ag-1", pbxExtension: "1001", orgId: "org1" } };

// ---- start-up ------------------------------------------------------------------------------------------

test("start-up with a stored session goes straight home; the sign-in form is never shown", async () => {
  const t = await openPage(rig, {
    bridge: { session: ACME, routes: acmeRoutes() },
    before: (ctx) => ctx.addInitScript(() => {
      globalThis.__loginShown = false;
      new MutationObserver(() => {
        const login = document.getElementById("login");
        if (login && !login.hidden) globalThis.__loginShown = true;
      }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
    }),
  });
  const { page } = t;
  await page.waitForSelector("#home:not([hidden])");
  assert.equal(await B(page, () => __loginShown), false);
  assert.equal(await text(page, "app-version"), "1.0.0");
  assert.equal(await isShown(page, "btn-speaker"), false);
  assert.equal(await text(page, "me-name"), "Ada Lovelace");
  assert.equal(await text(page, "me-ext"), "Ext. 1001");
  assert.equal(await text(page, "acc-phone"), "Extension 1001 · acme.brevlo.example");
  assert.equal(await text(page, "acc-detail"), "ada@acme.test · Acme Ltd");
  assert.deepEqual((await calls(page, "speaker")).map((c) => c.args), [{ on: false }]);
  await t.done();
});

test("start-up: stored sessions without token or agent, or not JSON, show sign-in; no extension still enters", async () => {
  const cases = [
    [{ ...ACME, accessToken: "" }, "login"],
    [{ ...ACME, agentId: null }, "login"],
    ["{not json", "login"],
    [{ ...ACME, pbxExtension: null }, "home"],
  ];
  for (const [session, screen] of cases) {
    const t = await openPage(rig, { bridge: { session, routes: acmeRoutes() } });
    await t.page.waitForSelector(`#${screen}:not([hidden])`);
    assert.equal(await isShown(t.page, screen === "login" ? "home" : "login"), false, JSON.stringify(session));
    assert.equal((await calls(t.page, "session_clear")).length, 0, "nothing stored is cleared at start");
    await t.done();
  }
});

test("plain browser with ?demo: workspace prefilled, empty version, no Speaker, sign-in reaches the demo", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  assert.equal(await page.inputValue("#ws"), "demo");
  assert.equal(await text(page, "app-version"), "");
  assert.equal(await isShown(page, "btn-speaker"), false);
  await page.fill("#email", "someone@example.com");
  await page.fill("#password", "nope");
  await page.click("#login-btn");
  await page.waitForSelector("#login-error:not([hidden])");
  assert.match(await text(page, "login-error"), /In the demo workspace the password is "trog"\./);
  await page.fill("#password", "trog");
  await page.click("#login-btn");
  await page.waitForSelector("#home:not([hidden])");
  assert.equal(await text(page, "me-name"), "Demo User");
  assert.equal(await page.inputValue("#password"), "");
  await t.done();
});

// ---- sign-in -------------------------------------------------------------------------------------------

test("sign-in: field checks, answers without an agent, failures and the pasted address", async () => {
  const WS_MSG = "Enter your workspace, the first part of your Brevlo web address.";
  const CRED_MSG = "Enter your email and password.";
  const NO_EXT = "This account has no phone extension. Ask your admin to set you up as an agent.";
  const cases = [
    { name: "bare domain", ws: "brevlo.example", error: WS_MSG, requests: 0 },
    { name: "reserved label", ws: "https://api.brevlo.example/", error: WS_MSG, requests: 0 },
    { name: "blank email", email: "   ", error: CRED_MSG, requests: 0 },
    { name: "empty password", password: "", error: CRED_MSG, requests: 0 },
    { name: "no agent", login: { status: 200, body: { ...LOGIN_OK.body, agentId: null } }, error: NO_EXT, requests: 1, keepsPassword: true },
    { name: "no extension", login: { status: 200, body: { ...LOGIN_OK.body, pbxExtension: "" } }, error: NO_EXT, requests: 1, keepsPassword: true },
    { name: "refused", login: { status: 401, body: { error_message: "This account is archived." } }, error: "This account is archived.", requests: 1 },
    { name: "relay refusal", login: { reject: "network" }, errorRe: /^(You are offline|We couldn't reach Brevlo)\. Check your connection and try again\.$/, requests: 1 },
    { name: "no token", login: { status: 200, body: { name: "x" } }, error: "Sign-in failed. Please try again.", requests: 1 },
    { name: "pasted address", ws: "https://acme.brevlo.example:8443/app?x=1", password: "  spaced  ", login: LOGIN_OK, home: true, requests: 1 },
  ];
  for (const c of cases) {
    const t = await openPage(rig, { bridge: { routes: acmeRoutes({ "POST /login": c.login ?? LOGIN_OK }) } });
    const { page } = t;
    const ws = c.ws ?? "acme";
    const password = c.password ?? "secret";
    await signIn(page, { ws, email: c.email ?? " ada@acme.test ", password });
    if (c.home) await page.waitForSelector("#home:not([hidden])");
    else await page.waitForFunction(() => !document.getElementById("login-error").hidden && !document.getElementById("login-btn").disabled);
    const sent = await calls(page, "api", "POST /login");
    assert.equal(sent.length, c.requests, c.name);
    if (c.error) assert.equal(await text(page, "login-error"), c.error, c.name);
    if (c.errorRe) assert.match(await text(page, "login-error"), c.errorRe, c.name);
    assert.equal(await text(page, "login-btn"), "Sign in", c.name);
    if (c.keepsPassword) {
      assert.equal(await page.inputValue("#password"), password, `${c.name}: password kept`);
      assert.equal((await calls(page, "session_save")).length, 0, `${c.name}: nothing stored`);
    }
    if (c.home) {
      assert.equal(sent[0].args.req.workspace, "acme");
      assert.deepEqual(sent[0].args.req.form, [["email", "ada@acme.test"], ["password", "  spaced  "]]);
      assert.equal(await page.inputValue("#ws"), ws, "the field keeps what was typed");
      const saved = await calls(page, "session_save");
      assert.equal(JSON.parse(saved[0].args.value).accessToken, "t1");
    }
    await t.done();
  }
});

test("sign-in: two quick Enters send one request", async () => {
  const t = await openPage(rig, { bridge: { routes: acmeRoutes({ "POST /login": LOGIN_OK }) } });
  const { page } = t;
  await B(page, () => __bridge.hold("POST /login"));
  await page.fill("#ws", "acme");
  await page.fill("#email", "ada@acme.test");
  await page.fill("#password", "pw");
  await page.press("#password", "Enter");
  await page.press("#password", "Enter");
  assert.equal(await text(page, "login-btn"), "Signing in…");
  await B(page, () => __bridge.release("POST /login"));
  await page.waitForSelector("#home:not([hidden])");
  assert.equal((await calls(page, "api", "POST /login")).length, 1);
  await t.done();
});

// ---- the expiry guard ----------------------------------------------------------------------------------

const ALL_401 = {
  "GET /api/agents/ag-1/sip-config": { status: 401 },
  "GET /api/calls/in-org/org1": { status: 401 },
  "GET /api/contacts/all": { status: 401 },
  "GET /api/org/org1/presence/mine": { status: 401 },
  "GET /api/org/org1/agent-state/permissions": { status: 401 },
  "POST /api/auth/refresh": { status: 401 },
};

test("guard: 401 everywhere with a failed renewal signs out once as expired and starts no phone", async () => {
  const t = await openPage(rig, { bridge: { session: ACME, routes: ALL_401 } });
  const { page } = t;
  await page.waitForSelector("#login:not([hidden])");
  await page.waitForFunction(() => !document.getElementById("login-error").hidden);
  assert.equal(await text(page, "login-error"), "Your sign-in has expired. Please sign in again.");
  await settle(page);
  assert.equal((await calls(page, "session_clear")).length, 1);
  assert.equal((await calls(page, "api", "POST /api/auth/refresh")).length, 1, "one shared renewal");
  assert.equal(await B(page, () => globalThis.__phone?.ua ?? null), null, "the phone never started");
  await t.done();
});

test("guard: a renewal stores the new token; one settling after sign-out stores nothing", async () => {
  const routes = acmeRoutes({
    "GET /api/contacts/all": { seq: [{ status: 401 }, { status: 200, body: [] }] },
    "POST /api/auth/refresh": { status: 200, body: { accessToken: "tok-new" } },
  });
  let t = await openPage(rig, { bridge: { session: ACME, routes } });
  await t.page.waitForFunction(() => __bridge.calls("session_save").length === 1);
  const saved = await calls(t.page, "session_save");
  assert.equal(JSON.parse(saved[0].args.value).accessToken, "tok-new");
  await t.done();

  t = await openPage(rig, { bridge: { session: ACME, routes }, before: (ctx) => ctx.addInitScript(() => __bridge.hold("POST /api/auth/refresh")) });
  const { page } = t;
  await page.waitForFunction(() => __bridge.calls("api", "POST /api/auth/refresh").length === 1);
  await page.click("#account-btn");
  await page.click("#sign-out");
  await page.waitForSelector("#login:not([hidden])");
  await B(page, () => __bridge.release("POST /api/auth/refresh"));
  await settle(page);
  assert.equal((await calls(page, "session_save")).length, 0);
  assert.equal(await B(page, () => __bridge.state.store), null);
  assert.equal(await isShown(page, "login-error"), false);
  await t.done();
});

test("guard: a late 401 of user A after switching to user B leaves B signed in", async () => {
  const B_LOGIN = { status: 200, body: { accessToken: "tok-b", refreshToken: "ref-b", name: "Bea", agentId: "ag-2", pbxExtension: "2002", orgId: "org2" } };
  const routes = acmeRoutes({
    "GET /api/calls/in-org/org1": { status: 401 },
    "POST /api/auth/refresh": { status: 401 },
    "POST /login": B_LOGIN,
    "GET /api/agents/ag-2/sip-config": { status: 500 },
  });
  const t = await openPage(rig, { bridge: { session: ACME, routes }, before: (ctx) => ctx.addInitScript(() => __bridge.hold("GET /api/calls/in-org/org1")) });
  const { page } = t;
  await page.waitForSelector("#home:not([hidden])");
  // Also a guarded step of A's that fails with 401 only after B signed in (not cut off with A's client).
  await page.evaluate(async () => {
    const { guarded } = await import("/app.js");
    globalThis.__late = new Promise((resolve) => { globalThis.__fail = resolve; })
      .then(async () => { const { ApiError } = await import("/api.js"); throw new ApiError(401, "expired"); });
    globalThis.__lateResult = guarded(() => __late);
  });
  await page.click("#account-btn");
  await page.click("#sign-out");
  await page.waitForSelector("#login:not([hidden])");
  await signIn(page, { ws: "acme", email: "bea@acme.test", password: "pw" });
  await page.waitForFunction(() => document.getElementById("me-name").textContent === "Bea");
  await B(page, () => __bridge.release("GET /api/calls/in-org/org1"));
  assert.equal(await B(page, async () => { __fail(); return await __lateResult; }), undefined, "the stale 401 yields nothing");
  await settle(page);
  assert.equal(await isShown(page, "home"), true);
  assert.equal(await isShown(page, "login"), false);
  assert.equal((await calls(page, "session_clear")).length, 1, "only A's own sign-out");
  assert.equal(JSON.parse(await B(page, () => __bridge.state.store)).accessToken, "tok-b");
  await t.done();
});

// ---- stale phone -----------------------------------------------------------------------------------------

test("stale phone: a SIP configuration arriving after sign-out never starts the stopped phone", async () => {
  const t = await openPage(rig, { bridge: { session: ACME, routes: acmeRoutes() }, before: (ctx) => ctx.addInitScript(() => __bridge.hold("GET /api/agents/ag-1/sip-config")) });
  const { page } = t;
  await page.waitForSelector("#home:not([hidden])");
  await B(page, () => {
    globalThis.__starts = 0;
    const start = __phone.start;
    __phone.start = function (...a) { __starts++; return start.apply(this, a); };
  });
  await page.click("#account-btn");
  await page.click("#sign-out");
  await page.waitForSelector("#login:not([hidden])");
  const banner = () => page.evaluate(() => document.getElementById("conn-banner").outerHTML);
  const before = await banner();
  await B(page, () => __bridge.release("GET /api/agents/ag-1/sip-config"));
  await settle(page);
  assert.equal(await B(page, () => __starts), 0, "the stopped phone is never started");
  assert.equal(await B(page, () => __phone.ua ?? null), null);
  assert.equal(await B(page, () => __phone.cfg ?? null), null);
  assert.equal(await banner(), before, "a stale answer changes nothing on the page");
  await t.done();
});

test("stale phone: events of an old phone open nothing after sign-out or a new sign-in", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  const login = async () => {
    await page.fill("#email", "demo@example.com");
    await page.fill("#password", "trog");
    await page.click("#login-btn");
    await page.waitForSelector("#home:not([hidden])");
  };
  await login();
  await B(page, () => { globalThis.__old = __phone; });
  await page.click("#account-btn");
  await page.click("#sign-out");
  await page.waitForSelector("#login:not([hidden])");
  await B(page, () => { __old.emit("incoming", { number: "0712 345 678", name: "Ghost" }); __old.emit("state", "off"); });
  assert.equal(await isShown(page, "call"), false);
  await login();
  assert.notEqual(await B(page, () => __phone === __old), true);
  await B(page, () => { __old.emit("incoming", { number: "0712 345 678", name: "Ghost" }); __old.emit("outgoing", { number: "1" }); });
  assert.equal(await isShown(page, "call"), false);
  assert.equal(await B(page, () => __spy.audioMade), 0);
  await t.done();
});

// ---- names and banner ------------------------------------------------------------------------------------

test("call screen names: contact match, display name first, anonymous, short numbers, markup as text", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  await page.fill("#email", "demo@example.com");
  await page.fill("#password", "trog");
  await page.click("#login-btn");
  await page.waitForSelector("#home:not([hidden])");
  await page.waitForFunction(() => __phone.state === "registered");
  // The contacts are loaded once their list is drawn.
  await page.waitForSelector("#contacts > li:not(.empty)", { state: "attached" });
  const cases = [
    { number: "0712 345 678", name: "", shown: "Client One", line: "0712 345 678", avatar: "CO" },
    { number: "+254712345678", name: "", shown: "Client One", line: "+254712345678", avatar: "CO" },
    { number: "0712345678", name: "Front Desk", shown: "Front Desk", line: "0712345678", avatar: "FD" },
    { number: "anonymous", name: "", shown: "anonymous", line: "", avatar: "svg" },
    { number: "2", name: "", shown: "2", line: "", avatar: "svg" },
    { number: "555", name: "<img src=x onerror=alert(1)>", shown: "<img src=x onerror=alert(1)>", line: "555", avatar: "IS" },
  ];
  for (const c of cases) {
    const got = await B(page, async ([n, name]) => {
      __phone.ring(n, name);
      const $ = (i) => document.getElementById(i);
      const r = {
        shown: $("call-name").textContent, line: $("call-number").textContent,
        avatar: $("call-avatar").querySelector("svg") ? "svg" : $("call-avatar").textContent,
        elements: document.querySelectorAll("#call img").length,
      };
      await __phone.hangup();
      return r;
    }, [c.number, c.name]);
    assert.deepEqual(got, { shown: c.shown, line: c.line, avatar: c.avatar, elements: 0 }, c.number);
  }
  // Outgoing: a contact's number shows its name over the number; an unknown one the number alone.
  await page.click('.tabbar [data-tab="dialer"]');
  for (const [number, shown, line] of [["1002", "Colleague (Accounts)", "1002"], ["0799999999", "0799999999", ""]]) {
    await page.fill("#dial-input", number);
    await page.click("#dial-call");
    await page.waitForSelector("#call:not([hidden])");
    assert.deepEqual([await text(page, "call-name"), await text(page, "call-number"), await text(page, "call-status")], [shown, line, "Calling…"]);
    await page.click("#btn-hangup");
    await page.waitForSelector("#call", { state: "hidden" });
  }
  await t.done();
});

test("connection banner: failed configuration, refused configuration, the demo", async () => {
  const cases = [
    { name: "sip-config 500", sip: { status: 500 }, text: "The server is having trouble. Try again shortly.", bad: true },
    { name: "other platform", sip: { status: 200, body: { pbxType: "FREESWITCH", wsUrl: "wss://sip.brevlo.example/ws", username: "1001", password: "pw" } }, bad: true },
    { name: "missing fields", sip: { status: 200, body: { pbxType: "ASTERISK_ARI", wsUrl: "", username: "1001", password: "" } }, text: "Your extension is not set up yet. Ask your admin.", bad: true },
    { name: "empty answer", sip: { status: 200, body: "" }, text: "Your extension is not set up yet. Ask your admin.", bad: true },
    { name: "demo", demo: true },
  ];
  for (const c of cases) {
    const bridge = c.demo ? { session: DEMO_SESSION, routes: {} } : { session: ACME, routes: acmeRoutes({ "GET /api/agents/ag-1/sip-config": c.sip }) };
    const t = await openPage(rig, { bridge });
    const { page } = t;
    await page.waitForSelector("#home:not([hidden])");
    if (c.demo) {
      await page.waitForSelector("#conn-banner", { state: "hidden" });
    } else {
      await page.waitForSelector("#conn-banner.bad");
      if (c.text) assert.equal(await text(page, "conn-banner"), c.text, c.name);
      else assert.notEqual(await text(page, "conn-banner"), "", c.name);
      assert.equal(await B(page, () => __phone.cfg ?? null), null, `${c.name}: nothing to retry`);
    }
    await t.done();
  }
});

// ---- notifications -------------------------------------------------------------------------------------

test("incoming call: window raised in order, then a notification only while the page has no focus", async () => {
  const cases = [
    { name: "unfocused", focus: false, want: ["unminimize", "show", "setFocus", "notificationAllowed", "showNotification"], notes: [{ title: "Incoming call", body: "Client One" }] },
    { name: "focused", focus: true, want: ["unminimize", "show", "setFocus"], notes: [] },
    { name: "refused", focus: false, allowed: false, permission: "denied", want: ["unminimize", "show", "setFocus", "notificationAllowed", "requestPermission"], notes: [] },
    { name: "asked and granted", focus: false, allowed: false, want: ["unminimize", "show", "setFocus", "notificationAllowed", "requestPermission", "showNotification"], notes: [{ title: "Incoming call", body: "Bob" }], ring: ["0799 111 222", "Bob"] },
  ];
  for (const c of cases) {
    const t = await openPage(rig, { bridge: { session: DEMO_SESSION, routes: {}, focusDocument: c.focus, notifyAllowed: c.allowed ?? true, permission: c.permission ?? "granted" } });
    const { page } = t;
    await page.waitForSelector("#home:not([hidden])");
    await page.waitForFunction(() => __phone.state === "registered");
    await page.waitForFunction(() => document.querySelectorAll("#contacts li, #recents li").length >= 0);
    await B(page, (r) => (r ? __phone.ring(...r) : __phone.ring()), c.ring ?? null);
    await page.waitForSelector("#call:not([hidden])");
    await settle(page);
    assert.deepEqual(await B(page, () => __bridge.state.windowCalls), c.want, c.name);
    assert.deepEqual(await B(page, () => __bridge.state.notifications), c.notes, c.name);
    await t.done();
  }
});

test("incoming call: no notification for a call answered or declined while the window came forward", async () => {
  const cases = [
    { name: "still ringing", act: null, notes: 1 },
    { name: "declined", act: async (page) => { await page.click("#btn-decline"); await page.waitForSelector("#call", { state: "hidden" }); }, notes: 0 },
    { name: "answered", act: async (page) => { await page.click("#btn-answer"); await page.waitForSelector("#call-controls:not([hidden])"); }, notes: 0 },
  ];
  for (const c of cases) {
    const t = await openPage(rig, { bridge: { session: DEMO_SESSION, routes: {}, focusDocument: false } });
    const { page } = t;
    await page.waitForFunction(() => __phone?.state === "registered");
    await B(page, () => { __bridge.hold("window:setFocus"); __phone.ring(); });
    await page.waitForFunction(() => __bridge.state.windowCalls.includes("setFocus"));
    if (c.act) await c.act(page);
    await B(page, () => __bridge.release("window:setFocus"));
    await B(page, () => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await B(page, () => __bridge.state.notifications.length), c.notes, c.name);
    await t.done();
  }
});

// ---- layout ------------------------------------------------------------------------------------------

test("layout: keypad tab below 760 px, keypad column from 760 px; widening from Keypad shows Recents", async () => {
  const t = await openPage(rig, { bridge: { session: DEMO_SESSION, routes: {} }, viewport: { width: 759, height: 760 } });
  const { page } = t;
  await page.waitForSelector("#home:not([hidden])");
  await page.waitForSelector("#conn-banner", { state: "hidden" });
  const shownKeypad = () => page.locator("#tab-dialer").isVisible();
  const keypadBtn = () => page.locator('.tabbar [data-tab="dialer"]').isVisible();
  assert.equal(await shownKeypad(), false);
  assert.equal(await keypadBtn(), true);
  await page.click('.tabbar [data-tab="dialer"]');
  assert.equal(await shownKeypad(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "dial-input");
  await page.setViewportSize({ width: 760, height: 760 });
  await page.waitForFunction(() => !document.getElementById("tab-recents").hidden);
  assert.equal(await shownKeypad(), true, "the keypad column stays");
  assert.equal(await keypadBtn(), false);
  assert.equal(await page.getAttribute('.tabbar [data-tab="recents"]', "aria-current"), "page");
  // Widening while Contacts is shown changes nothing.
  await page.setViewportSize({ width: 759, height: 760 });
  await page.click('.tabbar [data-tab="contacts"]');
  await page.setViewportSize({ width: 1100, height: 760 });
  assert.equal(await isShown(page, "tab-contacts"), true);
  assert.equal(await isShown(page, "tab-recents"), false);
  // The hidden banner leaves no gap between the top bar and the columns.
  const gap = await page.evaluate(() => document.getElementById("tab-dialer").getBoundingClientRect().top - document.querySelector(".topbar").getBoundingClientRect().bottom);
  assert.equal(gap, 0);
  await t.done();
});

test("dark scheme: the scheme tokens and the banner change; the error banner keeps its colours", async () => {
  const t = await openPage(rig, { bridge: { session: ACME, routes: acmeRoutes() }, colorScheme: "dark" });
  const { page } = t;
  await page.waitForSelector("#home:not([hidden])");
  const got = await page.evaluate(() => {
    const cs = getComputedStyle(document.documentElement);
    const tokens = Object.fromEntries(["--brand", "--bg", "--surface", "--ink", "--muted", "--line", "--navy"].map((k) => [k, cs.getPropertyValue(k).trim()]));
    const b = document.getElementById("conn-banner");
    b.hidden = false;
    b.className = "banner";
    const plain = [getComputedStyle(b).backgroundColor, getComputedStyle(b).color];
    b.className = "banner bad";
    const bad = [getComputedStyle(b).backgroundColor, getComputedStyle(b).color];
    return { tokens, plain, bad, body: getComputedStyle(document.body).backgroundColor };
  });
  assert.deepEqual(got.tokens, { "--brand": "#3d95ff", "--bg": "#0b1020", "--surface": "#161e3a", "--ink": "#eef0f8", "--muted": "#a6adc4", "--line": "#2a3352", "--navy": "#0a1930" });
  assert.deepEqual(got.plain, ["rgb(58, 46, 5)", "rgb(255, 223, 138)"]);
  assert.deepEqual(got.bad, ["rgb(253, 227, 225)", "rgb(122, 22, 16)"]);
  assert.equal(got.body, "rgb(11, 16, 32)");
  await t.done();
});

// The smallest window the program allows and the one it opens with.
const WINDOWS = [{ width: 340, height: 560 }, { width: 400, height: 760 }];
const BRAND = { light: "rgb(0, 123, 255)", dark: "rgb(61, 149, 255)" };

/** The demo's home screen; error events of the window (a ResizeObserver loop among them) are kept in __errors. */
async function demoHome(opts) {
  const t = await openPage(rig, {
    path: "/?demo",
    ...opts,
    before: (ctx) => ctx.addInitScript(() => {
      globalThis.__errors = [];
      addEventListener("error", (e) => __errors.push(String(e.message)));
    }),
  });
  await t.page.fill("#email", "demo@example.com");
  await t.page.fill("#password", "trog");
  await t.page.click("#login-btn");
  await t.page.waitForSelector("#recents > li:not(.empty)");
  await t.page.waitForFunction(() => __phone.state === "registered");
  return t;
}

/**
 * The ring of every shown control in `scope`, each focused in turn (keyboard focus: the Tab key from `from`
 * first, then by script, all in one turn of the page so that no list redraw comes between), and whether the
 * window or a box that clips its content cuts any of the ring off; `tabbed` tells whether the Tab key reached
 * `next`.
 */
async function ringsIn(page, scope, from, next) {
  await page.focus(from);
  await page.keyboard.press("Tab");
  const tabbed = await page.evaluate((sel) => document.activeElement.matches(sel), next);
  const stops = await page.evaluate((sel) => {
    const controls = [...document.querySelectorAll(`${sel} :is(button, input, audio[controls], [tabindex="0"])`)]
      .filter((e) => !e.disabled && e.getClientRects().length > 0 && !e.closest("[inert]"));
    return controls.map((e) => {
      e.focus();
      const cs = getComputedStyle(e);
      const reach = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
      const r = e.getBoundingClientRect();
      const clips = [{ left: 0, top: 0, right: innerWidth, bottom: innerHeight }];
      for (let a = e.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === "visible" && s.overflowY === "visible") continue;
        const b = a.getBoundingClientRect();
        const left = b.left + a.clientLeft;
        const top = b.top + a.clientTop;
        clips.push({ left, top, right: left + a.clientWidth, bottom: top + a.clientHeight });
      }
      const cut = clips.some((c) => r.left - reach < c.left - 0.5 || r.top - reach < c.top - 0.5
        || r.right + reach > c.right + 0.5 || r.bottom + reach > c.bottom + 0.5);
      const name = e.id || e.getAttribute("aria-label") || (e.matches(".list > li") ? `row ${e.querySelector("b, strong")?.textContent}` : e.textContent.trim());
      return { name, ring: `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`, cut };
    });
  }, scope);
  return { tabbed, stops };
}

test("small and default windows, both schemes: tab switches raise no error; every control has the one ring, uncut", async () => {
  for (const viewport of WINDOWS) {
    for (const colorScheme of ["light", "dark"]) {
      const where = `${viewport.width}x${viewport.height} ${colorScheme}`;
      const t = await demoHome({ viewport, colorScheme });
      const { page } = t;
      await page.waitForSelector("#tab-btn-admin:not([hidden])");
      for (const tab of ["contacts", "recents", "dialer", "admin", "contacts", "recents", "admin", "recents"]) {
        await page.click(`.tabbar [data-tab="${tab}"]`);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      }
      assert.deepEqual(await B(page, () => __errors), [], `${where}: errors through tab switches`);

      const ring = `solid 2px ${BRAND[colorScheme]}`;
      for (const [tab, first] of [["recents", "#recents > li"], ["contacts", "#contact-search"], ["admin", "#adm-refresh"]]) {
        // Recents load again on their tab's click: the Tab key goes in once they are redrawn.
        await page.evaluate(() => {
          globalThis.__redrawn = new Promise((resolve) => new MutationObserver((_, mo) => { mo.disconnect(); resolve(); })
            .observe(document.getElementById("recents"), { childList: true }));
        });
        await page.click(`.tabbar [data-tab="${tab}"]`);
        if (tab === "recents") await page.evaluate(() => __redrawn);
        await page.waitForSelector(tab === "admin" ? "#adm-team > li" : `#${tab} > li:not(.empty)`);
        const { tabbed, stops } = await ringsIn(page, "#home", "#account-btn", first);
        assert.equal(tabbed, true, `${where} ${tab}: Tab from the account button reaches ${first}`);
        assert.ok(stops.length > 8 && (tab === "admin" || stops.some((s) => s.name.startsWith("row "))), `${where} ${tab}: ${stops.map((s) => s.name)}`);
        const wrong = stops.filter((s) => s.ring !== ring || s.cut);
        assert.deepEqual(wrong, [], `${where} ${tab}: every control shows ${ring}, uncut`);
      }

      // The call screen keeps its own, white ring.
      await B(page, () => __phone.ring());
      await page.waitForSelector("#call:not([hidden])");
      await page.click("#btn-answer");
      await page.waitForSelector("#call-controls:not([hidden])");
      const { stops: callStops } = await ringsIn(page, "#call", "#call", "#btn-mute");
      assert.ok(callStops.length >= 4, `${where}: ${callStops.map((s) => s.name)}`);
      assert.deepEqual(callStops.filter((s) => s.ring !== "solid 2px rgb(255, 255, 255)" || s.cut), [], `${where}: call screen`);
      await page.click("#btn-hangup");
      await page.waitForSelector("#call", { state: "hidden" });
      assert.deepEqual(await B(page, () => __errors), [], where);
      await t.done();
    }
  }
});

/** The call screen's buttons that the shown toast covers (boxes overlapping), and the toast's box. */
const toastOverCall = (page) => page.evaluate(() => {
  const box = document.getElementById("toast");
  const t = box.getBoundingClientRect();
  const covered = [...document.querySelectorAll("#call button")].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.width > 0 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
  }).map((b) => b.id || b.textContent);
  return { shown: !box.hidden, covered, inside: t.top >= 0 && t.bottom <= innerHeight, top: t.top, bottom: t.bottom };
});

test("toast during a call: clear of the call's buttons at every window size; where the style puts it when clear", async () => {
  const LONG = "The service could not change this call just now. Try again in a moment, or end the call and call again.";
  // [width, height, whether the style's place (76 px above the bottom) is clear of End in an answered call]
  for (const [width, height, clear] of [[340, 560, false], [400, 760, false], [759, 560, false], [760, 560, false], [1100, 760, false], [1100, 1300, true]]) {
    const where = `${width}x${height}`;
    const t = await demoHome({ viewport: { width, height } });
    const { page } = t;
    const raise = (text) => page.evaluate((s) => import("/app.js").then((m) => m.toast(s, 60_000)), text);
    const check = async (what) => {
      const got = await toastOverCall(page);
      assert.equal(got.shown, true, `${where} ${what}: toast shown`);
      assert.deepEqual([got.covered, got.inside], [[], true], `${where} ${what}: ${JSON.stringify(got)}`);
      return got;
    };

    await B(page, () => __phone.ring());
    await page.waitForSelector("#btn-answer:not([hidden])");
    await raise("Could not answer the call.");
    await check("ringing");
    await page.click("#btn-answer");
    await page.waitForSelector("#call-controls:not([hidden])");
    const answered = await check("answered, raised before");
    assert.equal(answered.bottom === height - 76, clear, `${where}: 76 px above the bottom exactly where that is clear`);
    await page.evaluate(() => { document.getElementById("dial-input").value = "1002"; document.getElementById("dial-call").click(); });
    await page.waitForFunction(() => document.getElementById("toast").textContent === "You are already on a call.");
    assert.equal((await check("already on a call")).bottom === height - 76, clear, where);
    await page.click("#btn-keypad");
    await check("keypad opened under it");
    await raise(LONG);
    await check("long text, keypad open");
    await page.click("#btn-keypad");
    await check("keypad closed");
    await page.click("#btn-hangup");
    await page.waitForSelector("#call", { state: "hidden" });
    await raise("Could not change your status.");
    assert.equal((await toastOverCall(page)).bottom, height - 76, `${where}: back in its place without a call`);
    await t.done();
  }
});

// ---- tour --------------------------------------------------------------------------------------------

test("tour: signs in to the demo, seven shots in order, done; plays no ring tone", async () => {
  const hits = [];
  const t = await openPage(rig, {
    path: "/",
    clock: true,
    before: async (ctx) => {
      await ctx.route("**/tour.js", (r) => r.fulfill({ contentType: "text/javascript", body: "export const TOUR = true;\nexport const TOUR_URL = location.origin;\n" }));
      await ctx.route(/\/(log|shot|done)(\?|$)/, (r) => { const u = new URL(r.request().url()); hits.push(u.pathname.slice(1) + u.search); return r.fulfill({ status: 204 }); });
    },
    wait: "none",
  });
  const { page, context } = t;
  await page.waitForSelector("#home:not([hidden])");
  for (let i = 0; i < 30 && !hits.includes("done"); i++) {
    await context.clock.runFor(1000);
    await settle(page).catch(() => {});
  }
  assert.deepEqual(hits, [
    "log?msg=tour%20start",
    ...["keypad", "recents", "contacts", "incoming", "outgoing", "admin", "extensions"].map((n) => `shot?name=${n}`),
    "done",
  ]);
  assert.equal(await isShown(page, "call"), false);
  assert.equal(await page.evaluate(() => document.getElementById("account").open), true);
  assert.equal(await page.evaluate(() => document.getElementById("home").inert), false, "hiding the call screen gives the home screen back");
  assert.equal(await page.inputValue("#dial-input"), "0712345678");
  assert.equal(await B(page, () => __spy.audioMade), 0);
  await t.done();
});

// ---- accessibility -------------------------------------------------------------------------------------

async function axe(page) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await axe.run(document, { rules: { "color-contrast": { enabled: false } } });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return found;
}

/** Tab from the top and record where focus lands; compare with the visible focusable elements in order. */
async function tabOrder(page, scope) {
  return page.evaluate(async (sel) => {
    const root = document.querySelector(sel);
    const focusables = [...root.querySelectorAll("button, input, [tabindex='0'], audio[controls]")]
      .filter((e) => !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden");
    return focusables.map((e) => e.id || e.getAttribute("aria-label") || e.textContent.trim());
  }, scope);
}

async function pressTabs(page, n) {
  const seen = [];
  // Restart sequential focus navigation at the top of the document.
  await page.evaluate(() => { document.body.tabIndex = -1; document.body.focus(); document.body.removeAttribute("tabindex"); });
  for (let i = 0; i < n; i++) {
    await page.keyboard.press("Tab");
    seen.push(await page.evaluate(() => { const e = document.activeElement; return e.id || e.getAttribute("aria-label") || e.textContent.trim(); }));
  }
  return seen;
}

test("accessibility: axe finds nothing serious; Tab reaches every control in order; roles and states", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  assert.deepEqual(await axe(page), [], "sign-in");
  const loginOrder = await tabOrder(page, "#login");
  assert.deepEqual(await pressTabs(page, loginOrder.length), loginOrder);
  assert.deepEqual(loginOrder, ["ws", "email", "password", "login-btn"]);

  await page.fill("#email", "demo@example.com");
  await page.fill("#password", "trog");
  await page.click("#login-btn");
  await page.waitForSelector("#home:not([hidden])");
  await page.waitForFunction(() => __phone.state === "registered");
  // The order is read once the recents are drawn (on a loaded machine they may come after the phone).
  await page.waitForSelector("#recents > li:not(.empty)");
  assert.deepEqual(await axe(page), [], "home");
  const homeOrder = await tabOrder(page, "#home");
  assert.deepEqual(await pressTabs(page, homeOrder.length), homeOrder);
  assert.equal(await page.getAttribute("#conn-banner", "role"), "status");

  await page.click("#account-btn");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Close");
  assert.deepEqual(await axe(page), [], "account sheet");
  await page.keyboard.press("Escape");

  await B(page, () => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  assert.equal(await page.evaluate(() => document.activeElement.id), "call", "the dialog itself holds the focus");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("home").inert, document.getElementById("login").inert]), [true, true]);
  const dialog = await page.evaluate(() => { const c = document.getElementById("call"); return [c.getAttribute("role"), c.getAttribute("aria-modal"), c.getAttribute("aria-labelledby")]; });
  assert.deepEqual(dialog, ["dialog", "true", "call-name"]);
  assert.deepEqual(await axe(page), [], "call screen");
  await page.click("#btn-answer");
  await page.waitForSelector("#call-controls:not([hidden])");
  const callOrder = await tabOrder(page, "#call");
  assert.deepEqual(await pressTabs(page, callOrder.length), callOrder);
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  await page.click("#btn-mute");
  assert.equal(await page.getAttribute("#btn-mute", "aria-pressed"), "true");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("home").inert), false);
  await t.done();
});

test("the yes/no sheet: Cancel focused, OK answers yes, Cancel and Escape answer no", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  const ask = () => page.evaluate(() => import("/app.js").then((m) => { globalThis.__answer = m.ask("Close for today?", "Callers <b>hear</b> the closed message.", "Close now"); }));
  const answer = () => page.evaluate(() => __answer);
  await ask();
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel");
  assert.deepEqual(await page.evaluate(() => ["confirm-title", "confirm-body", "confirm-ok"].map((i) => document.getElementById(i).textContent)), ["Close for today?", "Callers <b>hear</b> the closed message.", "Close now"]);
  assert.equal(await page.evaluate(() => document.querySelector("#confirm b")), null);
  await page.click("#confirm-ok");
  assert.equal(await answer(), true);
  await ask();
  await page.click("#confirm-cancel");
  assert.equal(await answer(), false);
  await ask();
  await page.keyboard.press("Escape");
  assert.equal(await answer(), false);
  assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false);
  await t.done();
});

test("the yes/no sheet: a newer question answers the open one no; a question asked as one is answered stays open", async () => {
  const t = await openPage(rig, { path: "/?demo" });
  const { page } = t;
  const result = await page.evaluate(async () => {
    const { ask } = await import("/app.js");
    const settled = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r("pending"), 100))]);
    const first = ask("Block 0712?", "First", "Block");
    const second = ask("Join the call?", "Second", "Join");
    const out = { first: await settled(first), title: document.getElementById("confirm-title").textContent };
    // Yes to the second, and at once a third: the close event of the second must not answer the third.
    document.getElementById("confirm-ok").click();
    out.second = await second;
    const third = ask("Unblock 0712?", "Third", "Unblock");
    out.third = await settled(third);
    out.open = document.getElementById("confirm").open;
    document.getElementById("confirm-cancel").click();
    out.thirdAfter = await third;
    return out;
  });
  assert.deepEqual(result, { first: false, title: "Join the call?", second: true, third: "pending", open: true, thirdAfter: false });
  await t.done();
});

// ---- when ----------------------------------------------------------------------------------------------

test("when: local calendar days in two time zones with a clock near midnight", async () => {
  // 22:30 UTC on 10 March: already 11 March in Nairobi, still 10 March in Los Angeles.
  const now = new Date("2026-03-10T22:30:00Z");
  const zones = {
    "Africa/Nairobi": [
      ["2026-03-10T21:10:00Z", "00:10"],   // today locally, though yesterday in UTC terms
      ["2026-03-10T20:59:00Z", "10 Mar"],  // 23:59 yesterday locally, the same UTC day as now
      ["2026-03-09T12:00:00Z", "9 Mar"],
    ],
    "America/Los_Angeles": [
      ["2026-03-10T07:30:00Z", "00:30"],
      ["2026-03-10T06:59:00Z", "9 Mar"],   // 23:59 yesterday locally, the same UTC day as now
      ["2026-03-10T22:00:00Z", "15:00"],
    ],
  };
  for (const [timezoneId, cases] of Object.entries(zones)) {
    const t = await openPage(rig, { path: "/?demo", timezoneId, clock: now });
    const got = await t.page.evaluate(async (list) => {
      const { when } = await import("/app.js");
      return { rows: list.map(([iso]) => when(iso)), odd: [when(""), when(null), when(12345), when("not a date"), when({})] };
    }, cases);
    assert.deepEqual(got.rows, cases.map(([, want]) => want), timezoneId);
    assert.deepEqual(got.odd, ["", "", "", "", ""]);
    await t.done();
  }
});
