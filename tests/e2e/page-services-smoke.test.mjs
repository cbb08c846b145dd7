// Browser smoke of the page service layer in Chromium: demo sign-in, contacts and the decoded demo recording.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchChromium } from "../support/browser.mjs";
import { startStaticServer } from "../support/static-server.mjs";

const PAGE = `<!doctype html><meta charset="utf-8"><title>services smoke</title>
<script type="module">
import * as api from "/api.js";
import * as demo from "/demo.js";
window.services = { api, demo };
document.title = "ready";
</script>`;

let server;
let browser;

before(async () => {
  server = await startStaticServer({
    routes: { "/services-smoke.html": (_req, res) => res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(PAGE) },
  });
  browser = await launchChromium();
}, { timeout: 180_000 });

after(async () => {
  await browser?.close();
  await server?.close();
}, { timeout: 180_000 });

test("with ?demo a plain browser signs in to any label, lists contacts and decodes the recording", { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.goto(`${server.url}/services-smoke.html?demo`);
  await page.waitForFunction(() => document.title === "ready");
  const got = await page.evaluate(async () => {
    const { Api, normalizeWorkspace, vault } = window.services.api;
    const { DEMO_EMAIL, DEMO_PASSWORD, isDemo } = window.services.demo;
    const workspace = normalizeWorkspace("Any-Label");
    const session = await Api.login(workspace, DEMO_EMAIL, DEMO_PASSWORD);
    const client = new Api(session);
    const contacts = await client.contacts();
    const bytes = await client.recording("demo-0.wav");
    const audio = await new OfflineAudioContext(1, 8000, 8000).decodeAudioData(bytes);
    return {
      demoKey: isDemo(),
      workspace: session.workspace,
      contacts: contacts.length,
      stored: await vault.load(),
      channels: audio.numberOfChannels,
      rate: audio.sampleRate,
      seconds: audio.duration,
    };
  });
  assert.deepEqual(got, { demoKey: true, workspace: "any-label", contacts: 7, stored: null, channels: 1, rate: 8000, seconds: 4 });
  assert.deepEqual(errors, []);
  await page.close();
});
