// Browser test of the default site: drives a running shortener (BASE_URL) in
// headless Chromium as a person would, and checks the QR encoder of
// assets/qr.js by reading its symbols back with an independent QR reader.
// Run: BASE_URL=http://127.0.0.1:5252 node tests/browser/test.mjs
// Screenshots land in tests/browser/artifacts/.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import vm from "node:vm";
import jsQR from "jsqr";
import { Check, Expect, ExpectEqual, ExpectFits, ExpectReadable, kBaseUrl, kRoot, kTimeoutMs, RunWithBrowser, Shot, SubmitForm } from "./harness.mjs";

const kErrorText = "That doesn't look like a link";
const kShortLinkPattern = /^[^\s/]+\/[0-9A-Za-z-]{4}$/;

// ---------------------------------------------------------------------------
// QR encoder: every symbol must read back as the text it was made from.

function LoadQr() {
  const sandbox = { TextEncoder };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(kRoot, "assets/qr.js"), "utf8"), sandbox);
  return sandbox.ShortenerQr;
}

// Rasterises a symbol with a quiet zone, as the page draws it, into RGBA.
function Rasterise(symbol, scale = 4) {
  const quiet = 4;
  const width = (symbol.size + 2 * quiet) * scale;
  const pixels = new Uint8ClampedArray(width * width * 4).fill(255);
  for (let y = 0; y < symbol.size; y++) {
    for (let x = 0; x < symbol.size; x++) {
      if (!symbol.isDark(x, y)) continue;
      for (let dy = 0; dy < scale; dy++) {
        for (let dx = 0; dx < scale; dx++) {
          const at = (((y + quiet) * scale + dy) * width + (x + quiet) * scale + dx) * 4;
          pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
        }
      }
    }
  }
  return { pixels, width };
}

function ReadBack(symbol) {
  const { pixels, width } = Rasterise(symbol);
  const found = jsQR(pixels, width, width, { inversionAttempts: "dontInvert" });
  return found ? { text: found.data, version: found.version } : null;
}

async function QrEncoderChecks() {
  const qr = LoadQr();
  // Texts at and just past the byte capacity of each version at level M, so
  // every block layout and the 16-bit count of version 10 are exercised.
  const capacities = [14, 26, 42, 62, 84, 106, 122, 152, 180, 213];
  const cases = [
    { text: "sho.rt/AbCd", version: 1 },
    { text: "http://127.0.0.1:5252/a-Z9", version: 2 },
    { text: "https://example.com/caf\u00e9?q=\u2713", version: 3 }, // 28 bytes of UTF-8
  ];
  capacities.forEach((capacity, index) => {
    cases.push({ text: "http://x.y/".padEnd(capacity, "q"), version: index + 1 });
    if (index + 2 <= capacities.length) {
      cases.push({ text: "http://x.y/".padEnd(capacity + 1, "r"), version: index + 2 });
    }
  });
  for (const { text, version } of cases) {
    await Check(`qr: a ${Buffer.byteLength(text)}-byte text reads back (version ${version})`, () => {
      const symbol = qr.encode(text);
      Expect(symbol, "no symbol");
      ExpectEqual(symbol.version, version, "version");
      ExpectEqual(symbol.size, 17 + 4 * version, "size");
      const read = ReadBack(symbol);
      Expect(read, "the reader found no QR code");
      ExpectEqual(read.text, text, "decoded text");
      ExpectEqual(read.version, version, "version seen by the reader");
    });
  }
  await Check("qr: each of the eight masks reads back", () => {
    for (const text of ["http://127.0.0.1:5252/AbCd", "x".repeat(130)]) {
      for (let mask = 0; mask < 8; mask++) {
        const symbol = qr.encode(text, mask);
        ExpectEqual(symbol.mask, mask, "mask");
        const read = ReadBack(symbol);
        Expect(read && read.text === text, `mask ${mask} of a ${text.length}-byte text does not read back`);
      }
    }
  });
  await Check("qr: a text beyond version 10 gives no symbol", () => {
    ExpectEqual(qr.encode("y".repeat(214)), null, "encode of 214 bytes");
    Expect(qr.encode("y".repeat(213)) !== null, "213 bytes should still fit");
  });
}

// ---------------------------------------------------------------------------
// The site in a browser.

// A page on loopback that the short link must lead to; its title carries a
// fresh marker so the test knows it reached this run's own server.
function StartTarget() {
  const marker = `Target ${process.pid}-${Date.now()}`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!DOCTYPE html><html lang="en"><title>${marker}</title><h1>${marker}</h1></html>`);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ server, marker, url: `http://127.0.0.1:${port}/landing/page?from=browser-test` });
    });
  });
}

// Every request a page makes must go to the service itself (or be inline).
function WatchHosts(page, allowed) {
  const strangers = [];
  page.on("request", (req) => {
    const url = new URL(req.url());
    if (url.protocol === "data:" || url.protocol === "blob:") return;
    if (!allowed.includes(url.origin)) strangers.push(req.url());
  });
  return strangers;
}

// Fills in the home page form, waits until the answer page has loaded and
// returns the answer to the POST.
async function SubmitLink(page, link) {
  await page.goto(`${kBaseUrl}/`);
  await page.getByLabel("Long link").fill(link);
  return SubmitForm(page, () => page.getByRole("button", { name: "Shorten" }).click());
}

// Draws the page's QR SVG into a canvas and reads it back with the reader.
async function ReadPageQr(page) {
  const rgba = await page.evaluate(async () => {
    const svg = document.querySelector("#qr-code svg");
    const markup = new XMLSerializer().serializeToString(svg);
    const image = new Image();
    const url = URL.createObjectURL(new Blob([markup], { type: "image/svg+xml" }));
    await new Promise((resolve, reject) => {
      image.onload = resolve;
      image.onerror = reject;
      image.src = url;
    });
    const side = 300;
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = side;
    const context = canvas.getContext("2d");
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0, side, side);
    URL.revokeObjectURL(url);
    return { side, data: Array.from(context.getImageData(0, 0, side, side).data) };
  });
  const found = jsQR(Uint8ClampedArray.from(rgba.data), rgba.side, rgba.side);
  return found ? found.data : null;
}

async function SiteChecks(browser) {
  const target = await StartTarget();
  const origin = new URL(kBaseUrl).origin;
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  context.setDefaultTimeout(kTimeoutMs);
  context.setDefaultNavigationTimeout(kTimeoutMs);
  const page = await context.newPage();
  const strangers = WatchHosts(page, [origin, new URL(target.url).origin]);
  let shortLink = "";

  await Check("home: the form is there, labelled, posting userLink to /", async () => {
    const answer = await page.goto(`${kBaseUrl}/`);
    ExpectEqual(answer.status(), 200, "status");
    ExpectEqual(await page.getAttribute("html", "lang"), "en", "lang");
    const form = page.locator("form");
    ExpectEqual((await form.getAttribute("method")).toUpperCase(), "POST", "method");
    ExpectEqual(await form.getAttribute("action"), "/", "action");
    const field = page.getByLabel("Long link");
    ExpectEqual(await field.getAttribute("name"), "userLink", "field name");
    Expect(await page.getByRole("button", { name: "Shorten" }).isVisible(), "no Shorten button");
    ExpectEqual(await page.locator(".error").count(), 0, "error messages on a fresh home page");
    for (const name of ["Home", "Stats", "About"]) {
      Expect(await page.getByRole("navigation").getByRole("link", { name }).isVisible(), `no ${name} link`);
    }
    await Shot(page, "home");
  });

  await Check("success: submitting the target's link shows a short link", async () => {
    ExpectEqual((await SubmitLink(page, target.url)).status(), 200, "status");
    const link = page.locator("#short-link");
    shortLink = (await link.textContent()).trim();
    Expect(kShortLinkPattern.test(shortLink), `short link ${JSON.stringify(shortLink)} is not host/token`);
    ExpectEqual(await link.getAttribute("href"), `http://${shortLink}`, "href");
    ExpectEqual((await page.locator(".long-link").textContent()).trim(), target.url, "long link shown");
  });

  await Check("success: the copy button puts the short link on the clipboard", async () => {
    const button = page.getByRole("button", { name: "Copy link" });
    Expect(await button.isVisible(), "copy button not visible");
    await button.click();
    await page.getByRole("status").filter({ hasText: "Copied" }).waitFor();
    ExpectEqual(await page.evaluate(() => navigator.clipboard.readText()), `http://${shortLink}`, "clipboard");
  });

  await Check("success: the QR code is drawn and reads back as the short link", async () => {
    const image = page.getByRole("img", { name: `QR code for http://${shortLink}` });
    Expect(await image.isVisible(), "no visible QR image with its label");
    const box = await image.boundingBox();
    Expect(box && box.width >= 100 && box.height >= 100, `QR image too small: ${JSON.stringify(box)}`);
    ExpectEqual(await ReadPageQr(page), `http://${shortLink}`, "QR content");
    await Shot(page, "success");
  });

  await Check("redirect: the short link leads to the target page", async () => {
    const visitor = await context.newPage();
    await visitor.goto(`http://${shortLink}`);
    ExpectEqual(await visitor.title(), target.marker, "title of the page reached");
    ExpectEqual(visitor.url(), target.url, "address reached");
    await visitor.close();
  });

  await Check("success: the same link submitted again gets the same short link", async () => {
    await SubmitLink(page, target.url);
    ExpectEqual((await page.locator("#short-link").textContent()).trim(), shortLink, "short link");
  });

  await Check("error: a text that is not a link shows the inline error", async () => {
    const answer = await SubmitLink(page, "not a link");
    ExpectEqual(answer.status(), 200, "status");
    const message = page.getByRole("alert");
    Expect(await message.isVisible(), "no visible alert");
    Expect((await message.textContent()).includes(kErrorText), "alert text");
    ExpectEqual(await page.getByLabel("Long link").getAttribute("aria-invalid"), "true", "aria-invalid");
    await Shot(page, "error");
  });

  await Check("stats: the page shows the number of links", async () => {
    const answer = await page.goto(`${kBaseUrl}/stats`);
    ExpectEqual(answer.status(), 200, "status");
    const total = (await page.locator("#total").textContent()).trim();
    Expect(/^[1-9][0-9]*$/.test(total), `total ${JSON.stringify(total)} after a stored link`);
    await Shot(page, "stats");
  });

  await Check("about: reached from the menu; the curl examples name this host", async () => {
    await page.goto(`${kBaseUrl}/`);
    await Promise.all([page.waitForURL(`${kBaseUrl}/about`), page.getByRole("navigation").getByRole("link", { name: "About" }).click()]);
    ExpectEqual(await page.getByRole("heading", { level: 1 }).textContent(), "About Shortener", "heading");
    const host = new URL(kBaseUrl).host;
    const code = await page.locator("pre").allTextContents();
    Expect(code.some((c) => c.includes(`curl --data-binary 'https://example.com/some/long/path' http://${host}/api/shorten`)),
      "shorten example");
    Expect(code.some((c) => c.includes(`curl http://${host}/api/unshorten/AbCd`)), "unshorten example");
    await Shot(page, "about");
  });

  await Check("pages ask no other host for anything", () => {
    ExpectEqual(strangers.length, 0, `requests elsewhere (${strangers.join(", ")})`);
  });

  await Check("narrow screen: the success page fits without sideways scrolling", async () => {
    const phone = await browser.newContext({ viewport: { width: 360, height: 740 } });
    const small = await phone.newPage();
    small.setDefaultTimeout(kTimeoutMs);
    await SubmitLink(small, target.url);
    await ExpectFits(small);
    await Shot(small, "success-narrow");
    await phone.close();
  });

  await Check("phone, dark: every page fits, is drawn dark and keeps its text readable", async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, colorScheme: "dark" });
    const small = await phone.newPage();
    small.setDefaultTimeout(kTimeoutMs);
    const pages = [
      ["home", () => small.goto(`${kBaseUrl}/`)],
      ["success", () => SubmitLink(small, target.url)],
      ["error", () => SubmitLink(small, "not a link")],
      ["stats", () => small.goto(`${kBaseUrl}/stats`)],
      ["about", () => small.goto(`${kBaseUrl}/about`)],
    ];
    const faults = [];
    for (const [name, open] of pages) {
      await open();
      await small.waitForLoadState("load");
      await Shot(small, `${name}-phone-dark`);
      try {
        await ExpectFits(small);
        const luminance = await ExpectReadable(small);
        Expect(luminance < 0.1, `page background luminance ${luminance.toFixed(2)} in dark mode`);
      } catch (err) {
        faults.push(`${name}: ${err.message}`);
      }
    }
    await phone.close();
    Expect(faults.length === 0, faults.join("; "));
  });

  await Check("without JavaScript: shortening works, copy and QR stay hidden", async () => {
    const plain = await browser.newContext({ javaScriptEnabled: false });
    const bare = await plain.newPage();
    bare.setDefaultTimeout(kTimeoutMs);
    await SubmitLink(bare, target.url);
    ExpectEqual((await bare.locator("#short-link").textContent()).trim(), shortLink, "short link");
    Expect(!(await bare.locator("#copy").isVisible()), "copy button shows without JavaScript");
    Expect(!(await bare.locator("#qr").isVisible()), "empty QR frame shows without JavaScript");
    await plain.close();
  });

  await context.close();
  target.server.close();
}

await RunWithBrowser(SiteChecks, QrEncoderChecks);
