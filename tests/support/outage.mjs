// Network outages for the phone end-to-end tests: iptables rules that drop every UDP packet (the media) and, for the
// whole network, the phone page's own SIP WebSocket connection too, both ways. Rules only ever go into a network
// namespace of the test's own, one holding the loopback interface alone.
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

/** Whether this process runs in a namespace with the loopback interface alone (and so may change its rules). */
export async function privateNetwork() {
  try {
    const { stdout } = await run("ip", ["-o", "link", "show"], { timeout: 10000 });
    const links = stdout.trim().split("\n").map((l) => l.split(": ")[1]?.split("@")[0]);
    return links.length === 1 && links[0] === "lo";
  } catch {
    return false;
  }
}

/** Why an outage test skips itself here, or false. */
export const outageSkip = async () =>
  !(await privateNetwork()) && "needs a network namespace of its own with iptables (run inside unshare -n)";

/** The local ports of the established TCP connections to `port` on this host. */
export async function clientPorts(port) {
  const { stdout } = await run("ss", ["-Htn", "state", "established", `( dport = :${port} )`], { timeout: 10000 });
  return new Set(stdout.trim().split("\n").filter(Boolean).map((l) => Number(l.trim().split(/\s+/)[2].split(":").at(-1))));
}

const rules = new Set();
const iptables = (args) => run("iptables", ["-w", "5", ...args], { timeout: 10000 });

/** Drops every UDP packet; with `socketPort`, the TCP connection from that local port too, both ways. */
export async function networkDown({ socketPort = null } = {}) {
  const add = [["-p", "udp"]];
  if (socketPort) add.push(["-p", "tcp", "--sport", String(socketPort)], ["-p", "tcp", "--dport", String(socketPort)]);
  for (const match of add) {
    await iptables(["-I", "INPUT", ...match, "-j", "DROP"]);
    rules.add(match.join(" "));
  }
}

/** Removes every copy of every rule that `networkDown` added, however many a failed test left. */
export async function networkUp() {
  for (const rule of [...rules, "-p udp"]) {
    for (;;) {
      try { await iptables(["-D", "INPUT", ...rule.split(" "), "-j", "DROP"]); } catch { break; }
    }
    rules.delete(rule);
  }
}
