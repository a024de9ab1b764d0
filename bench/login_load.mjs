// Login load for bench/accounts_flood, against the service on 127.0.0.1:5252.
//
//   node bench/login_load.mjs flood RATE SECONDS OFFSET [unbound]   failed logins at RATE per
//        second for SECONDS, each from one of 4,000 loopback addresses (127.77.x.y) for one of
//        2,000 emails that have no account, taken in turn from OFFSET on, so that no address or
//        email comes near the per-client and per-account limits over a whole run; "unbound"
//        sends them without the form's cookie (refused with 403 before any hashing)
//   node bench/login_load.mjs invite FILE PASSWORD       takes up every invitation link of FILE
//   node bench/login_load.mjs parallel FILE PASSWORD N   logs in each person of FILE (one email
//        a line) at once, N times over; prints the latency of each round's logins
//
// Each prints one line of JSON: the answers by status and, for the logins, the latencies in ms.
// A login form is bound to a cookie that the client picks itself (the double-submit form
// binding), so no page is fetched before a POST.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";

const kHost = "127.0.0.1";
const kPort = 5252;

// `bound` false leaves the form-binding cookie out, so that the service refuses the form (403)
// before any password is checked.
function Post(path, fields, localAddress, bound = true) {
  const binding = crypto.randomBytes(32).toString("base64url");
  const body = new URLSearchParams({ csrf: binding, ...fields }).toString();
  const started = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: kHost,
        port: kPort,
        path,
        method: "POST",
        localAddress,
        agent: false,
        headers: {
          "Content-Type": "application/x-www-form-urlencoded",
          "Content-Length": Buffer.byteLength(body),
          ...(bound ? { Cookie: `shortener_form=${binding}` } : {}),
          Connection: "close",
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
      },
    );
    req.on("error", () => resolve({ status: "error", ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    req.end(body);
  });
}

function Count(results) {
  const by = {};
  for (const r of results) by[r.status] = (by[r.status] || 0) + 1;
  return by;
}

function Percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return Math.round(10 * sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]) / 10;
}

async function Flood(rate, seconds, offset, bound) {
  const total = Math.round(rate * seconds);
  const start = performance.now();
  const pending = [];
  for (let i = 0; i < total; i++) {
    // Paced by the clock, not by the answers: a slow service does not slow the flood.
    const due = start + (i * 1000) / rate;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    const n = offset + i;
    const address = `127.77.${Math.floor((n % 4000) / 250)}.${(n % 250) + 1}`;
    const email = `flood${n % 2000}@nobody.test`;
    pending.push(Post("/login", { email, password: `wrong password ${n}` }, address, bound));
  }
  const results = await Promise.all(pending);
  const sent = (performance.now() - start) / 1000;
  console.log(JSON.stringify({ sent: total, seconds: sent, statuses: Count(results) }));
}

async function Invite(file, password) {
  const results = [];
  for (const link of fs.readFileSync(file, "utf8").split("\n").filter(Boolean)) {
    results.push(await Post(new URL(link).pathname, { password, name: "Bench" }));
  }
  console.log(JSON.stringify({ statuses: Count(results) }));
}

async function Parallel(file, password, rounds) {
  const emails = fs.readFileSync(file, "utf8").split("\n").filter(Boolean);
  const all = [];
  for (let r = 0; r < rounds; r++) {
    all.push(...(await Promise.all(emails.map((email) => Post("/login", { email, password })))));
  }
  const ms = all.filter((r) => r.status === 303).map((r) => r.ms).sort((a, b) => a - b);
  const refused = all.filter((r) => r.status === 503).map((r) => r.ms).sort((a, b) => a - b);
  console.log(
    JSON.stringify({
      logins: all.length,
      statuses: Count(all),
      p50: Percentile(ms, 50),
      p99: Percentile(ms, 99),
      max: ms.length ? Math.round(10 * ms[ms.length - 1]) / 10 : null,
      refused_p50: Percentile(refused, 50),
    }),
  );
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "flood") await Flood(Number(args[0]), Number(args[1]), Number(args[2] || 0), args[3] !== "unbound");
else if (mode === "invite") await Invite(args[0], args[1]);
else if (mode === "parallel") await Parallel(args[0], args[1], Number(args[2] || 1));
else {
  console.error("usage: login_load.mjs flood RATE SECONDS OFFSET [unbound] | invite FILE PASSWORD | parallel FILE PASSWORD N");
  process.exit(2);
}
