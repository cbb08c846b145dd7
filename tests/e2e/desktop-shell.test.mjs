// The real desktop program in a virtual display: origin and policy, window, bridge routing and texts,
// web view rules, opener and notifications, closing, and the start-up failures.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  BREVLO, ROOT, SERVICE_DOMAIN, evaluateUnderPolicy, freePort, launchBrevlo, processTree, rawCdp, sleep, startDesktop,
  waitFor,
} from "../support/desktop-rig.mjs";

const skip = !existsSync(BREVLO) && `${BREVLO} is not built`;

// The policy as built: the fixed directives, with the SHA-256 of each page script in script-src.
function expectedPolicy() {
  const scripts = ["app.js", "api.js", "phone.js", "call-media.js", "callkit.js", "demo.js", "admin.js", "tour.js", "vendor/sip.min.js"];
  const hashes = scripts
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(path.join(ROOT, "web", f))).digest("base64")}'`)
    .sort();
  return `default-src 'self'; script-src 'self' ${hashes.join(" ")}; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' data:; media-src 'self' blob: mediastream:; font-src 'self'; " +
    `connect-src 'self' ipc: brevlo://localhost wss://sip.${SERVICE_DOMAIN} wss://*.${SERVICE_DOMAIN}`;
}

describe("desktop shell", { skip, timeout: 180000 }, () => {
  let desk;
  let app;
  before(async () => {
    desk = await startDesktop();
    app = await launchBrevlo(desk);
    await app.page.waitForFunction(() => document.readyState === "complete", null, { polling: 100 });
  }, { timeout: 180_000 });
  after(async () => {
    app?.kill();
    await desk?.stop();
  }, { timeout: 180_000 });

  test("page origin, secure context and the policy as the head's first child", async () => {
    const r = await app.page.evaluate(() => ({
      origin: location.origin,
      secure: isSecureContext,
      first: document.head.firstElementChild?.getAttribute("http-equiv"),
      csp: document.head.firstElementChild?.getAttribute("content"),
      bridge: typeof hostBridge,
    }));
    assert.deepEqual(r, {
      origin: "brevlo://localhost", secure: true, first: "Content-Security-Policy", csp: expectedPolicy(),
      bridge: "object",
    });
  });

  test("window: title, size, centred, minimum size, icon", async () => {
    const w = await app.window();
    assert.equal(w.title, "Brevlo");
    assert.deepEqual([w.width, w.height, w.x, w.y], [400, 760, (1280 - 400) / 2, (900 - 760) / 2]);
    assert.deepEqual([w.minWidth, w.minHeight], [340, 560]);
    assert.ok(w.iconSizes.some(([a]) => a >= 32), `icon sizes ${JSON.stringify(w.iconSizes)}`);
    await desk.shot(path.join(desk.dir, "window.png"));
  });

  test("the policy blocks inline scripts, string timers, eval and foreign connections", async () => {
    const r = await evaluateUnderPolicy(app.page, `(async () => {
      const blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.violatedDirective + ' ' + e.blockedURI));
      const out = {};
      try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
      try { out.fn = new Function('return 1')(); } catch (e) { out.fn = e.name; }
      setTimeout('window.__stringTimer = 1', 0);
      const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.append(s);
      const attempt = async (f) => { try { await f(); return 'open'; } catch (e) { return 'refused'; } };
      out.api = await attempt(() => fetch('https://api.${SERVICE_DOMAIN}/api/auth/login'));
      out.loopback = await attempt(() => fetch('http://127.0.0.1:8765/'));
      try { new WebSocket('wss://sip.other.example/ws'); } catch (e) { out.wsThrow = e.name; }
      try { new WebSocket('wss://tenant.${SERVICE_DOMAIN}/ws'); out.ownWs = 'allowed'; } catch (e) { out.ownWs = e.name; }
      await new Promise((r) => setTimeout(r, 500));
      out.stringTimer = window.__stringTimer ?? null;
      out.inline = window.__inline ?? null;
      out.blocked = blocked.sort();
      return out;
    })()`);
    const v = r.value;
    assert.equal(v.eval, "EvalError");
    assert.equal(v.fn, "EvalError");
    assert.equal(v.stringTimer, null);
    assert.equal(v.inline, null);
    assert.equal(v.api, "refused");
    assert.equal(v.loopback, "refused");
    assert.equal(v.ownWs, "allowed");
    const has = (prefix) => v.blocked.some((b) => b.startsWith(prefix));
    assert.ok(has("connect-src https://api."), v.blocked.join("\n"));
    assert.ok(has("connect-src http://127.0.0.1:8765"), v.blocked.join("\n"));
    assert.ok(has("connect-src wss://sip.other.example"), v.blocked.join("\n"));
    assert.ok(!v.blocked.some((b) => b.includes(`tenant.${SERVICE_DOMAIN}`)), v.blocked.join("\n"));
  });

  test("bridge answers and rejection texts", async () => {
    const cases = [
      ["plugin:app|version", {}, "ok", "1.0.0"],
      ["plugin:app|name", {}, "ok", "Brevlo"],
      ["plugin:app|identifier", {}, "ok", "com.brevlo"],
      ["plugin:app|exit", {}, "err", "Command plugin:app|exit not allowed by ACL"],
      ["plugin:window|close", {}, "err", "Command plugin:window|close not allowed by ACL"],
      ["plugin:window|set_title", { title: "x" }, "err", "Command plugin:window|set_title not allowed by ACL"],
      ["plugin:opener|open_path", { path: "/" }, "err", "Command plugin:opener|open_path not allowed by ACL"],
      ["plugin:window|unminimize", {}, "ok", null],
      ["plugin:window|show", {}, "ok", null],
      ["plugin:window|set_focus", {}, "ok", null],
      ["plugin:callkit|register_listener", { event: "x" }, "err", "plugin callkit not found"],
      ["plugin:app|bundle_type", {}, "err", "Command plugin:app|bundle_type not implemented"],
      ["Speaker", { on: true }, "err", "Command Speaker not found"],
      ["api ", {}, "err", "Command api  not found"],
      ["speaker", { on: true }, "ok", false],
      ["speaker", {}, "err", "invalid args `on` for command `speaker`: command speaker missing required key on"],
      ["speaker", { on: null }, "err", "invalid args `on` for command `speaker`: invalid type: null, expected a boolean"],
      ["speaker", { on: 1 }, "err", "invalid args `on` for command `speaker`: invalid type: integer `1`, expected a boolean"],
      ["session_save", {}, "err",
        "invalid args `value` for command `session_save`: command session_save missing required key value"],
      ["plugin:opener|open_url", { url: "tel:+15550100" }, "err", "Not allowed to open url tel:+15550100"],
      ["plugin:opener|open_url", { url: "http://example.com/" }, "err", "Not allowed to open url http://example.com/"],
      ["plugin:notification|is_permission_granted", {}, "ok", true],
      ["plugin:notification|request_permission", {}, "ok", "granted"],
    ];
    const got = await app.page.evaluate(async (cases) => {
      const out = [];
      for (const [cmd, args] of cases) {
        try { out.push(["ok", await hostBridge.invoke(cmd, args)]); } catch (e) { out.push(["err", e]); }
      }
      return out;
    }, cases);
    cases.forEach(([cmd, args, kind, value], i) =>
      assert.deepEqual(got[i], [kind, value], `${cmd} ${JSON.stringify(args)}`));
    assert.equal(await app.page.evaluate(() => hostBridge.appVersion()), "1.0.0");
  });

  test("bridge messages without the per-start key are dropped unanswered", async () => {
    // Speaks the channel's own protocol on the page's transport, as foreign script could.
    const r = await app.page.evaluate(async () => {
      const transport = qt.webChannelTransport;
      const original = transport.onmessage;
      const replies = [];
      let init = null;
      transport.onmessage = (m) => {
        const d = JSON.parse(m.data);
        if (d.id === "probe-init") init = d.data;
        else if (d.type === 1 && d.object === "host") replies.push(d.args[0]);
        original.call(transport, m);
      };
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      transport.send(JSON.stringify({ type: 3, id: "probe-init" }));
      while (!init) await wait(20);
      const host = init.host;
      const method = (name) => host.methods.find((m) => m[0] === name)[1];
      const signal = host.signals.find((x) => x[0] === "reply")[1];
      transport.send(JSON.stringify({ type: 7, object: "host", signal }));
      const post = (message) =>
        transport.send(JSON.stringify({ type: 6, object: "host", method: method("post"), args: [JSON.stringify(message)], id: "p" }));
      post({ doc: "probe", hello: true });
      post({ doc: "probe", id: 1, cmd: "speaker", args: '{"on":true}' });
      post({ key: "AAAAAAAAAAAAAAAAAAAA", doc: "probe", id: 2, cmd: "speaker", args: '{"on":true}' });
      await wait(500);
      const keyless = replies.filter((t) => t.includes("probe")).length;
      // The page's own bridge, with the key, is answered on the same channel.
      const own = await hostBridge.invoke("speaker", { on: true });
      transport.onmessage = original;
      return { keyless, own, ownReplies: replies.length };
    });
    assert.deepEqual(r, { keyless: 0, own: false, ownReplies: 1 });
  });

  test("session commands reach the keyring", async () => {
    const r = await app.page.evaluate(async () => {
      const value = JSON.stringify({ accessToken: "t", note: "ünïcode ✓" });
      await hostBridge.invoke("session_save", { value });
      const loaded = await hostBridge.invoke("session_load");
      await hostBridge.invoke("session_clear");
      return { same: loaded === value, after: await hostBridge.invoke("session_load") };
    });
    assert.deepEqual(r, { same: true, after: null });
  });

  test("only audio capture is granted", async () => {
    const r = await app.page.evaluate(async () => {
      const ask = async (c) => {
        try { (await navigator.mediaDevices.getUserMedia(c)).getTracks().forEach((t) => t.stop()); return "granted"; }
        catch (e) { return e.name; }
      };
      return { audio: await ask({ audio: true }), video: await ask({ video: true }) };
    });
    assert.deepEqual(r, { audio: "granted", video: "NotAllowedError" });
  });

  test("microphone audio is processed in the audio service, and captures leave the renderer as it was", async () => {
    // The renderer runs with audio processing moved out of it. The environment's own switches are kept: the
    // captures below come from the rig's fake device.
    const renderers = [];
    for (const pid of await processTree(app.pid)) {
      // The engine's processes rewrite their command line into one string.
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);
      if (cmd.includes("--type=renderer")) renderers.push({ pid, cmd });
    }
    assert.equal(renderers.length, 1);
    const features = renderers[0].cmd.find((a) => a.startsWith("--enable-features="))?.slice(18).split(",") ?? [];
    assert.ok(features.includes("ChromeWideEchoCancellation"), `renderer features: ${features.join(",")}`);

    const capture = () => app.page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const s = stream.getAudioTracks()[0].getSettings();
      await new Promise((r) => setTimeout(r, 100));
      stream.getTracks().forEach((t) => t.stop());
      return { echoCancellation: s.echoCancellation, noiseSuppression: s.noiseSuppression, autoGainControl: s.autoGainControl };
    });
    // Processing stays on.
    assert.deepEqual(await capture(), { echoCancellation: true, noiseSuppression: true, autoGainControl: true });
    // Each capture processed in the renderer left about half a megabyte there (9 MB after these 16).
    const rendererKb = () => {
      const t = readFileSync(`/proc/${renderers[0].pid}/smaps_rollup`, "utf8");
      return ["Pss_Anon", "Pss_Shmem"].reduce((n, f) => n + Number(new RegExp(`^${f}:\\s+(\\d+) kB`, "m").exec(t)[1]), 0);
    };
    const before = rendererKb();
    for (let i = 0; i < 16; i++) await capture();
    const grown = rendererKb() - before;
    assert.ok(grown < 4096, `the renderer grew by ${grown} kB over 16 captures`);
  });

  test("the main frame stays on the page origin", async () => {
    await app.page.evaluate(() => { location.href = "https://example.com/elsewhere"; });
    await sleep(700);
    assert.equal(await app.page.evaluate(() => location.href), "brevlo://localhost/index.html");
    assert.equal(app.page.url(), "brevlo://localhost/index.html");
  });

  test("opener hands https and mailto to the default handler, without a shell", async () => {
    const urls = ["https://example.com/a?b=1&c=$(touch /tmp/x)", "mailto:agent@example.com"];
    for (const url of urls) await app.page.evaluate((url) => hostBridge.invoke("plugin:opener|open_url", { url }), url);
    const opened = await waitFor(async () => {
      const got = await desk.openedUrls();
      return got.length >= urls.length && got;
    }, { what: "xdg-open" });
    assert.deepEqual([...opened].sort(), [...urls].sort());
  });

  test("notifications reach the server, body escaped for a markup server", async () => {
    const monitor = spawn("dbus-monitor", ["--session", "interface='org.freedesktop.Notifications',member='Notify'"],
      { env: desk.env, stdio: ["ignore", "pipe", "ignore"] });
    let seen = "";
    monitor.stdout.on("data", (d) => { seen += d; });
    try {
      // dbus-monitor's own name arrives once its match rules are in place.
      await waitFor(() => seen.includes("NameAcquired"), { what: "dbus-monitor" });
      const body = "Ann & Bob <b>bold</b>";
      const r = await app.page.evaluate(async (body) => ({
        allowed: await hostBridge.notificationAllowed(),
        permission: await hostBridge.requestPermission(),
        shown: await hostBridge.showNotification({ title: "Incoming call", body }),
      }), body);
      assert.deepEqual(r, { allowed: true, permission: "granted", shown: null });
      await waitFor(() => seen.includes("Incoming call"), { what: "the Notify call" });
      await sleep(200);
      assert.match(seen, /string "Brevlo"/);
      assert.ok(seen.includes('string "Ann &amp; Bob &lt;b&gt;bold&lt;/b&gt;"'), seen);
      assert.match(seen, /string "desktop-entry"\s+variant\s+string "com\.brevlo"/);
    } finally {
      monitor.kill();
    }
  });

  test("closing the window ends the program with status 0 and leaves no process", async () => {
    const tree = await processTree(app.pid);
    assert.ok(tree.length > 1, "the web engine runs helper processes");
    const r = await app.close();
    assert.deepEqual(r, { code: 0, signal: null });
    await waitFor(() => tree.every((pid) => !existsSync(`/proc/${pid}`)), { ms: 10000, what: "helpers to end" });
  });
});

describe("desktop web view", { skip, timeout: 120000 }, () => {
  test("a user-activated window.open and a target=_blank link open no window", async () => {
    const desk = await startDesktop({ dunst: false });
    const port = await freePort();
    const app = await launchBrevlo(desk, { cdp: false, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
    try {
      const cdp = await rawCdp(port);
      // The target shows up while the document may still be parsing (no body yet).
      await waitFor(() => cdp.evaluate("document.readyState === 'complete'").catch(() => false),
        { what: "the first load" });
      await cdp.evaluate(`window.open("https://example.com/", "_blank"); 1`, { gesture: true });
      await cdp.evaluate(`(() => { const a = document.createElement("a"); a.href = "https://example.com/x";
        a.target = "_blank"; document.body.append(a); a.click(); a.remove(); return 1; })()`, { gesture: true });
      await sleep(1000);
      assert.equal((await cdp.targets()).length, 1);
      const windows = (await desk.windows()).filter((w) => w.width > 1);
      assert.equal(windows.length, 1, JSON.stringify(windows));
      // The link went to the default handler instead (the opener's own page script).
      assert.deepEqual(await desk.openedUrls(), ["https://example.com/x"]);
      cdp.close();
      assert.deepEqual(await app.close(), { code: 0, signal: null });
    } finally {
      app.kill();
      await desk.stop();
    }
  });

  test("a renderer that dies after the first load gets the document again", async () => {
    const desk = await startDesktop({ dunst: false });
    const port = await freePort();
    const app = await launchBrevlo(desk, { cdp: false, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
    try {
      let cdp = await rawCdp(port);
      await waitFor(() => cdp.evaluate("document.readyState === 'complete'"), { what: "the first load" });
      await cdp.evaluate("window.__before = 1");
      // A bridge round trip: the program has the page's announcement, sent before anything else on it.
      assert.equal(await cdp.evaluate("hostBridge.invoke('plugin:app|version')"), "1.0.0");
      cdp.close();
      const renderers = [];
      for (const pid of await processTree(app.pid)) {
        const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
        if (cmd.includes("--type=renderer")) renderers.push(pid);
      }
      assert.ok(renderers.length > 0);
      for (const pid of renderers) process.kill(pid, "SIGKILL");
      cdp = await waitFor(async () => {
        try {
          const c = await rawCdp(port);
          const fresh = await c.evaluate("document.readyState === 'complete' && typeof hostBridge === 'object' && !window.__before");
          if (fresh) return c;
          c.close();
        } catch { /* the page is still coming back */ }
        return null;
      }, { what: "the reloaded document" });
      assert.equal(await cdp.evaluate("hostBridge.appVersion()"), "1.0.0");
      assert.equal(app.child.exitCode, null);
      cdp.close();
    } finally {
      app.kill();
      await desk.stop();
    }
  });
});

describe("desktop start-up failures", { skip, timeout: 120000 }, () => {
  let desk;
  before(async () => { desk = await startDesktop({ dunst: false }); }, { timeout: 180_000 });
  after(async () => { await desk?.stop(); }, { timeout: 180_000 });

  const cases = [
    ["no display", { DISPLAY: undefined }, "error while running Brevlo: "],
    ["root without the sandbox variable", { QTWEBENGINE_DISABLE_SANDBOX: undefined }, "Failed to setup app: "],
  ];
  for (const [name, env, text] of cases) {
    test(name, { skip: name.startsWith("root") && process.getuid?.() !== 0 && "needs root" }, async () => {
      const app = await launchBrevlo(desk, { env, cdp: false, args: ["--ignored", "arguments"] });
      const r = await app.waitExit({ ms: 30000 });
      assert.equal(r.signal, "SIGABRT", app.stderr());
      assert.match(app.stderr(), new RegExp(`fatal error in thread '[^']+' at [^\\n]+:\\d+: ${text}`));
      assert.deepEqual(await desk.windows(), []);
    });
  }
});
