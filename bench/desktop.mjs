// Start-up benchmark of the desktop program against two Debian softphones, side by side in one run:
// a warm-up, then 5 alternating rounds of brevlo, linphone-desktop and twinkle. Per start: time to
// interactive (brevlo: sign-in or home screen shown; anchors: first window mapped), time to the first
// REGISTER at the bench registrar, and the process tree's PSS 5 s after that REGISTER. All times count
// from CLOCK_REALTIME just before the program is started. Prints medians and ratios; exits 1 on a miss.
// Run through bench/desktop (root, inside a loopback-only network namespace).
import { spawn } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  BREVLO_E2E, SERVICE_DOMAIN, clickOn, launchBrevlo, processTree, shown, sleep, startDesktop, typeInto, waitFor,
} from "../tests/support/desktop-rig.mjs";
import { startFakeService } from "../tests/support/desktop-rig-service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.env.BENCH_DESKTOP_ROUNDS ?? 5);
const REG_ADDR = "127.0.0.2";
const UDP_PORT = 5080;
const SIP_HOST = `sip.${SERVICE_DOMAIN}`;
const log = (...a) => console.error("bench-desktop:", ...a);

const desk = await startDesktop({ ca: true, names: [SIP_HOST, `api.${SERVICE_DOMAIN}`] });
const service = await startFakeService(desk.server, {
  sipConfig: { pbxType: "ASTERISK_ARI", wsUrl: `wss://${SIP_HOST}/ws`, username: "1001", password: "pw1001",
    sipDomain: "", extension: "1001" },
});

// The registrar: every REGISTER arrives as "BENCH-REGISTER user seconds.micros" on its stderr.
const registers = [];
const kamailio = spawn("/usr/sbin/kamailio", ["-DD", "-E", "-f", path.join(here, "desktop-kamailio.cfg"),
  "-Y", desk.dir, "-P", path.join(desk.dir, "kamailio.pid"), "-m", "64", "-M", "8",
  "-A", `BENCH_UDP=udp:${REG_ADDR}:${UDP_PORT}`, "-A", `BENCH_WSS=tls:${REG_ADDR}:443`,
  "-A", `BENCH_CERT="${desk.server.cert}"`, "-A", `BENCH_KEY="${desk.server.key}"`], { stdio: ["ignore", "ignore", "pipe"] });
let kamLog = "";
kamailio.stderr.on("data", (d) => {
  kamLog = (kamLog + d).slice(-4000);
  for (const m of String(d).matchAll(/BENCH-REGISTER (\S+) (\d+)\.(\d+)/g)) {
    registers.push({ user: m[1], ms: Number(m[2]) * 1000 + Number(m[3]) / 1000 });
  }
});
await sleep(1500);
if (kamailio.exitCode !== null) throw new Error(`kamailio ended:\n${kamLog}`);

const firstRegister = (user, since) => waitFor(() => registers.find((r) => r.user === user && r.ms >= since - 5),
  { ms: 30000, what: `REGISTER of ${user}` });

async function pssKb(pid) {
  let total = 0;
  for (const p of await processTree(pid)) {
    const text = await readFile(`/proc/${p}/smaps_rollup`, "utf8").catch(() => "");
    const m = /^Pss:\s+(\d+) kB/m.exec(text);
    if (m) total += Number(m[1]);
  }
  return total;
}

// A process that reports the first MapNotify on the display (started before the program).
async function mapWatcher() {
  const child = spawn("/usr/bin/python3", [path.join(here, "../tests/support/desktop-rig-x.py"), "first-map"],
    { env: desk.env, stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  await waitFor(() => out.includes("ready"), { what: "the map watcher" });
  return { mapped: () => waitFor(() => { const m = /\n(\d+)\n/.exec(out); return m && Number(m[1]); },
    { ms: 30000, what: "a window" }), stop: () => child.kill() };
}

const hosts = `127.0.0.1 localhost\n${REG_ADDR} ${SIP_HOST}\n`;
const brevloEnv = {
  BREVLO_TEST_ROOTS: desk.ca.cert,
  BREVLO_TEST_CONNECT_TO: `api.${SERVICE_DOMAIN}:443:${service.address}:${service.port}`,
};

// Signs in once, so every measured start begins with a stored session (home screen, then REGISTER).
async function brevloSignIn() {
  const app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: brevloEnv, hosts });
  await shown(app.page, "#login");
  await typeInto(app.page, "#ws", "acme");
  await typeInto(app.page, "#email", "ada@acme.test");
  await typeInto(app.page, "#password", "secret");
  await clickOn(app.page, "#login-btn");
  await shown(app.page, "#home");
  await app.close();
}

async function brevloRound() {
  const t0 = Date.now();
  const app = await launchBrevlo(desk, { binary: BREVLO_E2E, env: brevloEnv, hosts });
  // The moment the sign-in or home screen is shown, in the page's wall-clock time.
  const shownAt = await app.page.evaluate(() => new Promise((resolve) => {
    const visible = () => ["#login", "#home"].some((s) => {
      const el = document.querySelector(s);
      return el && !el.hidden && el.getClientRects().length > 0;
    });
    const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
    if (visible()) return resolve(performance.timeOrigin + (paint ? paint.startTime : performance.now()));
    const check = () => (visible() ? resolve(performance.timeOrigin + performance.now()) : setTimeout(check, 2));
    check();
  }));
  const reg = await firstRegister("1001", t0);
  await sleep(Math.max(0, reg.ms + 5000 - Date.now()));
  const pss = await pssKb(app.pid);
  const r = await app.close();
  if (r.code !== 0) throw new Error(`brevlo exited with ${JSON.stringify(r)}`);
  return { interactive: shownAt - t0, register: reg.ms - t0, pss };
}

async function anchorRound(name, user, command, args, prepare) {
  await prepare();
  const watcher = await mapWatcher();
  const t0 = Date.now();
  const child = spawn(command, args, { env: { ...desk.env, QT_QPA_PLATFORM: "xcb" }, stdio: "ignore" });
  try {
    const mapped = await watcher.mapped();
    const reg = await firstRegister(user, t0);
    await sleep(Math.max(0, reg.ms + 5000 - Date.now()));
    const pss = await pssKb(child.pid);
    return { interactive: mapped - t0, register: reg.ms - t0, pss };
  } finally {
    watcher.stop();
    for (const p of (await processTree(child.pid)).reverse()) { try { process.kill(p, "SIGKILL"); } catch { /* gone */ } }
    await sleep(300);
  }
}

// No sound card in the rig: the anchors get ALSA's null device instead of a start-up error dialog.
await writeFile(path.join(desk.home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");

const linphoneDir = path.join(desk.env.XDG_CONFIG_HOME, "linphone");
async function prepareLinphone() {
  await mkdir(linphoneDir, { recursive: true });
  await writeFile(path.join(linphoneDir, "linphonerc"), [
    "[sip]", "sip_port=-1", "sip_tcp_port=-1", "sip_tls_port=-1", "default_proxy=0", "",
    "[proxy_0]", `reg_proxy=<sip:${REG_ADDR}:${UDP_PORT};transport=udp>`, `reg_identity="Bench" <sip:1002@${REG_ADDR}>`,
    "reg_expires=300", "reg_sendregister=1", "publish=0", "dial_escape_plus=0", "",
    "[ui]", "show_assistant_on_start=0", "",
  ].join("\n"));
}

const twinkleDir = path.join(desk.home, ".twinkle");
async function prepareTwinkle() {
  await mkdir(twinkleDir, { recursive: true });
  await writeFile(path.join(twinkleDir, "bench.cfg"), [
    "user_name=1003", `user_domain=${REG_ADDR}`, "user_display=Bench", "auth_name=1003", "auth_pass=",
    `registrar=${REG_ADDR}:${UDP_PORT}`, "register_at_startup=yes", "registration_time=300", "sip_transport=udp", "",
  ].join("\n"));
  await writeFile(path.join(twinkleDir, "twinkle.sys"), [
    "sip_port=5062", "rtp_port=8000", "gui_use_systray=no", "start_hidden=no", "",
  ].join("\n"));
}

const programs = [
  ["brevlo", brevloRound],
  ["linphone", () => anchorRound("linphone", "1002", "linphone", [], prepareLinphone)],
  ["twinkle", () => anchorRound("twinkle", "1003", "twinkle", ["-f", "bench"], prepareTwinkle)],
];

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const results = Object.fromEntries(programs.map(([n]) => [n, []]));
let exitCode = 0;
try {
  await brevloSignIn();
  log("warm-up");
  for (const [, round] of programs) await round();
  for (let i = 0; i < ROUNDS; i++) {
    for (const [name, round] of programs) {
      const r = await round();
      results[name].push(r);
      log(`round ${i + 1} ${name}: interactive ${r.interactive.toFixed(0)} ms, register ${r.register.toFixed(0)} ms, pss ${(r.pss / 1024).toFixed(1)} MB`);
    }
  }
  const med = Object.fromEntries(Object.entries(results).map(([n, rs]) => [n, {
    interactive: median(rs.map((r) => r.interactive)), register: median(rs.map((r) => r.register)),
    pss: median(rs.map((r) => r.pss)) / 1024,
  }]));
  for (const [n, m] of Object.entries(med)) {
    console.log(`${n}: interactive ${m.interactive.toFixed(0)} ms, first REGISTER ${m.register.toFixed(0)} ms, PSS ${m.pss.toFixed(1)} MB`);
  }
  const b = med.brevlo;
  const l = med.linphone;
  const checks = [
    ["interactive / linphone first window", b.interactive / l.interactive, 0.5],
    ["REGISTER / linphone REGISTER", b.register / l.register, 0.5],
    ["PSS / linphone PSS", b.pss / l.pss, 1.0],
  ];
  for (const [what, ratio, target] of checks) {
    const ok = ratio <= target;
    if (!ok) exitCode = 1;
    console.log(`bench-desktop: ${what} = ${ratio.toFixed(2)} (target <= ${target}) ${ok ? "ok" : "MISS"}`);
  }
} catch (e) {
  console.error(e);
  exitCode = 1;
} finally {
  for (const p of await processTree(kamailio.pid)) { try { process.kill(p, "SIGKILL"); } catch { /* gone */ } }
  await service.close();
  await desk.stop();
}
process.exit(exitCode);
