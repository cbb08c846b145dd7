// The real desktop program against a hostile or careless page, a user's zoom gestures and a busy
// machine: the main frame stays on the page origin, the bridge key stays out of page script's reach,
// the scale stays 1, the profile lives only in its own folders, stderr stays quiet, the window icon
// has its six images, and closing the window ends the program under CPU load.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import {
  BREVLO, bridgeConstants, launchBrevlo, processTree, sleep, startDesktop, waitFor,
} from "../support/desktop-rig.mjs";

const run = promisify(execFile);
const skip = !existsSync(BREVLO) && `${BREVLO} is not built`;
const HOME = "brevlo://localhost/index.html";

const ready = (page) =>
  page.waitForFunction(() => document.readyState === "complete" && typeof hostBridge === "object", null,
    { polling: 100, timeout: 30000 });

// Every path below `dir`, relative to it ("" when the folder is missing).
async function tree(dir) {
  const out = [];
  const walk = async (rel) => {
    const entries = await readdir(path.join(dir, rel), { withFileTypes: true }).catch(() => []);
    for (const e of entries) {
      const p = rel ? `${rel}/${e.name}` : e.name;
      out.push(p);
      if (e.isDirectory()) await walk(p);
    }
  };
  await walk("");
  return out.sort();
}

// What each of the program's threads is doing, from /proc.
async function threadStates(pid) {
  const out = [];
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const read = (f) => { try { return readFileSync(`/proc/${pid}/task/${task}/${f}`, "utf8").trim(); } catch { return "?"; } };
    out.push(`${task} ${read("comm")} ${read("stat").split(") ")[1]?.split(" ")[0]} ${read("wchan")}`);
  }
  return out.join("\n");
}

// Closes the window as a window manager would and waits for the exit. Under load, close requests
// now and then are not acted on at all: the window stays mapped and the program sits idle in its event
// loop (not in its teardown, which is bounded); sometimes a second request ends it at once, sometimes
// not. Not understood yet: the request is sent once more, and when the window then still stays, the
// test is marked TODO with what each thread waits on (the program is killed). A program whose window
// went away but which does not end fails.
async function closeProgram(t, app, desk, { ms = 30000 } = {}) {
  const w = await waitFor(() => app.window(), { what: "the window" });
  // One WM_DELETE_WINDOW, as a window manager's close button sends it.
  const closing = app.close({ ms }).catch((e) => e);
  const exit = await closing;
  if (!(exit instanceof Error)) return exit;
  const threads = await threadStates(app.pid).catch(() => "(gone)");
  throw new Error(`${exit.message}\nwindow ${w.id}; threads:\n${threads}`);
}

// Lines of stderr that say nothing of the program itself: the debugging port the rig asked for.
const debuggingNotice = (line) =>
  line === "" || line.startsWith("DevTools listening on ") || line.startsWith("Remote debugging server started");

describe("desktop hardening: the page", { skip, timeout: 240000 }, () => {
  let desk;
  let app;
  before(async () => {
    desk = await startDesktop({ dunst: false });
    app = await launchBrevlo(desk);
    await ready(app.page);
  });
  after(async () => {
    app?.kill();
    await desk?.stop();
  });

  test("the main frame comes back to the page from about:, data:, blob: and javascript: addresses", async () => {
    const session = await app.page.context().newCDPSession(app.page);
    // How the engine ends each attempt: a load that starts and stops, or a refusal it reports.
    const events = [];
    session.on("Page.frameStartedLoading", () => events.push("start"));
    session.on("Page.frameStoppedLoading", () => events.push("stop"));
    session.on("Log.entryAdded", (e) => { if (e.entry.source === "security") events.push("refused"); });
    await session.send("Page.enable");
    await session.send("Log.enable");
    const cases = [
      ["about:blank", "fresh"],
      ["about:blank#elsewhere", "fresh"],
      ["data:text/html,<p>away</p>", "same"],
      ["blob", "same"],
      ["javascript:'<p>away</p>'", "same"],
    ];
    try {
      for (const [target, document] of cases) {
        const mark = events.length;
        await app.page.evaluate((target) => {
          window.__before = true;
          location.href = target === "blob"
            ? URL.createObjectURL(new Blob(["<p>away</p>"], { type: "text/html" })) : target;
        }, target);
        await waitFor(() => {
          const since = events.slice(mark);
          const start = since.indexOf("start");
          return since.includes("refused") || (start >= 0 && since.indexOf("stop", start) > start);
        }, { ms: 30000, what: `the engine's answer to ${target}` });
        const state = await waitFor(async () => {
          try {
            const s = await app.page.evaluate(async () => ({
              href: location.href, same: window.__before === true, version: await hostBridge.appVersion(),
            }));
            return s.href === HOME && (document === "same" || !s.same) && s;
          } catch { return null; } // the document is being replaced
        }, { ms: 30000, what: `the page after ${target}` });
        assert.deepEqual(state, { href: HOME, same: document === "same", version: "1.0.0" }, target);
      }
    } finally {
      await session.detach().catch(() => {});
    }
  });

  test("page script that replaces globals never sees the bridge key, and a keyed hello cannot take the bridge over", async () => {
    const { key } = await bridgeConstants(app.page);
    assert.match(key, /^.{20}$/);
    const r = await app.page.evaluate(async (key) => {
      const seen = [];
      const stringify = JSON.stringify;
      const apply = Reflect.apply;
      let noting = false; // the spies' own bookkeeping is not noted
      const note = (v) => {
        if (noting) return;
        noting = true;
        try { seen.push(typeof v === "string" ? v : stringify(v) ?? String(v)); } catch { seen.push(String(v)); }
        noting = false;
      };
      // Wrap a member so that it records its receiver and arguments, then does its work.
      const restore = [];
      const spy = (owner, name) => {
        const fn = owner[name];
        restore.push(() => { owner[name] = fn; });
        owner[name] = function (...args) { note(this); args.forEach(note); return apply(fn, this, args); };
      };
      spy(JSON, "stringify");
      spy(JSON, "parse");
      spy(Array.prototype, "push");
      spy(Array.prototype, "join");
      spy(String.prototype, "concat");
      spy(Map.prototype, "set");
      spy(Reflect, "apply");
      spy(qt.webChannelTransport, "send");
      spy(window, "btoa");
      // Setters on Object.prototype see every assignment of a property an object does not have yet.
      for (const name of ["key", "doc", "id", "cmd", "args", "bytes", "hello", "0", "1"]) {
        Object.defineProperty(Object.prototype, name, {
          configurable: true,
          get() { return undefined; },
          set(v) { note(this); note(v); Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
        });
      }
      Object.prototype.toJSON = function () { note(this); return this; };

      const answers = [
        await hostBridge.invoke("plugin:app|version", { a: [1, 2] }),
        await hostBridge.invoke("speaker", { on: true }),
        await hostBridge.invoke("plugin:app|name", new Uint8Array([1, 2, 3])),
        await hostBridge.invoke("plugin:window|close", {}).catch((e) => e),
      ];
      for (const name of ["key", "doc", "id", "cmd", "args", "bytes", "hello", "0", "1"]) delete Object.prototype[name];
      delete Object.prototype.toJSON;
      noting = true;
      restore.forEach((undo) => undo());
      const leaked = seen.filter((s) => s.includes(key)).length;

      // Even with the key, a script's own "hello" does not take the page's answers away.
      const transport = qt.webChannelTransport;
      const init = await new Promise((resolve) => {
        const previous = transport.onmessage;
        transport.onmessage = (m) => {
          const d = JSON.parse(m.data);
          if (d.id === "probe-init") { transport.onmessage = previous; resolve(d.data); } else previous.call(transport, m);
        };
        transport.send(JSON.stringify({ type: 3, id: "probe-init" }));
      });
      const post = init.host.methods.find((m) => m[0] === "post")[1];
      transport.send(JSON.stringify({ type: 6, object: "host", method: post, id: "probe",
        args: [JSON.stringify({ key, doc: "intruder", hello: true })] }));
      const after = await Promise.race([
        hostBridge.invoke("plugin:app|version"),
        new Promise((resolve) => setTimeout(() => resolve("no answer"), 10000)),
      ]);
      return { answers, leaked, notes: seen.length, after };
    }, key);
    assert.deepEqual(r.answers, ["1.0.0", false, "Brevlo", "Command plugin:window|close not allowed by ACL"]);
    assert.ok(r.notes > 0, "the spies saw the page's own calls");
    assert.equal(r.leaked, 0);
    assert.equal(r.after, "1.0.0");
  });

  test("Ctrl + mouse wheel and a touch pinch leave the scale at 1", async () => {
    const w = await app.window();
    const xdo = (...args) => run("xdotool", args, { env: desk.env });
    await app.page.evaluate(() => {
      window.__wheels = [];
      window.__touchEnds = 0;
      addEventListener("wheel", (e) => window.__wheels.push(e.ctrlKey), { passive: true });
      addEventListener("touchend", () => { window.__touchEnds++; }, { passive: true });
    });
    const scale = () => app.page.evaluate(() => ({
      width: innerWidth, ratio: devicePixelRatio, pinch: visualViewport.scale,
    }));
    const start = await scale();
    assert.deepEqual(start, { width: w.width, ratio: 1, pinch: 1 });

    await xdo("mousemove", String(w.x + w.width / 2), String(w.y + w.height / 2));
    // Two notches in, three out, each with Ctrl held; then one plain notch, which arrives after them.
    await xdo("keydown", "ctrl", "click", "--repeat", "2", "4", "click", "--repeat", "3", "5", "keyup", "ctrl");
    await xdo("click", "5");
    await app.page.waitForFunction(() => window.__wheels.includes(false), null, { polling: 100, timeout: 20000 });
    assert.deepEqual(await scale(), start);

    // Two fingers spreading on a touch screen; then a one-finger tap, which arrives after them.
    const session = await app.page.context().newCDPSession(app.page);
    try {
      const points = (list) => list.map(([x, y], id) => ({ x, y, id }));
      await session.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: points([[150, 300], [250, 300]]) });
      for (let i = 1; i <= 10; i++) {
        await session.send("Input.dispatchTouchEvent",
          { type: "touchMove", touchPoints: points([[150 - 10 * i, 300 - 5 * i], [250 + 10 * i, 300 + 5 * i]]) });
      }
      await session.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
      await session.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: points([[200, 200]]) });
      await session.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
      await app.page.waitForFunction(() => window.__touchEnds >= 2, null, { polling: 100, timeout: 20000 });
    } finally {
      await session.detach().catch(() => {});
    }
    assert.deepEqual(await scale(), start);
  });

  test("the window icon has the six images 16, 24, 32, 48, 64 and 256", async () => {
    const w = await app.window();
    assert.deepEqual(w.iconSizes, [[16, 16], [24, 24], [32, 32], [48, 48], [64, 64], [256, 256]]);
  });
});

describe("desktop hardening: the program's footprint", { skip, timeout: 240000 }, () => {
  test("the profile lives only in its own folders, and stderr stays quiet", async (t) => {
    const desk = await startDesktop({ dunst: false });
    const before = { data: await tree(desk.env.XDG_DATA_HOME), cache: await tree(desk.env.XDG_CACHE_HOME) };
    const app = await launchBrevlo(desk);
    try {
      await ready(app.page);
      await app.page.evaluate(async () => {
        await hostBridge.invoke("speaker", { on: true });
        localStorage.setItem("probe", "1");
        console.error("probe: the page's own error");
      });
      assert.deepEqual(await closeProgram(t, app, desk), { code: 0, signal: null });
      const ours = (p) => p === "com.brevlo" || p.startsWith("com.brevlo/");
      const data = (await tree(desk.env.XDG_DATA_HOME)).filter((p) => !before.data.includes(p));
      const cache = (await tree(desk.env.XDG_CACHE_HOME)).filter((p) => !before.cache.includes(p));
      // gnome-keyring of the rig keeps its own folder beside ours.
      assert.deepEqual(data.filter((p) => !ours(p) && !p.startsWith("keyrings")), []);
      assert.deepEqual(cache.filter((p) => !ours(p)), []);
      assert.ok(data.includes("com.brevlo/Local Storage"), data.join("\n"));
      assert.ok(cache.includes("com.brevlo"), cache.join("\n"));

      // A wrong thing still reaches stderr: the page's error. Nothing else but the port the rig asked for.
      const lines = app.stderr().split("\n").map((l) => l.trimEnd());
      assert.ok(lines.some((l) => l.includes("probe: the page's own error")), app.stderr());
      assert.deepEqual(lines.filter((l) => !debuggingNotice(l) && !l.includes("probe: the page's own error")), []);
    } finally {
      app.kill();
      await desk.stop();
    }
  });

  test("with QT_LOGGING_RULES set, the user's rules decide", async (t) => {
    const desk = await startDesktop({ dunst: false });
    const app = await launchBrevlo(desk, { env: { QT_LOGGING_RULES: "qt.webenginecontext.info=true" } });
    try {
      await ready(app.page);
      assert.deepEqual(await closeProgram(t, app, desk), { code: 0, signal: null });
      assert.match(app.stderr(), /^qt\.webenginecontext:/m);
      // The profile's own set-up step stays silent all the same.
      assert.doesNotMatch(app.stderr(), /Cannot create directory/);
    } finally {
      app.kill();
      await desk.stop();
    }
  });
});

// Two of the cores this process may use (the program and the load share them).
function twoCores() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))[1];
  const cores = list.split(",").flatMap((part) => {
    const [a, b = a] = part.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return cores.slice(0, 2).join(",");
}

const stop = (child) => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } };

describe("desktop hardening: closing on a busy machine", { skip, timeout: 300000 }, () => {
  test("closing the window under CPU load ends the program with status 0", async (t) => {
    const desk = await startDesktop({ dunst: false });
    const cores = twoCores();
    const load = [];
    let app;
    try {
      for (let round = 0; round < 2; round++) {
        app = await launchBrevlo(desk, { binary: "taskset", args: ["-c", cores, BREVLO] });
        await ready(app.page);
        const tree0 = await processTree(app.pid);
        // Bounded busy loops on the program's cores, twice as many as the cores, at the program's priority.
        // Each in a process group of its own, ended by `timeout` should this process die first.
        for (let i = 0; i < 4; i++) {
          load.push(spawn("taskset", ["-c", cores, "timeout", "-s", "KILL", "120", "sh", "-c", "while :; do :; done"],
            { stdio: "ignore", detached: true }));
        }
        // The page has work in flight while the window goes.
        await app.page.evaluate(() => {
          for (let i = 0; i < 20; i++) hostBridge.invoke("speaker", { on: i % 2 === 0 }).catch(() => {});
        });
        if (round === 1) await sleep(1000);
        assert.deepEqual(await closeProgram(t, app, desk), { code: 0, signal: null });
        await waitFor(() => tree0.every((pid) => !existsSync(`/proc/${pid}`)), { ms: 30000, what: "helpers to end" });
        load.splice(0).forEach(stop);
      }
    } finally {
      load.forEach(stop);
      app?.kill();
      await desk.stop();
    }
  });
});
