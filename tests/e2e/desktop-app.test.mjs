// The real desktop program signing in: the demo workspace with nothing listening, and a workspace of the
// (fake) service through the native relay, the stored session surviving a restart, and answers owed to
// an earlier page load never reaching the next one.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  BREVLO, BREVLO_E2E, SERVICE_DOMAIN, clickOn, launchBrevlo, shown, sleep, startDesktop, typeInto,
} from "../support/desktop-rig.mjs";
import { AGENT, startFakeService } from "../support/desktop-rig-service.mjs";

const visible = (page, sel) => shown(page, sel);

async function signIn(page, workspace, password = "secret") {
  await visible(page, "#login");
  await typeInto(page, "#ws", workspace);
  await typeInto(page, "#email", "ada@acme.test");
  await typeInto(page, "#password", password);
  await clickOn(page, "#login-btn");
}

describe("desktop demo workspace", { skip: !existsSync(BREVLO) && "brevlo is not built", timeout: 120000 }, () => {
  test("signs in to the demo workspace with nothing listening; stderr stays quiet through tab switches", async () => {
    const desk = await startDesktop();
    const app = await launchBrevlo(desk);
    try {
      await signIn(app.page, "demo", "trog");
      await visible(app.page, "#home");
      await app.page.waitForFunction(() => document.querySelectorAll("#recents li").length > 1, null, { polling: 100 });
      await desk.shot(path.join(desk.dir, "demo-home.png"));
      await visible(app.page, "#tab-btn-admin");
      for (const tab of ["contacts", "recents", "dialer", "admin", "contacts", "recents"]) {
        await clickOn(app.page, `.tabbar [data-tab="${tab}"]`);
        await visible(app.page, `#tab-${tab}`);
        await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      }
      assert.deepEqual(await app.close(), { code: 0, signal: null });
      // Nothing but the debugging port that the rig asked for (a page error would show as "js: …").
      const lines = app.stderr().split("\n").filter((l) => l.trim() && !/^(DevTools listening on |Remote debugging server started)/.test(l));
      assert.deepEqual(lines, []);
    } finally {
      app.kill();
      await desk.stop();
    }
  });
});

describe("desktop relay sign-in", { skip: !existsSync(BREVLO_E2E) && "brevlo-e2e is not built", timeout: 180000 }, () => {
  let desk;
  let service;
  let hooks;
  before(async () => {
    desk = await startDesktop({ ca: true });
    service = await startFakeService(desk.server);
    hooks = {
      BREVLO_TEST_ROOTS: desk.ca.cert,
      BREVLO_TEST_CONNECT_TO: `api.${SERVICE_DOMAIN}:443:${service.address}:${service.port}`,
    };
  }, { timeout: 180_000 });
  after(async () => {
    await service?.close();
    await desk?.stop();
  }, { timeout: 180_000 });

  test("signs in through the relay, shows recents, and starts at home after a restart", async () => {
    let app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: hooks });
    try {
      await signIn(app.page, "acme");
      await visible(app.page, "#home");
      await app.page.waitForFunction(() => document.querySelector("#recents")?.textContent.includes("Grace <Caller>"),
        null, { polling: 100, timeout: 30000 });
      const login = service.requests.find((r) => r.path === "/login");
      assert.equal(login.method, "POST");
      assert.equal(login.headers.origin, `https://acme.${SERVICE_DOMAIN}`);
      assert.equal(new URLSearchParams(login.body).get("email"), "ada@acme.test");
      const recents = service.requests.find((r) => r.path.startsWith("/api/calls/in-org/42"));
      assert.equal(recents.headers.authorization, `Bearer ${AGENT.accessToken}`);
      await desk.shot(path.join(desk.dir, "relay-home.png"));
      assert.deepEqual(await app.close(), { code: 0, signal: null });

      // The session stayed in the keyring: the next start goes straight to the home screen.
      const before = service.requests.length;
      app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: hooks });
      await visible(app.page, "#home");
      assert.equal(await app.page.evaluate(() => document.querySelector("#login").hidden), true);
      assert.equal(await app.page.textContent("#me-name"), AGENT.name);
      assert.ok(!service.requests.slice(before).some((r) => r.path === "/login"));
      assert.deepEqual(await app.close(), { code: 0, signal: null });
    } finally {
      app.kill();
    }
  });

  test("raw bytes reach the page once, through a one-time address", async () => {
    const app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: hooks });
    try {
      const r = await app.page.evaluate(async () => {
        // Watch the bridge's own traffic to learn the one-time address.
        const seen = [];
        const transport = qt.webChannelTransport;
        const original = transport.onmessage;
        transport.onmessage = (m) => { seen.push(String(m.data)); original.call(transport, m); };
        const bytes = await hostBridge.invoke("recording",
          { workspace: "acme", token: "t", path: "/api/recordings/proxy-by-name?file=a.wav" });
        const address = /\/\.ipc\/[0-9a-f]{32}/.exec(seen.join(" "))?.[0];
        const again = await new Promise((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open("GET", address);
          xhr.onload = () => resolve(xhr.status);
          xhr.onerror = () => resolve("refused");
          xhr.send();
        });
        return { isBuffer: bytes instanceof ArrayBuffer, first: Array.from(new Uint8Array(bytes).slice(0, 4)),
          length: bytes.byteLength, address, again };
      });
      const { address, ...rest } = r;
      assert.deepEqual(rest, { isBuffer: true, first: [0, 1, 2, 3], length: 300, again: "refused" });
      assert.ok(address, "the one-time address went over the bridge");
      // All 128 bits random: no 32-bit word of the token is left zero (odds 2^-30 for a sound token).
      const words = address.slice("/.ipc/".length).match(/.{8}/g);
      assert.ok(!words.includes("00000000"), address);
      assert.deepEqual(await app.close(), { code: 0, signal: null });
    } finally {
      app.kill();
    }
  });

  test("closing the window while relay answers are still owed ends with status 0", async () => {
    const app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: hooks });
    try {
      await app.page.waitForFunction(() => typeof hostBridge === "object", null, { polling: 100 });
      // Answers land before, during and after the window's teardown.
      await app.page.evaluate(() => {
        for (let i = 0; i < 20; i++) {
          const req = { method: "GET", path: `/api/slow?ms=${i * 25}`, workspace: "acme", token: "t", json: null, form: null };
          hostBridge.invoke("api", { req }).catch(() => {});
          hostBridge.invoke("recording", { workspace: "acme", token: "t", path: "/api/recordings/proxy-by-name?file=a.wav" })
            .catch(() => {});
        }
      });
      assert.deepEqual(await app.close(), { code: 0, signal: null }, app.stderr().slice(-2000));
    } finally {
      app.kill();
    }
  });

  test("an answer owed to the page before a reload is dropped", async () => {
    const app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: hooks });
    try {
      const req = { method: "GET", path: "/api/slow?ms=1500", workspace: "acme", token: "t", json: null, form: null };
      const spy = () => {
        // Every raw bridge message this document receives.
        window.__seen = [];
        const transport = qt.webChannelTransport;
        const original = transport.onmessage;
        transport.onmessage = (m) => { window.__seen.push(String(m.data)); original.call(transport, m); };
      };
      await app.page.evaluate((req) => { hostBridge.invoke("api", { req }).catch(() => {}); }, req);
      await app.page.reload();
      await app.page.waitForFunction(() => typeof hostBridge === "object", null, { polling: 100 });
      await app.page.evaluate(spy);
      await sleep(2500);
      const stale = await app.page.evaluate(() => window.__seen.filter((m) => m.includes("slow")));
      assert.deepEqual(stale, []);
      // The same call made by this document is answered.
      const answer = await app.page.evaluate((req) => hostBridge.invoke("api", { req }), req);
      assert.deepEqual(answer, { status: 200, body: '{"slow":true}' });
      assert.deepEqual(await app.close(), { code: 0, signal: null });
    } finally {
      app.kill();
    }
  });
});
