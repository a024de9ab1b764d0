// What the browser tests share: named checks with a closing count, Debian's
// chromium started headless, screenshots, waiting for a form's answer, and the
// layout checks (no sideways scrolling, text readable against its background).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const kHere = path.dirname(fileURLToPath(import.meta.url));
export const kRoot = path.resolve(kHere, "../..");
export const kArtifacts = path.join(kHere, "artifacts");
export const kBaseUrl = (process.env.BASE_URL || "http://127.0.0.1:5252").replace(/\/+$/, "");
export const kTimeoutMs = 15000;

let passed = 0;
let failed = 0;

export async function Check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split("\n").join("\n     ")}`);
  }
}

export function Expect(condition, message) {
  if (!condition) throw new Error(message);
}

export function ExpectEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

function FindChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return "/usr/bin/chromium";
}

// Runs `checks(browser)` in a fresh headless chromium (a failure to start is
// itself a failed check), then prints the closing count and sets the exit code.
export async function RunWithBrowser(checks, before = async () => {}) {
  fs.mkdirSync(kArtifacts, { recursive: true });
  await before();
  let browser = null;
  await Check("chromium starts", async () => {
    browser = await chromium.launch({
      executablePath: FindChromium(),
      headless: true,
      args: [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  });
  if (browser) {
    try {
      await checks(browser);
    } finally {
      await browser.close();
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

export async function Shot(page, name) {
  await page.screenshot({ path: path.join(kArtifacts, `${name}.png`), fullPage: true });
}

// Does `act` (a click that sends a form), waits until the page that answers it
// has loaded, and returns the answer to the POST itself (a 303 stays a 303).
// The waits are set up before the click and must not reject unobserved when an
// earlier step fails.
export async function SubmitForm(page, act) {
  const navigated = page
    .waitForEvent("framenavigated", (frame) => frame === page.mainFrame())
    .catch((err) => err);
  const posted = page
    .waitForResponse((r) => r.request().method() === "POST" && r.request().isNavigationRequest())
    .catch((err) => err);
  await act();
  for (const outcome of [await navigated, await posted]) if (outcome instanceof Error) throw outcome;
  await page.waitForLoadState("load");
  return posted;
}

// The page fits its window without sideways scrolling. The width is the one the
// context was given: a phone (isMobile) zooms out to show wider content, and its
// window.innerWidth then grows with the content.
export async function ExpectFits(page) {
  const window = page.viewportSize().width;
  const content = await page.evaluate(() => document.documentElement.scrollWidth);
  Expect(content <= window, `content ${content}px wide in a ${window}px window`);
}

// Every visible element that shows text of its own (and every field and
// button) has a contrast of at least 4.5:1 against the background it is drawn
// on, found by walking up to the first element with an opaque enough colour.
// Returns the luminance of the page's own background, so that a caller can
// tell a dark page from a light one.
export async function ExpectReadable(page) {
  const { faults, pageLuminance } = await page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const luminance = (c) => {
      const ch = [c.r, c.g, c.b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
    };
    // The canvas colour when nothing paints: what `color-scheme` gives the root.
    const canvas = () => {
      const probe = document.createElement("div");
      probe.style.cssText = "background: Canvas; position: absolute; width: 0; height: 0";
      document.body.appendChild(probe);
      const c = parse(getComputedStyle(probe).backgroundColor);
      probe.remove();
      return c;
    };
    const base = canvas();
    const background = (el) => {
      const layers = [];
      for (let at = el; at; at = at.parentElement) {
        const c = parse(getComputedStyle(at).backgroundColor);
        if (c && c.a > 0) layers.push(c);
        if (c && c.a >= 0.99) break;
      }
      let colour = base;
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const faults = [];
    for (const el of document.body.querySelectorAll("*")) {
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      if (style.visibility === "hidden" || style.display === "none" || box.width === 0 || box.height === 0) continue;
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      const field = ["INPUT", "BUTTON", "SELECT", "TEXTAREA"].includes(el.tagName) && el.type !== "hidden";
      if (!ownText && !field) continue;
      // The skip link is drawn only while it has the focus.
      if (box.bottom <= 0 || box.right <= 0) continue;
      const bg = background(el);
      const fg = over(parse(style.color), bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) {
        faults.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.textContent || el.value || "").trim().slice(0, 40)}": ${ratio.toFixed(2)}:1`);
      }
    }
    return { faults, pageLuminance: luminance(background(document.body)) };
  });
  Expect(faults.length === 0, `text with too little contrast: ${faults.join("; ")}`);
  return pageLuminance;
}
