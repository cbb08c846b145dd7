// Test HTTPS service for the native relays (Node, no packages). Listeners: ALPN (HTTP/2 + HTTP/1.1),
// HTTP/1.1-only, an untrusted-certificate one, plain http, a silent TCP one, a CONNECT proxy and a control
// port. Prints its ports as one JSON line; exits when stdin closes.
//
// Usage: node https_server.mjs --cert C --key K [--untrusted-cert C --untrusted-key K]
// Routes (also under /api/recordings/; "/login" echoes):
//   /api/echo                      method, path, headers, base64 body, HTTP version, sensitive header names
//   /api/status/CODE               that status, body {"code":CODE}
//   /api/bytes/N                   N bytes of "a"
//   /api/hex/HEX                   those bytes
//   /api/gzip                      a gzip body with Content-Encoding: gzip
//   /api/cookie                    Set-Cookie
//   /api/stall-head?ms=N           head after N ms (never without ms)
//   /api/stall-body?ms=N           head and 3 bytes, the rest after N ms (never without ms)
//   /api/reset-body                head and 3 bytes, then the connection or stream is reset
//   /api/redirect?n=N&code=C&to=U  N redirects with status C, the last one to U (default /api/echo)
//   /api/barrier?n=N&key=K         answers once N requests with the same key wait
// Control (plain http): GET /counts -> {"alpn","h1","untrusted","plain","proxy": connections, "waiting": n}

import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import zlib from 'node:zlib';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ''), all[i + 1]]]), []),
);
const tls = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) };
const counts = { alpn: 0, h1: 0, untrusted: 0, plain: 0, proxy: 0, waiting: 0 };
const barriers = new Map();
const chunk = Buffer.alloc(1 << 20, 'a');

function sendBytes(res, n) {
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(n) });
  let left = n;
  const pump = () => {
    while (left > 0) {
      const part = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= part.length;
      if (!res.write(part)) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

function reset(req, res) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.destroy();
}

function wait(res, ms, then) {
  counts.waiting++;
  let done = false;
  const finish = () => { if (!done) { done = true; counts.waiting--; } };
  // The response's close (finished or connection gone); a request's close fires once its body is read.
  res.on('close', finish);
  if (ms !== null) setTimeout(() => { finish(); then(); }, ms);
}

function handle(req, res) {
  const url = new URL(req.url, 'https://x');
  const prefix = url.pathname.startsWith('/api/recordings/') ? '/api/recordings/' : '/api/';
  const route = url.pathname === '/login' ? 'echo' : url.pathname.slice(prefix.length);
  const ms = url.searchParams.has('ms') ? Number(url.searchParams.get('ms')) : null;
  const body = [];
  req.on('data', (d) => body.push(d));
  req.on('end', () => {
    if (route === 'echo') {
      const headers = { ...req.headers };
      const sensitive = req.headers[http2.sensitiveHeaders] || [];
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        method: req.method, path: req.url, headers, body: Buffer.concat(body).toString('base64'),
        httpVersion: req.httpVersion, sensitive,
      }));
    } else if (route.startsWith('status/')) {
      const code = Number(route.slice(7));
      res.writeHead(code, { 'content-type': 'application/json' });
      res.end(code === 204 || code === 304 ? undefined : JSON.stringify({ code }));
    } else if (route.startsWith('bytes/')) {
      sendBytes(res, Number(route.slice(6)));
    } else if (route.startsWith('hex/')) {
      res.writeHead(200, { 'content-type': 'text/plain; charset=iso-8859-1' });
      res.end(Buffer.from(route.slice(4), 'hex'));
    } else if (route === 'gzip') {
      res.writeHead(200, { 'content-encoding': 'gzip', 'content-type': 'text/plain' });
      res.end(zlib.gzipSync('hello gzip'));
    } else if (route === 'cookie') {
      res.writeHead(200, { 'set-cookie': 'sid=secret; Path=/', 'content-type': 'text/plain' });
      res.end('ok');
    } else if (route === 'stall-head') {
      wait(res, ms, () => { res.writeHead(200); res.end('late'); });
    } else if (route === 'stall-body') {
      res.writeHead(200, { 'content-length': '6' });
      res.write('abc');
      wait(res, ms, () => res.end('def'));
    } else if (route === 'reset-body') {
      res.writeHead(200, { 'content-length': '6' });
      res.write('abc', () => setTimeout(() => reset(req, res), 50));
    } else if (route === 'redirect') {
      const n = Number(url.searchParams.get('n') || '1');
      const code = Number(url.searchParams.get('code') || '302');
      const to = url.searchParams.get('to') || '/api/echo';
      const next = new URL(url);
      next.searchParams.set('n', String(n - 1));
      res.writeHead(code, { location: n > 1 ? next.pathname + next.search : to });
      res.end('moved');
    } else if (route === 'barrier') {
      const key = url.searchParams.get('key') || '';
      const n = Number(url.searchParams.get('n') || '1');
      const waiting = barriers.get(key) || [];
      waiting.push(res);
      barriers.set(key, waiting);
      counts.waiting++;
      if (waiting.length >= n) {
        barriers.delete(key);
        counts.waiting -= waiting.length;
        for (const r of waiting) { r.writeHead(200); r.end(String(waiting.length)); }
      }
    } else {
      res.writeHead(404);
      res.end('no route');
    }
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const alpn = http2.createSecureServer({ ...tls, allowHTTP1: true }, handle);
alpn.on('secureConnection', () => counts.alpn++);
alpn.on('session', (s) => s.on('error', () => {}));
const h1 = https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] }, handle);
h1.on('secureConnection', () => counts.h1++);
// Idle connections stay open well past a test's or benchmark's pauses, so reuse can be counted.
for (const s of [alpn, h1]) s.keepAliveTimeout = 120000;
const servers = [alpn, h1];
let untrusted = null;
if (args['untrusted-cert']) {
  untrusted = https.createServer({ cert: fs.readFileSync(args['untrusted-cert']), key: fs.readFileSync(args['untrusted-key']) }, handle);
  untrusted.on('secureConnection', () => counts.untrusted++);
  servers.push(untrusted);
}
const plain = http.createServer(handle);
plain.on('connection', () => counts.plain++);
const silent = net.createServer((socket) => socket.on('error', () => {}));
const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
const control = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(counts));
});
for (const s of [...servers, plain, silent, proxy, control]) s.on('clientError', () => {});

const ports = {};
ports.alpn = await listen(alpn);
ports.h1 = await listen(h1);
if (untrusted) ports.untrusted = await listen(untrusted);
ports.plain = await listen(plain);
ports.silent = await listen(silent);
ports.proxy = await listen(proxy);
ports.control = await listen(control);
const closed = net.createServer();
ports.closed = await listen(closed);
await new Promise((resolve) => closed.close(resolve));

// CONNECT tunnels: a name (or anything but 127.0.0.1) is taken to mean the ALPN listener.
proxy.on('connect', (req, client, head) => {
  counts.proxy++;
  const [host, port] = req.url.split(':');
  const target = host === '127.0.0.1' ? Number(port) : ports.alpn;
  const upstream = net.connect(target, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

process.stdout.write(JSON.stringify(ports) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
