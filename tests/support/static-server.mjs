// Serves web/ on 127.0.0.1 (port 0) for browser tests: unknown paths answer index.html, the document
// carries the given headers (the content-security policy), and `routes` may override any path.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

/**
 * @param {{root?: string, documentHeaders?: Record<string,string>,
 *          routes?: Record<string, (req: http.IncomingMessage, res: http.ServerResponse) => void>}} [opts]
 * @returns {Promise<{url: string, port: number, close: () => Promise<void>}>}
 */
export async function startStaticServer(opts = {}) {
  const root = opts.root ?? WEB_ROOT;
  const routes = opts.routes ?? {};
  const server = http.createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, "http://localhost").pathname);
    if (routes[pathname]) return routes[pathname](req, res);
    let file = path.normalize(path.join(root, pathname));
    const inside = file.startsWith(root + path.sep);
    let body = null;
    if (inside && !pathname.endsWith("/")) body = await readFile(file).catch(() => null);
    if (body === null) {
      file = path.join(root, "index.html");
      body = await readFile(file).catch(() => null);
      if (body === null) { res.writeHead(404).end(); return; }
    }
    const headers = { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream", "cache-control": "no-store" };
    if (file.endsWith(".html")) Object.assign(headers, opts.documentHeaders ?? {});
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
