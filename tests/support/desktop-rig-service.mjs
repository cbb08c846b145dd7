// A small fake of the service's REST API for desktop end-to-end tests: node:https on a loopback address
// with a certificate from the rig's test CA. Records every request; answers sign-in, SIP configuration,
// recents, contacts, presence and permissions; "/api/recordings/…" answers 300 bytes 0, 1, 2, … 255, 0, …;
// "/api/slow" answers after ?ms=N.
import https from "node:https";
import { readFile } from "node:fs/promises";

export const AGENT = {
  accessToken: "access-1", refreshToken: "refresh-1", name: "Ada Agent", userEmail: "ada@acme.test",
  role: "AGENT", agentId: 7, agentCode: "A7", pbxExtension: "1001", orgId: 42, orgName: "Acme",
};

export const RECENT = {
  id: 1, callerNumber: "+15550100", receiverNumber: "1001", callerName: "Grace <Caller>", receiverName: "Ada Agent",
  startTime: "2026-01-02T10:00:00Z", duration: 65, status: "ANSWERED", disposition: "ANSWERED", recordingUrl: null,
};

/**
 * @param {{cert: string, key: string}} server certificate files
 * @param {{address?: string, port?: number, sipConfig?: object|null}} [opts]
 */
export async function startFakeService(server, opts = {}) {
  const requests = [];
  const state = { sipConfig: opts.sipConfig ?? null };
  const srv = https.createServer({ cert: await readFile(server.cert), key: await readFile(server.key) }, (req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const url = new URL(req.url, "https://api.invalid");
      requests.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers, body });
      const send = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(value));
      };
      const p = url.pathname;
      if (req.method === "POST" && p === "/login") return send(200, AGENT);
      if (p.startsWith("/api/recordings/")) {
        res.writeHead(200, { "content-type": "audio/wav" });
        return res.end(Buffer.from(Array.from({ length: 300 }, (_, i) => i % 256)));
      }
      if (p === "/api/slow") return setTimeout(() => send(200, { slow: true }), Number(url.searchParams.get("ms") ?? 1000));
      if (/^\/api\/agents\/[^/]+\/sip-config$/.test(p)) {
        return state.sipConfig ? send(200, state.sipConfig) : send(404, { message: "no phone here" });
      }
      if (p.startsWith("/api/calls/in-org/")) return send(200, { content: [RECENT], totalElements: 1 });
      if (p === "/api/contacts/all") return send(200, []);
      if (/\/presence\/mine$/.test(p)) return send(200, { extension: "1001", state: "AVAILABLE", note: "" });
      if (/\/agent-state\/permissions$/.test(p)) return send(200, { role: "AGENT", version: 1, rights: {} });
      return send(404, { message: "not here" });
    });
  });
  const address = opts.address ?? "127.0.0.3";
  await new Promise((resolve, reject) => srv.once("error", reject).listen(opts.port ?? 443, address, resolve));
  return {
    address, port: srv.address().port, requests, state,
    close: () => new Promise((resolve) => { srv.closeAllConnections?.(); srv.close(resolve); }),
  };
}
