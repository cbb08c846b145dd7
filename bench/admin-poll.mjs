// Admin tab poll cost in Chromium: a Refresh whose live answers changed versus one whose answers are equal.
// 200 agents (20 paused, 5 disabled) and 50 live calls; three rounds of 60 changed then 60 unchanged clicks.
// Usage: node bench/admin-poll.mjs   (prints per-click medians and the unchanged/changed ratio; target <= 0.15)
import { readFile } from "node:fs/promises";
import { launchChromium } from "../tests/support/browser.mjs";
import { startStaticServer, WEB_ROOT } from "../tests/support/static-server.mjs";

const CLICKS = 60;
const ROUNDS = 3;

// Runs in the page: the Admin tab with stub helpers and a service answering at once.
const PAGE_SCRIPT = `
import { createAdmin } from "/admin.js";
const $ = (id) => document.getElementById(id);
function el(tag, attrs = {}, ...children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (k === "class") n.className = v; else if (k.startsWith("on")) n.addEventListener(k.slice(2), v); else n.setAttribute(k, v);
  }
  for (const c of children) if (c != null) n.append(c);
  return n;
}
const dur = (s) => { s = Math.max(0, Math.floor(s)); return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0"); };
const STATES = ["ON_CALL", "RINGING", "AVAILABLE", "PAUSED", "DO_NOT_DISTURB", "OFFLINE", "UNKNOWN"];
const agents = Array.from({ length: 200 }, (_, i) => ({
  id: "a" + i, name: "Agent " + String(i).padStart(3, "0") + " Mwangi-Otieno", extension: String(2000 + i), sipId: String(2000 + i),
  state: i < 20 ? "PAUSED" : STATES[i % STATES.length], archived: i >= 195, deactivated: false,
}));
const paused = agents.slice(0, 20).map((a, i) => ({ agentId: a.id, extension: a.extension, reasonLabel: i % 2 ? "Lunch" : "Training", autoPaused: i % 3 === 0, startedAt: "2026-01-01T00:00:00Z" }));
const since = new Date(Date.now() - 600000).toISOString();
const calls = { known: true, calls: Array.from({ length: 50 }, (_, i) => ({
  channelId: "ch" + i, agentName: agents[20 + i].name, extension: agents[20 + i].extension, sipId: agents[20 + i].sipId,
  otherParty: "+2547" + String(10000000 + i), state: i % 10 ? "CONNECTED" : "RINGING", since,
  monitorSessionId: i % 7 ? null : "m" + i, monitorMode: i % 7 ? null : "WHISPER", monitoredBy: i % 7 ? null : "1001",
})) };
const policy = { version: 1, configuration: { timezone: "Africa/Nairobi", scheduleEnabled: true, closedDestination: { type: "VOICEMAIL", value: "1001" },
  businessHours: [], breakHours: [], holidays: [], inboundAllowOnly: false, outboundAllowOnly: false,
  numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254712345678" }], recording: "DEFAULT" } };
let flip = false;
const clone = (x) => JSON.parse(JSON.stringify(x));
const api = {
  session: { role: "ORG_ADMIN", agentId: "a50" },
  rolePermissions: async () => [{ role: "ORG_ADMIN", rights: null }],
  airtimeBalance: async () => ({ balance: 2467.83 }),
  recentCalls: async () => [],
  pbxPolicy: async () => clone(policy),
  liveCalls: async () => clone(calls),
  liveAgents: async () => {
    const list = clone(agents);
    if (flip) list[30].state = list[30].state === "AVAILABLE" ? "ON_CALL" : "AVAILABLE";
    return { agents: list };
  },
  pausedAgents: async () => clone(paused),
};
// The 5-second poll stays out of the measurement: clicks are the only loads.
window.setInterval = () => 0;
window.clearInterval = () => {};
const admin = createAdmin({ $, el, dur, toast() {}, ask: async () => true, guarded: (op) => op(), getApi: () => api });
$("home").hidden = false;
for (const s of document.querySelectorAll(".tab")) s.hidden = s.id !== "tab-admin";
const turn = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
window.bench = {
  async start() { await admin.detect(); admin.open(); await turn(); await turn(); },
  async clicks(n, changing) {
    const times = [];
    for (let i = 0; i < n; i++) {
      if (changing) flip = !flip;
      const t0 = performance.now();
      $("adm-refresh").click();
      await turn(); await turn();
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    if (!$("adm-team").children.length) throw new Error("team list is empty");
    return times;
  },
};
window.benchReady = true;
`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const html = (await readFile(`${WEB_ROOT}/index.html`, "utf8"))
  .replace(/<script[^>]*src="app\.js"[^>]*><\/script>/, "")
  .replace("</body>", `<script type="module">${PAGE_SCRIPT}</script></body>`);
const server = await startStaticServer({
  routes: { "/admin-bench.html": (_req, res) => res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(html) },
});
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => { throw e; });
  await page.goto(`${server.url}/admin-bench.html`);
  await page.waitForFunction(() => window.benchReady === true);
  await page.evaluate(() => window.bench.start());
  const changed = [];
  const unchanged = [];
  for (let r = 0; r < ROUNDS; r++) {
    changed.push(...(await page.evaluate((n) => window.bench.clicks(n, true), CLICKS)));
    unchanged.push(...(await page.evaluate((n) => window.bench.clicks(n, false), CLICKS)));
  }
  const c = median(changed);
  const u = median(unchanged);
  console.log(`changed-ms=${c.toFixed(2)} unchanged-ms=${u.toFixed(2)} ratio=${(u / c).toFixed(3)} (target <= 0.15; ${ROUNDS}x${CLICKS} clicks each, median per click)`);
} finally {
  await browser.close();
  await server.close();
}
