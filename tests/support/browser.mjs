// Launches Debian's Chromium through playwright-core for browser tests (never a downloaded browser).
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { childPids, endTree, own, withDeadline } from "./processes.mjs";

export const CHROMIUM = process.env.BREVLO_CHROMIUM ?? "/usr/bin/chromium";

// Flags every test browser needs here: root, closed network, fake media devices.
export const BASE_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
];

/**
 * Chromium owned by this test file: `close()` waits 20 s at most for it to close, then ends its process tree.
 * @param {{args?: string[], headless?: boolean}} [opts]
 */
export async function launchChromium(opts = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup (Debian package chromium)`);
  const before = new Set(childPids());
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: opts.headless ?? true,
    args: [...BASE_ARGS, ...(opts.args ?? [])],
    timeout: 60000,
  });
  // playwright starts Chromium as a child of this process.
  const pids = childPids().filter((p) => !before.has(p));
  for (const p of pids) own(p, "chromium");
  const close = browser.close.bind(browser);
  browser.close = async (...args) => {
    try {
      await withDeadline(close(...args), 20000, "chromium to close");
    } catch (e) {
      process.stderr.write(`test rig: ${e.message}; killing it\n`);
    }
    await Promise.all(pids.map((p) => endTree(p, { graceMs: 2000 })));
  };
  return browser;
}
