// Renders the window icon's six PNGs (icons/{size}x{size}.png: 16, 24, 32, 48, 64, 256) and the packaging
// icons (icons/128x128.png, icons/128x128@2x.png) from web/img/symbol.svg with Debian's Chromium; draws a
// plain placeholder mark while the logo is not there yet.
// Usage: node tools/make-icons.mjs
import { existsSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../tests/support/browser.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const svgPath = join(root, "web/img/symbol.svg");
const PLACEHOLDER = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<circle cx="32" cy="32" r="30" fill="#1f6feb"/><path d="M22 16h12a10 10 0 0 1 0 20H22zM22 36h14a10 10 0 0 1 0 20H22z"
 fill="none" stroke="#fff" stroke-width="6" stroke-linejoin="round"/></svg>`;
const svg = existsSync(svgPath) ? readFileSync(svgPath, "utf8") : PLACEHOLDER;

const outputs = [16, 24, 32, 48, 64, 128, 256].map((s) => [s, `${s}x${s}.png`]);
outputs.push([256, "128x128@2x.png"]);

mkdirSync(join(root, "icons"), { recursive: true });
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const url = "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");
  for (const [size, name] of outputs) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(
      `<html><body style="margin:0;background:transparent"><img src="${url}" width="${size}" height="${size}" style="display:block"></body></html>`,
    );
    await page.waitForFunction(() => document.images[0].complete);
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
    writeFileSync(join(root, "icons", name), png);
  }
} finally {
  await browser.close();
}
console.log(`make-icons: ${outputs.length} icons from ${existsSync(svgPath) ? "web/img/symbol.svg" : "the placeholder"}`);
