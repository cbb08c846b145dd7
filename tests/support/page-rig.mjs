// Browser rig for the page's end-to-end tests: web/ over loopback with the desktop build's security policy,
// Chromium through playwright-core, one fresh context per scenario with the fake bridge and page spies, and
// a clean-page check (no CSP violation, page error or console error).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { launchChromium } from "./browser.mjs";
import { withDeadline } from "./processes.mjs";
import { startStaticServer, WEB_ROOT } from "./static-server.mjs";
import { fakeBridge, pageSpies } from "./fake-bridge.js";

export const SERVICE_DOMAIN = "brevlo.example";
export const SIP_HOST = `sip.${SERVICE_DOMAIN}`;
// The desktop build's policy text (config/policy.json), which the e2e server sends as a header.
const POLICY = JSON.parse(readFileSync(path.resolve(WEB_ROOT, "../config/policy.json"), "utf8"));
export const CSP = POLICY.directives
  .map(([name, sources]) => [name, ...sources.map((src) => src.replaceAll("{domain}", SERVICE_DOMAIN))].join(" "))
  .join("; ");

/** A signed-in session of workspace "acme". */
export const ACME = Object.freeze({
  accessToken: "tok-a", refreshToken: "ref-a", name: "Ada Lovelace", userEmail: "ada@acme.test", role: "AGENT",
  agentId: "ag-1", agentCode: "A1", pbxExtension: "1001", orgId: "org1", orgName: "Acme Ltd", workspace: "acme",
});

export function requireBundle() {
  const bundle = path.join(WEB_ROOT, "vendor", "sip.min.js");
  if (!existsSync(bundle)) throw new Error(`${bundle} is missing: run "npm run bundle" (the build's esbuild step) first`);
}

/**
 * @param {{args?: string[], routes?: object}} [opts]
 */
export async function startRig(opts = {}) {
  requireBundle();
  const server = await startStaticServer({ documentHeaders: { "content-security-policy": CSP }, routes: opts.routes });
  const browser = await launchChromium({ args: opts.args }).catch(async (e) => { await server.close(); throw e; });
  return {
    server,
    browser,
    url: server.url,
    async close() { await browser.close(); await server.close(); },
  };
}

/**
 * Opens the page in a fresh context.
 * @param {*} rig
 * @param {{bridge?: object|null, path?: string, viewport?: {width:number,height:number}, colorScheme?: string,
 *          timezoneId?: string, clock?: number|Date|boolean, before?: (ctx, page) => Promise<void>, wait?: string}} [o]
 */
export async function openPage(rig, o = {}) {
  const context = await rig.browser.newContext({
    viewport: o.viewport ?? { width: 400, height: 760 },
    colorScheme: o.colorScheme ?? "light",
    locale: "en-GB",
    timezoneId: o.timezoneId ?? "Europe/London",
  });
  await context.addInitScript(pageSpies);
  if (o.bridge !== null && o.bridge !== undefined) await context.addInitScript(fakeBridge, o.bridge);
  if (o.clock) await context.clock.install(o.clock === true ? {} : { time: o.clock });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") errors.push(`console: ${m.text()}`); });
  if (o.before) await o.before(context, page);
  await page.goto(rig.url + (o.path ?? "/"));
  if (o.wait !== "none") await page.waitForSelector(o.wait ?? "#login:not([hidden]), #home:not([hidden])", { state: "attached" });
  return {
    context,
    page,
    errors,
    /** Asserts the page stayed clean, then closes the context. */
    async done() {
      const csp = await withDeadline(page.evaluate(() => globalThis.__spy?.csp ?? []), 30000, "the page's CSP report")
        .catch(() => []);
      await withDeadline(context.close(), 30000, "the browser context to close");
      assert.deepEqual(csp, [], "content-security-policy violations");
      assert.deepEqual(errors, [], "page or console errors");
    },
  };
}

/**
 * Route table of a normal "acme" session. Its SIP configuration lacks the WebSocket address, so the phone
 * refuses it at once and never dials out of the test (tests of the phone give their own).
 */
export function acmeRoutes(extra = {}) {
  return {
    "GET /api/agents/ag-1/sip-config": { status: 200, body: { pbxType: "ASTERISK_ARI", username: "1001", password: "pw", extension: "1001" } },
    "* /api/contacts/all": { status: 200, body: [] },
    ...extra,
  };
}

export const signedIn = (extra = {}) => ({ session: ACME, routes: acmeRoutes(extra) });

/** Signs in on the sign-in form. */
export async function signIn(page, { ws = "acme", email = "ada@acme.test", password = "pw" } = {}) {
  await page.fill("#ws", ws);
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#login-btn");
}

export const visible = (page, sel) => page.locator(sel).isVisible();
