// Launches Debian's Chromium through playwright-core for browser tests (never a downloaded browser).
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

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

/** @param {{args?: string[], headless?: boolean}} [opts] */
export async function launchChromium(opts = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup (Debian package chromium)`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: opts.headless ?? true,
    args: [...BASE_ARGS, ...(opts.args ?? [])],
  });
}
