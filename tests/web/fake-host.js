// A fake host bridge for page unit tests: the relay's checks, a tiny token service, the recording relay and
// the session vault commands, with every invocation recorded and an optional hand-settled (deferred) mode.

const utf8 = new TextEncoder();

const WORKSPACE = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const METHODS = new Set(["GET", "POST", "PUT", "PATCH", "DELETE"]);

/** The relay's path rule: true when `path` would be accepted. */
export function relayPathOk(path) {
  if (typeof path !== "string") return false;
  const head = path.split("?", 1)[0];
  if (!(head === "/login" || path.startsWith("/api/"))) return false;
  if (head.includes("%")) return false;
  if (/\.\.|\/\/|@|\\/.test(path)) return false;
  return /^[!-~]+$/.test(path);
}

const argError = (key, command, reason) => `invalid args \`${key}\` for command \`${command}\`: ${reason}`;

function describe(v) {
  if (v === null) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === "string") return `string "${v}"`;
  return Array.isArray(v) ? "sequence" : "map";
}

/**
 * @param {{password?: string, login?: object}} [opts]
 */
export function createFakeHost(opts = {}) {
  const host = {
    /** Every invocation: {name, args} with a deep copy of the arguments. */
    calls: [],
    /** Hand-settled invocations of `api` and `recording` while `deferred` is true. */
    queue: [],
    deferred: false,
    /** The one access token the fake service accepts; each refresh issues a new one. */
    validToken: "t1",
    refreshToken: "r1",
    refreshCount: 0,
    password: opts.password ?? "secret",
    /** The sign-in answer object for a right password. */
    login: opts.login ?? null,
    /** Route table: "METHOD /route" -> {status, body} or a function (req) -> {status, body}. */
    routes: {},
    /** A fixed answer of the refresh route ({status, body}), or a rejection text, instead of a new token. */
    refreshAnswer: null,
    /** What `recording` gives for a valid token: an ArrayBuffer, or a rejection text. */
    recordingAnswer: new ArrayBuffer(8),
    /** The vault's stored text, or null. */
    stored: null,
    /** When set, every vault command rejects with this store description. */
    storeFailure: null,

    reset() {
      this.calls.length = 0;
      this.queue.length = 0;
      this.deferred = false;
      this.validToken = "t1";
      this.refreshToken = "r1";
      this.refreshCount = 0;
      this.routes = {};
      this.refreshAnswer = null;
      this.recordingAnswer = new ArrayBuffer(8);
      this.stored = null;
      this.storeFailure = null;
    },
    /** The invocations of one command. */
    named(name) {
      return this.calls.filter((c) => c.name === name);
    },
    /** The `api` requests as recorded (`req` only). */
    requests() {
      return this.named("api").map((c) => c.args?.req);
    },
    /** Settles every queued invocation with what the fake service answers. */
    serveAll() {
      const q = this.queue.splice(0);
      for (const item of q) item.serve();
      return q.length;
    },
  };

  function serviceAnswer(req) {
    const route = req.path.split("?", 1)[0];
    const entry = host.routes[`${req.method} ${route}`];
    if (route === "/login" && entry) return typeof entry === "function" ? entry(req) : entry;
    if (route === "/login") {
      const form = Object.fromEntries(req.form ?? []);
      if (form.password !== host.password) return { status: 401, body: JSON.stringify({ error_message: "Wrong password here." }) };
      return { status: 200, body: JSON.stringify(host.login ?? { accessToken: host.validToken, refreshToken: host.refreshToken }) };
    }
    if (route === "/api/auth/refresh") {
      if (typeof host.refreshAnswer === "string") throw host.refreshAnswer;
      if (host.refreshAnswer) return host.refreshAnswer;
      let body;
      try {
        body = JSON.parse(req.json ?? "{}") ?? {};
      } catch {
        return { status: 400, body: "" };
      }
      if (body.refreshToken !== host.refreshToken) return { status: 401, body: '{"error":"expired"}' };
      host.refreshCount += 1;
      host.validToken = `t${host.refreshCount + 1}`;
      return { status: 200, body: JSON.stringify({ accessToken: host.validToken, refreshToken: host.refreshToken }) };
    }
    if (req.token !== host.validToken) return { status: 401, body: '{"error":"expired"}' };
    if (typeof entry === "function") return entry(req);
    if (entry) return entry;
    return { status: 200, body: JSON.stringify({ ok: true, method: req.method, path: req.path }) };
  }

  function api(args) {
    if (!args || !("req" in args)) throw argError("req", "api", "command api missing required key req");
    const req = args.req;
    if (req === null || typeof req !== "object" || Array.isArray(req)) {
      throw argError("req", "api", `invalid type: ${describe(req)}, expected struct ApiRequest`);
    }
    for (const key of ["method", "path", "workspace"]) {
      if (!(key in req)) throw argError("req", "api", `missing field \`${key}\``);
      if (typeof req[key] !== "string") throw argError("req", "api", `invalid type: ${describe(req[key])}, expected a string`);
    }
    if (!relayPathOk(req.path)) throw "bad path";
    if (!WORKSPACE.test(req.workspace)) throw "bad workspace";
    if (!METHODS.has(req.method)) throw "bad method";
    return serviceAnswer(req);
  }

  function recording(args) {
    for (const key of ["workspace", "token", "path"]) {
      if (!args || !(key in args)) throw argError(key, "recording", `command recording missing required key ${key}`);
      if (typeof args[key] !== "string") throw argError(key, "recording", `invalid type: ${describe(args[key])}, expected a string`);
    }
    if (!args.path.startsWith("/api/recordings/") || !relayPathOk(args.path)) throw "bad path";
    if (!WORKSPACE.test(args.workspace)) throw "bad workspace";
    if (args.token !== host.validToken) throw "http 401";
    const a = host.recordingAnswer;
    if (typeof a === "string") throw a;
    return a instanceof ArrayBuffer ? a.slice(0) : a;
  }

  function vault(name, args) {
    if (name === "session_save") {
      if (!args || !("value" in args)) throw argError("value", name, `command ${name} missing required key value`);
      if (typeof args.value !== "string") throw argError("value", name, `invalid type: ${describe(args.value)}, expected a string`);
      if (utf8.encode(args.value).length > 65536) throw "too large";
    }
    if (host.storeFailure) throw host.storeFailure;
    if (name === "session_save") host.stored = args.value;
    if (name === "session_load") return host.stored;
    if (name === "session_clear") host.stored = null;
    return null;
  }

  function run(name, args) {
    if (name === "api") return api(args);
    if (name === "recording") return recording(args);
    if (name === "session_save" || name === "session_load" || name === "session_clear") return vault(name, args);
    if (name === "speaker") return false;
    throw `Command ${name} not found`;
  }

  host.bridge = {
    invoke(name, args) {
      host.calls.push({ name, args: args === undefined ? undefined : structuredClone(args) });
      if (host.deferred && (name === "api" || name === "recording")) {
        return new Promise((resolve, reject) => {
          const item = {
            name,
            args,
            req: args?.req,
            resolve,
            reject,
            /** Settles with what the fake host would answer right now. */
            serve() {
              try {
                resolve(run(name, args));
              } catch (e) {
                reject(e);
              }
            },
          };
          host.queue.push(item);
        });
      }
      try {
        return Promise.resolve(run(name, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    appVersion: () => Promise.resolve("1.0.0"),
  };
  return host;
}
