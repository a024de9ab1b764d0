// Browser test of accounts: drives a running shortener (BASE_URL, started with
// SHORTENER_ACCOUNTS=on and SHORTENER_LINK_PAGE=on) in headless Chromium as
// two people of two teams would, from the invitation that scripts/users prints
// to logging out, and tries what an attacker would: a wrong password, forms
// without their csrf token or posted from another site's page, another team's
// link. One person uses a desktop window in light colours, the other a phone
// in dark mode; every page must fit without sideways scrolling and keep its
// text readable. scripts/users must reach the service's database (it does with
// the SHORTENER_DB_DIR of scripts/test).
// Run: tests/browser/run accounts
import { execFileSync } from "node:child_process";
import http from "node:http";
import jsQR from "jsqr";
import {
  Check,
  Expect,
  ExpectEqual,
  ExpectFits,
  ExpectReadable,
  kBaseUrl,
  kRoot,
  kTimeoutMs,
  RunWithBrowser,
  Shot,
  SubmitForm,
} from "./harness.mjs";

const kHost = new URL(kBaseUrl).host;
const kLoginFailed = "The email or the password is not right.";
const kSessionCookie = "shortener_session";
const kStamp = `${process.pid}-${Date.now().toString(36)}`;
const kPassword = "correct horse battery";

// Adds a person with scripts/users and returns the invitation link it prints.
function Invite(email, team) {
  const out = execFileSync(`${kRoot}/scripts/users`, ["add", email, "--team", team], {
    env: { ...process.env, SHORTENER_PUBLIC_HOST: kHost },
    encoding: "utf8",
  });
  return out.trim().split("\n").pop();
}

// A page on loopback that the short links lead to, and another site's page
// with a form aimed at the service (the attacker's); both on another port, so
// another origin.
function StartOtherSite() {
  let attack = "";
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    if (req.url === "/attack") {
      res.end(attack);
      return;
    }
    res.end(`<!DOCTYPE html><html lang="en"><title>Target ${kStamp}</title><h1>Target</h1></html>`);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({
        server,
        title: `Target ${kStamp}`,
        // "&" and a quote, which the pages must show as they are.
        link: (n) => `${origin}/landing/${n}?from=accounts&who='browser'`,
        attackUrl: `${origin}/attack`,
        setAttack: (html) => (attack = html),
      });
    });
  });
}

async function NewPerson(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(kTimeoutMs);
  context.setDefaultNavigationTimeout(kTimeoutMs);
  return { context, page: await context.newPage() };
}

async function SessionCookie(context) {
  return (await context.cookies(kBaseUrl)).find((c) => c.name === kSessionCookie);
}

// Layout faults of the pages seen along the way, reported by a check of their own at the end,
// so that a page that does not fit does not stop the steps after it.
const gLayoutFaults = [];
let gPagesLaidOut = 0;

// Fits, readable, and drawn in the colours asked for; a screenshot of it.
async function ExpectLayout(page, name, dark) {
  gPagesLaidOut++;
  await Shot(page, name);
  for (const check of [
    () => ExpectFits(page),
    async () => {
      const luminance = await ExpectReadable(page);
      Expect(dark ? luminance < 0.1 : luminance > 0.5, `page background luminance ${luminance.toFixed(2)} in ${dark ? "dark" : "light"} mode`);
    },
  ]) {
    try {
      await check();
    } catch (err) {
      gLayoutFaults.push(`${name} (${page.url()}): ${err.message}`);
    }
  }
}

async function Login(page, email, password) {
  await page.goto(`${kBaseUrl}/login`);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(password);
  return SubmitForm(page, () => page.getByRole("button", { name: "Log in" }).click());
}

async function CreateLink(page, url, alias) {
  await page.goto(`${kBaseUrl}/dashboard`);
  await page.getByLabel("Long link").fill(url);
  await page.getByLabel("Alias (optional)").fill(alias);
  return SubmitForm(page, () => page.getByRole("button", { name: "Shorten" }).click());
}

// The status of the short link as a visitor without cookies sees it.
async function VisitStatus(path) {
  const answer = await fetch(`${kBaseUrl}${path}`, { redirect: "manual" });
  return answer.status;
}

// Draws the detail page's QR image into a canvas and reads it back.
async function ReadImageQr(page) {
  const rgba = await page.evaluate(async () => {
    const image = document.querySelector("#qr img");
    if (!image.complete) await new Promise((resolve, reject) => ((image.onload = resolve), (image.onerror = reject)));
    const side = 360;
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = side;
    const context = canvas.getContext("2d");
    context.fillStyle = "#fff";
    context.fillRect(0, 0, side, side);
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0, side, side);
    return { side, data: Array.from(context.getImageData(0, 0, side, side).data) };
  });
  const found = jsQR(Uint8ClampedArray.from(rgba.data), rgba.side, rgba.side);
  return found ? found.data : null;
}

// Takes up the invitation in `page`: the form, the password, the dashboard.
async function TakeInvitation(page, link, email, team, shotPrefix, dark) {
  const answer = await page.goto(link);
  ExpectEqual(answer.status(), 200, "status of the invitation page");
  ExpectEqual(await page.getByRole("heading", { level: 1 }).textContent(), "Set your password", "heading");
  Expect((await page.locator("main").textContent()).includes(email), "the page does not name the person");
  await ExpectLayout(page, `${shotPrefix}-invite`, dark);
  await page.getByLabel("Your name").fill(`Person ${email.split("@")[0]}`);
  await page.getByLabel("New password").fill(kPassword);
  const posted = await SubmitForm(page, () => page.getByRole("button", { name: "Set the password and log in" }).click());
  ExpectEqual(posted.status(), 303, "status of the invitation's POST");
  ExpectEqual(page.url(), `${kBaseUrl}/dashboard`, "page reached");
  ExpectEqual(await page.getByRole("heading", { level: 1 }).textContent(), `Links of ${team}`, "dashboard heading");
  await ExpectLayout(page, `${shotPrefix}-dashboard-empty`, dark);
}

async function AccountChecks(browser) {
  const other = await StartOtherSite();
  const alice = { email: `alice-${kStamp}@example.com`, team: `Alpha ${kStamp}`, alias: `al-${kStamp}` };
  // Bob's email and long link have no place to break a line, which a phone must still fit.
  const bob = {
    email: `bobwithaverylongname${kStamp.replace(/-/g, "")}@example.org`,
    team: `Beta ${kStamp}`,
    alias: `bo-${kStamp}`,
    link: `${other.link(5)}&pad=${"x".repeat(300)}`,
  };
  let aliceInvite = "";
  let firstCookie = null;
  // Alice on a desktop in light colours, Bob on a phone in dark mode.
  const desk = await NewPerson(browser, { viewport: { width: 1100, height: 800 }, colorScheme: "light" });
  const phone = await NewPerson(browser, {
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    colorScheme: "dark",
  });

  await Check("invitation: scripts/users prints a link to this site", () => {
    aliceInvite = Invite(alice.email, alice.team);
    Expect(aliceInvite.startsWith(`${kBaseUrl}/invite/`), `link ${JSON.stringify(aliceInvite)}`);
  });

  await Check("invitation: setting the password logs in and lands on the team's empty dashboard", async () => {
    await TakeInvitation(desk.page, aliceInvite, alice.email, alice.team, "accounts-desk", false);
    firstCookie = await SessionCookie(desk.context);
    Expect(firstCookie, "no session cookie after the invitation");
    Expect(firstCookie.httpOnly, "the session cookie is readable by scripts");
    ExpectEqual(firstCookie.sameSite, "Lax", "SameSite of the session cookie");
    ExpectEqual(firstCookie.path, "/", "Path of the session cookie");
    Expect(await desk.page.locator("#no-links").isVisible(), "no 'No links yet.'");
  });

  await Check("invitation: a used link answers 404 with a page", async () => {
    const answer = await desk.page.goto(aliceInvite);
    ExpectEqual(answer.status(), 404, "status");
    ExpectEqual(await desk.page.getByRole("heading", { level: 1 }).textContent(), "This invitation cannot be used", "heading");
    ExpectEqual(await desk.page.locator("form").count(), 0, "forms on the page");
  });

  await Check("logout: the button ends the session on the server", async () => {
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    const posted = await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Log out" }).click());
    ExpectEqual(posted.status(), 303, "status of the logout");
    ExpectEqual(desk.page.url(), `${kBaseUrl}/login`, "page reached");
    Expect(!(await SessionCookie(desk.context)), "the session cookie is still in the browser");
    // The old cookie put back (as a thief who copied it would) opens nothing.
    const thief = await NewPerson(browser, {});
    await thief.context.addCookies([{ ...firstCookie }]);
    await thief.page.goto(`${kBaseUrl}/dashboard`);
    ExpectEqual(thief.page.url(), `${kBaseUrl}/login`, "page reached with the ended session's cookie");
    await thief.context.close();
  });

  await Check("login: a wrong password or an unknown email gets the one generic message, 401", async () => {
    const cases = [
      { what: "wrong password", email: alice.email, password: "not the password" },
      { what: "unknown email", email: `nobody-${kStamp}@example.com`, password: kPassword },
    ];
    for (const [i, c] of cases.entries()) {
      const posted = await Login(desk.page, c.email, c.password);
      ExpectEqual(posted.status(), 401, `${c.what}: status`);
      ExpectEqual((await desk.page.getByRole("alert").textContent()).trim(), kLoginFailed, `${c.what}: message`);
      ExpectEqual(await desk.page.getByLabel("Email").inputValue(), c.email, `${c.what}: email kept`);
      ExpectEqual(await desk.page.getByLabel("Password").inputValue(), "", `${c.what}: password kept`);
      Expect(!(await SessionCookie(desk.context)), `${c.what}: a session cookie was set`);
      if (i === 0) await ExpectLayout(desk.page, "accounts-desk-login-failed", false);
    }
  });

  await Check("login: the right password lands on the dashboard with a new session", async () => {
    const posted = await Login(desk.page, alice.email, kPassword);
    ExpectEqual(posted.status(), 303, "status");
    ExpectEqual(desk.page.url(), `${kBaseUrl}/dashboard`, "page reached");
    const cookie = await SessionCookie(desk.context);
    Expect(cookie && cookie.value !== firstCookie.value, "the login did not give a new session");
  });

  await Check("dashboard: a link made with an alias shows on its page, QR code and all", async () => {
    const posted = await CreateLink(desk.page, other.link(1), alice.alias);
    ExpectEqual(posted.status(), 303, "status");
    ExpectEqual(desk.page.url(), `${kBaseUrl}/dashboard/links/${alice.alias}`, "page reached");
    ExpectEqual((await desk.page.locator("#short-link").textContent()).trim(), `${kHost}/${alice.alias}`, "short link");
    ExpectEqual(await desk.page.locator("#short-link").getAttribute("href"), `${kBaseUrl}/${alice.alias}`, "href");
    ExpectEqual((await desk.page.locator("#long-link").textContent()).trim(), other.link(1), "long link shown");
    ExpectEqual(await ReadImageQr(desk.page), `${kBaseUrl}/${alice.alias}`, "QR content");
    await ExpectLayout(desk.page, "accounts-desk-link", false);
  });

  await Check("dashboard: the list shows the link first, and the search finds it", async () => {
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    const first = desk.page.locator("#links li").first();
    ExpectEqual((await first.locator(".short-link").textContent()).trim(), `${kHost}/${alice.alias}`, "first row");
    ExpectEqual((await first.locator(".long-link").textContent()).trim(), other.link(1), "its long link");
    await ExpectLayout(desk.page, "accounts-desk-dashboard", false);
    await desk.page.getByLabel("Search the links").fill(alice.alias);
    await Promise.all([desk.page.waitForURL(/\/dashboard\?q=/), desk.page.getByRole("button", { name: "Search" }).click()]);
    ExpectEqual(await desk.page.locator("#links li").count(), 1, "rows found");
    await Promise.all([desk.page.waitForURL(`${kBaseUrl}/dashboard/links/${alice.alias}`), first.locator(".short-link").click()]);
  });

  await Check("redirect: the short link leads to the long one", async () => {
    const visitor = await desk.context.newPage();
    await visitor.goto(`${kBaseUrl}/${alice.alias}`);
    ExpectEqual(await visitor.title(), other.title, "title of the page reached");
    // The address as a browser writes it (a quote in the query is percent-encoded).
    ExpectEqual(visitor.url(), new URL(other.link(1)).href, "address reached");
    await visitor.close();
  });

  await Check("dashboard: a taken alias shows the form again with the text kept and the reason", async () => {
    const posted = await CreateLink(desk.page, other.link(2), alice.alias);
    ExpectEqual(posted.status(), 409, "status");
    ExpectEqual((await desk.page.getByRole("alert").textContent()).trim(), "That alias is taken already.", "reason");
    ExpectEqual(await desk.page.getByLabel("Long link").inputValue(), other.link(2), "long link kept");
    ExpectEqual(await desk.page.getByLabel("Alias (optional)").inputValue(), alice.alias, "alias kept");
  });

  // TODO(team keys): "create a key on /dashboard/keys and use it with curl" belongs here, once
  // team keys exist: make a key of scope create, shorten with it from curl, and see the link in
  // this team's list. Until then this step is not tested (and no check stands in for it).
  console.log("todo team keys: creating a key on the dashboard and using it with curl is not tested yet");

  await Check("csrf: a form sent without its token or with a wrong one answers 403 and changes nothing", async () => {
    const cases = [
      { what: "no csrf field", alias: `nc-${kStamp}`, tamper: (form) => form.querySelector('[name="csrf"]').remove() },
      { what: "a wrong csrf", alias: `wc-${kStamp}`, tamper: (form) => (form.querySelector('[name="csrf"]').value = "A".repeat(43)) },
      { what: "an empty csrf", alias: `ec-${kStamp}`, tamper: (form) => (form.querySelector('[name="csrf"]').value = "") },
    ];
    for (const c of cases) {
      await desk.page.goto(`${kBaseUrl}/dashboard`);
      await desk.page.getByLabel("Long link").fill(other.link(3));
      await desk.page.getByLabel("Alias (optional)").fill(c.alias);
      await desk.page.locator('form[action="/dashboard/links"]').evaluate(c.tamper);
      const posted = await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Shorten" }).click());
      ExpectEqual(posted.status(), 403, `${c.what}: status`);
      ExpectEqual(await VisitStatus(`/${c.alias}`), 404, `${c.what}: status of the alias afterwards`);
    }
    // Logging out with a wrong token leaves the session as it was.
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    await desk.page.locator('form[action="/logout"]').evaluate((form) => (form.querySelector('[name="csrf"]').value = "B".repeat(43)));
    const posted = await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Log out" }).click());
    ExpectEqual(posted.status(), 403, "logout with a wrong csrf: status");
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    ExpectEqual(desk.page.url(), `${kBaseUrl}/dashboard`, "still logged in after the refused logout");
    // The login form without the token it was given: refused before any password is checked.
    const guest = await NewPerson(browser, {});
    await guest.page.goto(`${kBaseUrl}/login`);
    await guest.page.getByLabel("Email").fill(alice.email);
    await guest.page.getByLabel("Password").fill(kPassword);
    await guest.page.locator("form").evaluate((form) => form.querySelector('[name="csrf"]').remove());
    const login = await SubmitForm(guest.page, () => guest.page.getByRole("button", { name: "Log in" }).click());
    ExpectEqual(login.status(), 403, "login without csrf: status");
    Expect(!(await SessionCookie(guest.context)), "login without csrf set a session cookie");
    await guest.context.close();
  });

  await Check("csrf: another site's page posting the form, even with the right token, gets 403", async () => {
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    const token = await desk.page.locator('form[action="/dashboard/links"] [name="csrf"]').inputValue();
    const alias = `xs-${kStamp}`;
    other.setAttack(`<!DOCTYPE html><html lang="en"><title>Win a prize</title>
      <form method="POST" action="${kBaseUrl}/dashboard/links">
        <input type="hidden" name="csrf" value="${token}">
        <input type="hidden" name="url" value="${other.link(4)}">
        <input type="hidden" name="alias" value="${alias}">
        <button type="submit">Claim</button>
      </form></html>`);
    await desk.page.goto(other.attackUrl);
    const posted = await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Claim" }).click());
    ExpectEqual(posted.status(), 403, "status");
    ExpectEqual(await VisitStatus(`/${alias}`), 404, "status of the alias afterwards");
  });

  await Check("phone, dark: Bob of another team takes his invitation and makes a link", async () => {
    await TakeInvitation(phone.page, Invite(bob.email, bob.team), bob.email, bob.team, "accounts-phone", true);
    const posted = await CreateLink(phone.page, bob.link, bob.alias);
    ExpectEqual(posted.status(), 303, "status");
    await ExpectLayout(phone.page, "accounts-phone-link", true);
    await phone.page.goto(`${kBaseUrl}/dashboard`);
    ExpectEqual((await phone.page.locator("#links li .short-link").first().textContent()).trim(), `${kHost}/${bob.alias}`, "first row");
    await ExpectLayout(phone.page, "accounts-phone-dashboard", true);
  });

  await Check("phone, dark: the login page with its error, and a refused link", async () => {
    const guest = await NewPerson(browser, { viewport: { width: 390, height: 844 }, isMobile: true, colorScheme: "dark" });
    const posted = await Login(guest.page, bob.email, "not the password");
    ExpectEqual(posted.status(), 401, "status");
    await ExpectLayout(guest.page, "accounts-phone-login-failed", true);
    await guest.context.close();
    const refused = await CreateLink(phone.page, "not a link at all", "");
    ExpectEqual(refused.status(), 400, "status of a refused link");
    Expect(await phone.page.getByRole("alert").isVisible(), "no reason shown");
    await ExpectLayout(phone.page, "accounts-phone-refused", true);
  });

  await Check("phone, dark: Bob's team and account pages", async () => {
    for (const [where, heading] of [["team", "team"], ["account", "account"]]) {
      const answer = await phone.page.goto(`${kBaseUrl}/dashboard/${where}`);
      ExpectEqual(answer.status(), 200, `status of /dashboard/${where}`);
      Expect((await phone.page.locator("main").textContent()).includes(bob.email), `/dashboard/${where} does not name Bob`);
      await ExpectLayout(phone.page, `accounts-phone-${heading}`, true);
    }
  });

  await Check("another team: Alice gets 404 for Bob's link, by its page and by its disable form", async () => {
    const answer = await desk.page.goto(`${kBaseUrl}/dashboard/links/${bob.alias}`);
    ExpectEqual(answer.status(), 404, "status of the page");
    ExpectEqual(await desk.page.getByRole("heading", { level: 1 }).textContent(), "No such link", "heading");
    Expect(!(await desk.page.content()).includes("x".repeat(300)), "the page shows Bob's long link");
    await ExpectLayout(desk.page, "accounts-desk-other-team", false);
    // Her own link's disable form, aimed at Bob's link, with her valid token.
    await desk.page.goto(`${kBaseUrl}/dashboard/links/${alice.alias}`);
    await desk.page
      .locator(`form[action="/dashboard/links/${alice.alias}/disable"]`)
      .evaluate((form, alias) => form.setAttribute("action", `/dashboard/links/${alias}/disable`), bob.alias);
    const posted = await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Disable this link" }).click());
    ExpectEqual(posted.status(), 404, "status of the disable");
    ExpectEqual(await VisitStatus(`/${bob.alias}`), 303, "Bob's link afterwards");
    // Nor does Alice's list show it.
    await desk.page.goto(`${kBaseUrl}/dashboard?q=${encodeURIComponent(bob.alias)}`);
    Expect(await desk.page.locator("#no-links").isVisible(), "Bob's link is in Alice's search");
  });

  await Check("phone, dark: Bob disables his link and logs out", async () => {
    await phone.page.goto(`${kBaseUrl}/dashboard/links/${bob.alias}`);
    const disabled = await SubmitForm(phone.page, () => phone.page.getByRole("button", { name: "Disable this link" }).click());
    ExpectEqual(disabled.status(), 303, "status of the disable");
    Expect(await phone.page.locator("#disabled").isVisible(), "the page does not say it is disabled");
    ExpectEqual(await VisitStatus(`/${bob.alias}`), 410, "the link afterwards");
    await ExpectLayout(phone.page, "accounts-phone-disabled", true);
    const out = await SubmitForm(phone.page, () => phone.page.getByRole("button", { name: "Log out" }).click());
    ExpectEqual(out.status(), 303, "status of the logout");
    ExpectEqual(phone.page.url(), `${kBaseUrl}/login`, "page reached");
    await ExpectLayout(phone.page, "accounts-phone-login", true);
  });

  await Check("logout: Alice logs out; the dashboard then sends her to the login page", async () => {
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    await SubmitForm(desk.page, () => desk.page.getByRole("button", { name: "Log out" }).click());
    await desk.page.goto(`${kBaseUrl}/dashboard`);
    ExpectEqual(desk.page.url(), `${kBaseUrl}/login`, "page reached");
  });

  await Check("layout: every page seen fits its window and is readable (desktop light, phone dark)", () => {
    Expect(gPagesLaidOut >= 15, `only ${gPagesLaidOut} pages were looked at`);
    Expect(gLayoutFaults.length === 0, `\n       ${gLayoutFaults.join("\n       ")}`);
  });

  await desk.context.close();
  await phone.context.close();
  other.server.close();
}

await RunWithBrowser(AccountChecks);
