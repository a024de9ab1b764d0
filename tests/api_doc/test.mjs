// Checks docs/openapi.json against the service it describes.
//
// 1. The document is validated against the OpenAPI 3.1 schema by an independent validator.
// 2. Every example in it must match the schema it stands beside.
// 3. Every example exchange is run against the real binary: the test starts the service with
//    the link API on, against the database named by SHORTENER_DB_DIR, makes one key of each
//    scope with scripts/keys, and sends each example request. The answer must have the
//    documented status and media type, and a JSON or NDJSON body must match the documented
//    schema.
//
// How the document pairs requests with answers (docs/openapi.json says the same in its
// description): within an operation, each example of a response names one exchange. The
// request of that exchange takes its path and query parameters and its body from the examples
// of the same name beside them; a path parameter without one takes its `example`, or else its
// first example. The answer's
// Example Object may carry `x-key`: the scope of the key sent ("admin" when absent), "none"
// for no Authorization header, "unknown" for a key that was never issued. Exchanges run in
// document order (operations as they stand; within one, in the order of its request examples,
// then the rest), so a later one may rely on what an earlier one stored.
//
//   SHORTENER_BINARY   the service (default: build/shortener below the repository root)
//   SHORTENER_DB_DIR   the private database of scripts/db, already running
//   SHORTENER_ROOT     the repository root (default: two folders up from here)
//
// The last line reads "N passed, M failed"; the exit status is non-zero on any failure.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.SHORTENER_ROOT || path.resolve(here, "..", "..");
const docPath = path.join(root, "docs", "openapi.json");
const binary = process.env.SHORTENER_BINARY || path.join(root, "build", "shortener");
const port = 5252;
const base = `http://127.0.0.1:${port}`;

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok    ${name}`);
  } else {
    failed++;
    console.log(`FAIL  ${name}${detail ? `: ${detail}` : ""}`);
  }
  return ok;
}

function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// --- 1. the document itself -------------------------------------------------------------------

const validator = new Validator();
const result = await validator.validate(docPath);
check(
  "the document is valid OpenAPI",
  result.valid,
  JSON.stringify(result.errors, null, 1)?.slice(0, 2000),
);
check("the document is OpenAPI 3.1", validator.version === "3.1", `version ${validator.version}`);
if (!result.valid) finish();
const raw = JSON.parse(readFileSync(docPath, "utf8"));
const doc = validator.resolveRefs();

// --- 2. examples against their schemas --------------------------------------------------------

const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addFormat("date-time", {
  validate: (s) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/.test(s),
});
ajv.addFormat("uri", { validate: (s) => /^[A-Za-z][A-Za-z0-9+.-]*:/.test(s) });
ajv.addFormat("uri-reference", { validate: () => true });
ajv.addFormat("byte", { validate: (s) => /^[A-Za-z0-9+/]*={0,2}$/.test(s) });
const compiled = new Map();
function schemaCheck(schema, value) {
  if (!schema) return "no schema";
  let v = compiled.get(schema);
  if (!v) {
    v = ajv.compile(schema);
    compiled.set(schema, v);
  }
  return v(value) ? null : ajv.errorsText(v.errors);
}

const isJson = (mt) => mt === "application/json" || mt.endsWith("+json");
const isNdjson = (mt) => mt === "application/x-ndjson";
// The problems of `body` (text) as `mt` against `schema`, or null.
function bodyCheck(mt, schema, body) {
  if (isJson(mt)) {
    let value;
    try {
      value = typeof body === "string" ? JSON.parse(body) : body;
    } catch (e) {
      return `not JSON: ${e.message}`;
    }
    return schemaCheck(schema, value);
  }
  if (isNdjson(mt)) {
    const lines = body.split("\n");
    if (lines.pop() !== "") return "does not end with a line feed";
    for (const [i, line] of lines.entries()) {
      let value;
      try {
        value = JSON.parse(line);
      } catch (e) {
        return `line ${i + 1} is not JSON: ${e.message}`;
      }
      const problem = schemaCheck(schema, value);
      if (problem) return `line ${i + 1}: ${problem}`;
    }
    return null;
  }
  return null;
}

const methods = ["get", "put", "post", "delete", "patch", "head", "options"];
const operations = [];
for (const [p, item] of Object.entries(doc.paths)) {
  for (const m of Object.keys(raw.paths[p])) {
    if (!methods.includes(m)) continue;
    // Parameters of the path item, unless the operation has its own of the same name.
    const own = item[m].parameters ?? [];
    const shared = (item.parameters ?? []).filter(
      (s) => !own.some((o) => o.name === s.name && o.in === s.in),
    );
    operations.push({ path: p, method: m, op: { ...item[m], parameters: [...shared, ...own] } });
  }
}

for (const { path: p, method, op } of operations) {
  const label = `${method.toUpperCase()} ${p}`;
  check(`${label} has an operationId and a summary`, !!op.operationId && !!op.summary);
  // A request meant to be refused need not match the schema it breaks.
  const statusOf = new Map();
  for (const [status, response] of Object.entries(op.responses)) {
    for (const [, , name] of exchanges(response)) statusOf.set(name, status);
  }
  for (const [mt, media] of Object.entries(op.requestBody?.content ?? {})) {
    for (const [name, ex] of Object.entries(media.examples ?? {})) {
      if (!statusOf.get(name)?.startsWith("2")) continue;
      const problem = bodyCheck(mt, media.schema, ex.value);
      check(`${label} request example "${name}" matches its schema`, !problem, problem);
    }
  }
  for (const [status, response] of Object.entries(op.responses)) {
    for (const [mt, media] of Object.entries(response.content ?? {})) {
      for (const [name, ex] of Object.entries(media.examples ?? {})) {
        const problem = bodyCheck(mt, media.schema, ex.value);
        check(`${label} ${status} example "${name}" matches its schema`, !problem, problem);
      }
    }
  }
}

// --- 3. the exchanges against the service -----------------------------------------------------

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr}${r.stdout}`);
  return r.stdout;
}

// scripts/keys prints the new key once, on a line of its own.
function newKey(scope) {
  const out = run(path.join(root, "scripts", "keys"), ["add", `api-doc-${scope}-${process.pid}`, "--scope", scope]);
  const key = out
    .split("\n")
    .map((l) => l.trim())
    .find((l) => /^[A-Za-z0-9_-]{32,}$/.test(l));
  if (!key) throw new Error(`no key in the output of scripts/keys: ${out}`);
  return key;
}

function waitListening() {
  const deadline = Date.now() + 20000;
  return new Promise((resolve) => {
    const attempt = () => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => {
        s.destroy();
        resolve(true);
      });
      s.once("error", () => {
        s.destroy();
        if (Date.now() > deadline) resolve(false);
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

const keys = {
  admin: newKey("admin"),
  manage: newKey("manage"),
  create: newKey("create"),
  unknown: "Zm9yZ290dGVuLWtleS10aGF0LXdhcy1uZXZlci1pc3N1ZWQ",
};

let serviceLog = "";
const service = spawn(binary, [], {
  cwd: root,
  env: {
    PATH: process.env.PATH,
    SHORTENER_DB_PASSWORD_FILE:
      process.env.SHORTENER_DB_PASSWORD_FILE ?? path.join(process.env.SHORTENER_DB_DIR, "password"),
    SHORTENER_PUBLIC_HOST: `127.0.0.1:${port}`,
    SHORTENER_API: "on",
  },
  stdio: ["ignore", "ignore", "pipe"],
});
service.stderr.on("data", (d) => {
  serviceLog += d;
});
let exited = false;
service.on("exit", () => {
  exited = true;
});
const listening = await waitListening();
if (!check("the service starts with SHORTENER_API=on", listening && !exited, serviceLog)) {
  service.kill();
  finish();
}

// The exchanges of one response: [media type or "", media, name, Example Object]. A response
// without a body (204) lists its exchanges in `x-examples`, name to Example Object.
function exchanges(response) {
  const out = [];
  for (const [mt, media] of Object.entries(response.content ?? {})) {
    for (const [name, ex] of Object.entries(media.examples ?? {})) out.push([mt, media, name, ex]);
  }
  for (const [name, ex] of Object.entries(response["x-examples"] ?? {})) out.push(["", {}, name, ex]);
  return out;
}

// An operation's exchanges in the order of its request examples (body, then parameters: the
// responses object cannot keep an order, since JavaScript puts keys like "200" first), then
// those without a request example of their own.
function orderedExchanges(op) {
  const order = [];
  for (const media of Object.values(op.requestBody?.content ?? {})) order.push(...Object.keys(media.examples ?? {}));
  for (const param of op.parameters ?? []) order.push(...Object.keys(param.examples ?? {}));
  const rank = (name) => (order.includes(name) ? order.indexOf(name) : order.length);
  const all = [];
  for (const [status, response] of Object.entries(op.responses)) {
    for (const [mt, media, name, ex] of exchanges(response)) all.push({ status, mt, media, name, ex });
  }
  return all.sort((a, b) => rank(a.name) - rank(b.name));
}

try {
  for (const { path: p, method, op } of operations) {
    const label = `${method.toUpperCase()} ${p}`;
    for (const { status, mt, media, name, ex } of orderedExchanges(op)) {
      const what = `${label} "${name}"`;
      let target = p;
      const query = new URLSearchParams();
      let missing = null;
      for (const param of op.parameters ?? []) {
        const own = param.examples?.[name]
          ? { found: true, value: param.examples[name].value }
          : "example" in param
            ? { found: true, value: param.example }
            : Object.values(param.examples ?? {}).length > 0
              ? { found: true, value: Object.values(param.examples)[0].value }
              : { found: false };
        if (param.in === "path") {
          if (!own.found) missing = `no example for path parameter ${param.name}`;
          else target = target.replace(`{${param.name}}`, encodeURIComponent(own.value));
        } else if (param.in === "query" && param.examples?.[name]) {
          query.set(param.name, String(own.value));
        }
      }
      if (missing) {
        check(what, false, missing);
        continue;
      }
      const headers = {};
      const keyName = ex["x-key"] ?? "admin";
      if (keyName !== "none") headers.Authorization = `Bearer ${keys[keyName]}`;
      let body;
      for (const [reqMt, reqMedia] of Object.entries(op.requestBody?.content ?? {})) {
        if (reqMedia.examples?.[name]) {
          const value = reqMedia.examples[name].value;
          body = typeof value === "string" && !isJson(reqMt) ? value : JSON.stringify(value);
          headers["Content-Type"] = reqMt;
        }
      }
      const qs = query.toString();
      const url = `${base}${target}${qs ? `?${qs}` : ""}`;
      let answer;
      try {
        answer = await fetch(url, { method: method.toUpperCase(), headers, body, redirect: "manual" });
      } catch (e) {
        check(what, false, `${url}: ${e.message}`);
        continue;
      }
      const text = await answer.text();
      const got = (answer.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
      const detail = `${method.toUpperCase()} ${url} answered ${answer.status} ${got}: ${text.slice(0, 300)}`;
      if (!check(`${what} answers ${status}`, String(answer.status) === status, detail)) continue;
      if (!mt) {
        check(`${what} answers without a body`, text === "", detail);
      } else {
        check(`${what} answers ${mt}`, got === mt, detail);
        const problem = bodyCheck(mt, media.schema, text);
        check(`${what} answer matches its schema`, !problem, `${problem}; ${detail}`);
      }
    }
  }
} finally {
  service.kill();
}
if (exited) check("the service ran to the end", false, serviceLog.slice(-2000));
finish();
