// Process and port helpers shared by the test rigs.
import { readFile, readdir } from "node:fs/promises";
import net from "node:net";

/** Pids of `pid` and of all its descendants (read from /proc). */
export async function processTree(pid) {
  const parents = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, "utf8").catch(() => null);
    if (!stat) continue;
    // Field 4 (ppid) follows the command name, which sits in parentheses and may hold spaces.
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!parents.has(ppid)) parents.set(ppid, []);
    parents.get(ppid).push(Number(name));
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(parents.get(out[i]) ?? []));
  return out;
}

/** A TCP port that was free a moment ago on `address`. */
export async function freePort(address = "127.0.0.1") {
  const srv = net.createServer();
  await new Promise((resolve, reject) => srv.once("error", reject).listen(0, address, resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}
