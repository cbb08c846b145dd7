// Screenshots of every screen, the Admin tab too, a focused row and toasts over the call screen, in light and
// dark at 400x760, 1100x760 and 340x560, against the demo workspace through the fake host bridge.
// Usage: node scripts/screenshots.mjs [outdir]  (default screenshots/)
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { startRig, openPage, ACME, acmeRoutes } from "../tests/support/page-rig.mjs";

const OUT = path.resolve(process.argv[2] ?? "screenshots");
const SIZES = [[400, 760], [1100, 760], [340, 560]];
const SCHEMES = ["light", "dark"];

const rig = await startRig();
await mkdir(OUT, { recursive: true });
const written = [];

async function shoot(page, scheme, width, screen) {
  const file = path.join(OUT, `${scheme}-${width}-${screen}.png`);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: file });
  written.push(file);
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

async function walk(scheme, width, height) {
  const t = await openPage(rig, { bridge: { routes: {}, speaker: false }, viewport: { width, height }, colorScheme: scheme });
  const { page } = t;
  const shot = (screen) => shoot(page, scheme, width, screen);
  await page.fill("#ws", "demo");
  await shot("sign-in");
  await page.fill("#email", "demo.user@example.com");
  await page.fill("#password", "wrong");
  await page.click("#login-btn");
  await until(page, () => !document.getElementById("login-error").hidden);
  await shot("sign-in-error");
  await page.fill("#password", "trog");
  await page.click("#login-btn");
  await until(page, () => !document.getElementById("home").hidden && globalThis.__phone?.state === "registered");
  await until(page, () => document.getElementById("conn-banner").hidden);
  await until(page, () => document.querySelector("#recents > li.missed"));
  await shot("recents");
  await extraHome(page, shot);
  if (width < 760) await page.click('.tabbar [data-tab="dialer"]');
  await page.fill("#dial-input", "0712345678");
  await page.evaluate(() => document.activeElement?.blur());
  await shot("keypad");
  await page.click('.tabbar [data-tab="contacts"]');
  await shot("contacts");
  await extraContacts(page, shot);
  await page.evaluate(() => __phone.ring());
  await until(page, () => !document.getElementById("call").hidden);
  await shot("incoming");
  await page.click("#btn-decline");
  await until(page, () => document.getElementById("call").hidden);
  await page.evaluate(() => { document.getElementById("dial-input").value = "1002"; document.getElementById("dial-call").click(); });
  await until(page, () => !document.getElementById("call").hidden);
  await shot("calling");
  await until(page, () => !document.getElementById("call-controls").hidden);
  await page.click("#btn-mute");
  await page.click("#btn-keypad");
  await page.waitForTimeout(1100);
  await shot("in-call");
  await page.evaluate(() => document.getElementById("dial-call").click());
  await until(page, () => !document.getElementById("toast").hidden);
  await shot("toast-over-call");
  await page.click("#btn-keypad");
  await page.evaluate(() => document.getElementById("dial-call").click());
  await shot("toast-over-call-controls");
  await page.click("#btn-hangup");
  await until(page, () => document.getElementById("call").hidden);
  await until(page, () => document.getElementById("toast").hidden);
  await page.click("#account-btn");
  await until(page, () => document.querySelector("#acc-ext > li"));
  await shot("account");
  await page.keyboard.press("Escape");
  await extraAdmin(page, shot);
  await t.context.close();

  // The red banner: a phone configuration the service fails to give.
  const b = await openPage(rig, {
    bridge: { session: ACME, routes: acmeRoutes({ "GET /api/agents/ag-1/sip-config": { status: 500 }, "GET /api/calls/in-org/org1": { status: 200, body: { content: [] } } }) },
    viewport: { width, height }, colorScheme: scheme,
  });
  await until(b.page, () => document.getElementById("conn-banner").classList.contains("bad"));
  await shoot(b.page, scheme, width, "red-banner");
  await b.context.close();
}

// A row with the keyboard focus, the player over the recents (the demo's synthetic recording), "No matches",
// the status menu.
async function extraHome(page, shot) {
  await page.focus("#account-btn");
  await page.keyboard.press("Tab");
  await shot("focus-row");
  await page.evaluate(() => document.activeElement?.blur());
  await page.click("#recents > li:first-child .play");
  await until(page, () => !document.getElementById("player-audio").hidden);
  await shot("player");
  await page.keyboard.press("Escape");
  await page.click("#status-btn");
  await shot("status-menu");
  await page.keyboard.press("Escape");
}
async function extraContacts(page, shot) {
  await page.fill("#contact-search", "zzz");
  await shot("no-matches");
  await page.fill("#contact-search", "");
}
// The Admin tab (the demo user is an admin): its top, then the live calls with a colleague listened to.
async function extraAdmin(page, shot) {
  await page.click("#tab-btn-admin");
  await until(page, () => document.getElementById("adm-team-sum").textContent && document.querySelector("#adm-hours .pill")
    && document.querySelector("#adm-calls button"));
  await shot("admin");
  await page.locator("#adm-calls button", { hasText: "Listen" }).click();
  await until(page, () => document.querySelector("#adm-calls .pill.warn"));
  await until(page, () => document.getElementById("toast").hidden);
  await page.evaluate(() => document.getElementById("adm-calls").previousElementSibling.scrollIntoView());
  await shot("admin-live");
  await page.locator("#adm-calls button", { hasText: "Stop" }).click();
  await until(page, () => !document.querySelector("#adm-calls .pill.warn"));
}
try {
  for (const scheme of SCHEMES) for (const [w, h] of SIZES) await walk(scheme, w, h);
} finally {
  await rig.close();
}
console.log(`${written.length} screenshots in ${OUT}`);
