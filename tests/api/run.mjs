// Checks the API description and the TypeScript declarations of a real restdesk.
//
//   node tests/api/run.mjs [--server PATH]
//
// Starts `restdesk --headless` on a free loopback port, then: lints /openapi.json, turns it
// into types that must compile, calls every operation it describes and validates each reply
// against the declared schema, and type-checks callers of both browser clients with
// tsc --strict. Prints "N passed, N failed". Exits 77 (skipped) when the tools pinned in
// package-lock.json are missing; scripts/install-deps.sh installs them.

import { execFile } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { freePort, startServer, stopServer } from "../support/restdesk_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const SKIPPED = 77;
const WHOLE_RUN_MS = 180_000;
const STEP_MS = 10_000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const serverPath = path.resolve(option("--server", path.join(repo, "build", "bin", "restdesk")));
const browserFiles = path.join(path.dirname(serverPath), "js");
const bin = (name) => path.join(here, "node_modules", ".bin", name);

let Ajv2020;
try {
  Ajv2020 = createRequire(path.join(here, "package.json"))("ajv/dist/2020.js");
} catch {
  console.log("SKIP: ajv is not installed (run scripts/install-deps.sh)");
  process.exit(SKIPPED);
}
for (const tool of ["redocly", "spectral", "openapi-typescript", "tsc"]) {
  if (!existsSync(bin(tool))) {
    console.log(`SKIP: ${tool} is not installed (run scripts/install-deps.sh)`);
    process.exit(SKIPPED);
  }
}

// ---------------------------------------------------------------------------------------
// Tools

// Runs a tool; resolves to its exit code and output, never rejects on a failing exit.
function run(tool, args, cwd) {
  return runFile(bin(tool), args, cwd);
}

function runFile(file, args, cwd) {
  return new Promise((resolve) => {
    execFile(
      file,
      args,
      {
        cwd,
        timeout: 60_000,
        env: {
          ...process.env,
          NO_COLOR: "1",
          REDOCLY_TELEMETRY: "off",
          REDOCLY_SUPPRESS_UPDATE_NOTICE: "true",
        },
      },
      (error, stdout, stderr) => {
        const code = error ? (typeof error.code === "number" ? error.code : 1) : 0;
        resolve({ code, output: `${stdout}${stderr}` });
      }
    );
  });
}

const TSC_OPTIONS = [
  "--strict",
  "--noEmit",
  "--target", "es2022",
  "--module", "es2022",
  "--moduleResolution", "bundler",
  "--lib", "es2022,dom",
];

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function checkEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// ---------------------------------------------------------------------------------------
// Walking the description

// The object a "$ref" names inside the document, followed until it names none.
function resolve(document, node) {
  while (node && typeof node.$ref === "string") {
    node = node.$ref
      .slice(2)
      .split("/")
      .map((token) => token.replace(/~1/g, "/").replace(/~0/g, "~"))
      .reduce((at, token) => at[token], document);
  }
  return node;
}

// A value the schema accepts, for a request.
function sample(document, schema) {
  schema = resolve(document, schema) || {};
  if (schema.anyOf) return sample(document, schema.anyOf.find((s) => s.type !== "null"));
  const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== "null") : schema.type;
  switch (type) {
    case "string":
      return "abc";
    case "integer":
      return Math.max(1, schema.minimum ?? 1);
    case "number":
      return 1.5;
    case "boolean":
      return true;
    case "array":
      return (schema.prefixItems || []).map((item) => sample(document, item));
    case "object":
      return Object.fromEntries(
        (schema.required || []).map((name) => [name, sample(document, schema.properties[name])])
      );
    default:
      return null;
  }
}

function operationsOf(document) {
  const operations = [];
  for (const [pathKey, item] of Object.entries(document.paths)) {
    for (const [method, operation] of Object.entries(item)) {
      operations.push({ pathKey, method: method.toUpperCase(), operation });
    }
  }
  return operations;
}

// The request an operation describes, with sample values.
function requestFor(document, { pathKey, method, operation }, values = {}) {
  let url = pathKey;
  for (const parameter of operation.parameters.map((p) => resolve(document, p))) {
    if (parameter.in !== "path") continue;
    const value = parameter.name in values ? values[parameter.name] : sample(document, parameter.schema);
    url = url.replace(`{${parameter.name}}`, encodeURIComponent(String(value)));
  }
  let body = null;
  if (operation.requestBody) {
    const schema = resolve(document, operation.requestBody).content["application/json"].schema;
    body = "_parameters" in values ? { _parameters: values._parameters } : sample(document, schema);
  }
  return { method, url, body };
}

class Walker {
  constructor(document, base) {
    this.document = document;
    // Paths are relative to the description's server entry.
    this.base = base + (document.servers?.[0]?.url ?? "");
    this.session = null;
    this.ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
  }

  async send({ method, url, body }, { session = this.session, query = "" } = {}) {
    const headers = { Accept: "application/json" };
    if (session) headers.Pragma = `dssession=${session}`;
    if (body !== null) headers["Content-Type"] = "application/json";
    const response = await fetch(this.base + url + query, {
      method,
      headers,
      body: body === null ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    const pragma = response.headers.get("pragma");
    const match = /dssession=([^,\s]+)/.exec(pragma || "");
    if (match) this.session = match[1];
    if (url.startsWith("/CloseSession/")) this.session = null;
    const type = response.headers.get("content-type");
    return { status: response.status, text, pragma, type };
  }

  validator(schema) {
    return this.ajv.compile({ ...schema, components: this.document.components });
  }

  // Throws unless the reply is one the operation declares, with a body and headers that
  // fit their schemas. Returns the parsed JSON body, if any.
  conforms(op, reply, what) {
    const declared = op.operation.responses[String(reply.status)];
    check(declared, `${what}: status ${reply.status} is not declared (${reply.text})`);
    const response = resolve(this.document, declared);
    for (const [name, header] of Object.entries(response.headers || {})) {
      const schema = resolve(this.document, header).schema;
      if (reply.status < 300) check(reply.pragma !== null, `${what}: no ${name} header`);
      if (reply.pragma === null) continue;
      const validate = this.validator(schema);
      check(validate(reply.pragma), `${what}: header ${name} "${reply.pragma}" does not fit`);
    }
    if (!response.content) return undefined;
    const [mediaType, { schema }] = Object.entries(response.content)[0];
    const label = (reply.type || "").split(";")[0].trim();
    check(label === mediaType, `${what}: labelled ${reply.type}, declared ${mediaType}`);
    const value = mediaType === "application/json" ? JSON.parse(reply.text) : reply.text;
    const validate = this.validator(schema);
    check(
      validate(value),
      `${what}: reply ${reply.status} ${reply.text} does not fit: ${this.ajv.errorsText(validate.errors)}`
    );
    return value;
  }
}

// ---------------------------------------------------------------------------------------
// Cases

const cases = [];
const test = (name, body) => cases.push({ name, body });

test("the description passes the OpenAPI linter", async ({ work }) => {
  const config = path.join(here, "redocly.yaml");
  const { code, output } = await run("redocly", ["lint", "--config", config, "openapi.json"], work);
  check(code === 0, `redocly lint exited with ${code}:\n${output}`);
});

test("Spectral's OpenAPI rules find no error", async ({ work }) => {
  const ruleset = path.join(here, "oas-ruleset.yaml");
  const { code, output } = await run(
    "spectral",
    ["lint", "--ruleset", ruleset, "--fail-severity", "error", "openapi.json"],
    work
  );
  check(code === 0, `spectral lint exited with ${code}:\n${output}`);
});

test("the description says what the server does", async ({ document }) => {
  checkEqual(document.info.title, "restdesk", "title");
  check(/^\d+\.\d+\.\d+$/.test(document.info.version), `version ${document.info.version}`);
  checkEqual(document.servers.map((s) => s.url), ["/ds/rest"], "servers");
  checkEqual(document.components.securitySchemes.session, {
    ...document.components.securitySchemes.session, type: "apiKey", in: "query", name: "sid",
  }, "session scheme");
  const keys = Object.keys(document.paths);
  // Calls that always refuse are left out; a text input never travels in the path.
  for (const gone of ["/DSAdmin/FindPackages", "/DSAdmin/NotifyObject", "/TServerMethods1/EchoString/{Value}"])
    check(!keys.includes(gone), `${gone} is described`);
  // The channel's consume request, long poll and event stream in one.
  const consume = document.paths["/DSAdmin/ConsumeClientChannel/{ChannelName}/{ClientManagerId}/{CallbackId}/{SecurityToken}"];
  check(consume && consume.get, "the consume request by GET is not described");
  checkEqual(Object.keys(consume.get.responses["200"].content).sort(),
    ["application/json", "text/event-stream"], "consume answers");
  check(keys.includes("/CloseSession/"), "CloseSession is not described");
  const text = JSON.stringify(document);
  check(!text.includes('"minItems"'), "minItems is declared");
  for (const name of Object.keys(document.components.schemas))
    check(!["Error", "Object", "Array", "String", "Date", "Record", "Response"].includes(name), `schema ${name}`);
});

test("openapi-typescript makes types from it that compile", async ({ work }) => {
  const made = await run("openapi-typescript", ["openapi.json", "-o", "openapi.d.ts"], work);
  check(made.code === 0, `openapi-typescript exited with ${made.code}:\n${made.output}`);
  copyFileSync(path.join(here, "callers", "openapi-caller.ts"), path.join(work, "openapi-caller.ts"));
  const { code, output } = await run("tsc", [...TSC_OPTIONS, "openapi-caller.ts"], work);
  check(code === 0, `tsc exited with ${code}:\n${output}`);
});

test("every operation answers as the description declares", async ({ document, base }) => {
  const walker = new Walker(document, base);
  const operations = operationsOf(document);
  const statuses = new Set();
  for (const op of operations) {
    const what = `${op.method} ${op.pathKey}`;
    const reply = await walker.send(requestFor(document, op));
    walker.conforms(op, reply, what);
    statuses.add(reply.status);
  }
  // Only calls that work are described: the sample values of each succeed.
  check([...statuses].every((status) => status < 300), `statuses met: ${[...statuses]}`);
  console.log(`  ${operations.length} operations, statuses ${[...statuses].sort()}`);
});

test("the described calls give the methods' results", async ({ document, base }) => {
  const walker = new Walker(document, base);
  const find = (method, pathKey) => {
    const op = operationsOf(document).find((o) => o.method === method && o.pathKey === pathKey);
    check(op, `${method} ${pathKey} is not described`);
    return op;
  };
  const reverse = find("POST", "/TServerMethods1/%22ReverseString%22");
  const reversed = walker.conforms(reverse, await walker.send(requestFor(document, reverse, { _parameters: ["h\u00e9 \u{1F600}"] })), "reverse");
  checkEqual(reversed.result, ["\u{1F600} \u00e9h"], "ReverseString");

  // The body form keeps what the path would type.
  const echo = find("POST", "/TServerMethods1/%22EchoString%22");
  const echoed = walker.conforms(echo, await walker.send(requestFor(document, echo, { _parameters: ["007"] })), "echo");
  checkEqual(echoed.result, ["007"], "EchoString in a body");
});

test("the protocol's other answers are declared", async ({ document, base }) => {
  const walker = new Walker(document, base);
  const op = operationsOf(document).find(
    (o) => o.method === "POST" && o.pathKey === "/TServerMethods1/%22EchoString%22"
  );
  const request = requestFor(document, op);
  const opened = await walker.send(request, { session: null });
  const id = walker.session;
  const byScheme = await walker.send(request, { session: null, query: `?sid=${id}` });
  checkEqual([opened.status, byScheme.status, walker.session], [200, 200, id], "the session by sid");
  const expired = await walker.send(request, { session: "1.2.3" });
  checkEqual(expired.status, 403, "unknown session");
  walker.conforms(op, expired, "unknown session");
  const bySid = await walker.send(request, { session: null, query: "?sid=1.2.3" });
  checkEqual(bySid.status, 403, "unknown session by sid");
  const conflict = await walker.send(request, { query: "?nosuchconverter=1" });
  checkEqual(conflict.status, 409, "unknown query field");
  walker.conforms(op, conflict, "unknown query field");
  const head = await walker.send({ ...request, method: "HEAD", body: null });
  checkEqual(head.status, 501, "HEAD");
});

test("a client generated with openapi-fetch calls the program", async ({ work, base }) => {
  const dir = mkdtempSync(path.join(work, "client-"));
  symlinkSync(path.join(here, "node_modules"), path.join(dir, "node_modules"), "dir");
  const made = await run("openapi-typescript", [path.join(work, "openapi.json"), "-o", "openapi.d.ts"], dir);
  check(made.code === 0, `openapi-typescript exited with ${made.code}:\n${made.output}`);
  copyFileSync(path.join(here, "callers", "fetch-client.ts"), path.join(dir, "fetch-client.ts"));
  writeFileSync(path.join(dir, "package.json"), '{"type":"module"}');
  const built = await run("tsc", [...TSC_OPTIONS.filter((o) => o !== "--noEmit"), "--outDir", ".", "fetch-client.ts"], dir);
  check(built.code === 0, `tsc exited with ${built.code}:\n${built.output}`);
  const ran = await runFile(process.execPath, ["fetch-client.js", base], dir);
  check(ran.code === 0, `the client exited with ${ran.code}:\n${ran.output}`);
  checkEqual(JSON.parse(ran.output), {
    reversed: "eurt",
    echoed: "007",
    sameSession: true,
    failedStatus: 500,
    failure:
      'Server method TServerMethods1."EchoString" consumed only 1 input parameters out of 2. ' +
      "Decrease the call input parameters for a successful execution.",
    closedStatus: 200,
    afterCloseStatus: 403,
    label: "application/json; charset=utf-8",
  }, "what the client saw");
});

// Type-checks callers beside copies of the declaration files the build wrote for the program.
async function typeCheck(work, files) {
  const dir = mkdtempSync(path.join(work, "callers-"));
  for (const name of ["serverfunctions.d.ts", "serverfunctions.module.d.ts"]) {
    const from = path.join(browserFiles, name);
    check(existsSync(from), `${from} is missing: the build writes it beside the program`);
    copyFileSync(from, path.join(dir, name));
  }
  for (const file of files) copyFileSync(path.join(here, "callers", file), path.join(dir, file));
  return run("tsc", [...TSC_OPTIONS, ...files], dir);
}

test("tsc --strict accepts correct callers of both clients", async ({ work }) => {
  const { code, output } = await typeCheck(work, ["module-caller.ts", "classic-caller.ts"]);
  check(code === 0, `tsc exited with ${code}:\n${output}`);
});

test("tsc --strict refuses a number where a string is declared", async ({ work }) => {
  for (const file of ["wrong-module-caller.ts", "wrong-classic-caller.ts"]) {
    const { code, output } = await typeCheck(work, [file]);
    check(code !== 0, `${file} was accepted`);
    check(
      /TS2345: Argument of type 'number' is not assignable to parameter of type 'string'/.test(output),
      `${file}: ${output}`
    );
  }
});

// ---------------------------------------------------------------------------------------

async function main() {
  let server = null;
  const work = mkdtempSync(path.join(os.tmpdir(), "restdesk-api-"));
  const watchdog = setTimeout(() => {
    console.error(`the run took longer than ${WHOLE_RUN_MS} ms`);
    if (server) server.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
    process.exit(1);
  }, WHOLE_RUN_MS);
  let passed = 0;
  let failed = 0;
  try {
    let base = null;
    for (let attempt = 1; !server; ++attempt) {
      const port = await freePort();
      try {
        server = await startServer(serverPath, port, STEP_MS);
        base = `http://127.0.0.1:${port}`;
      } catch (error) {
        if (attempt >= 3) throw error;
      }
    }
    const reply = await fetch(`${base}/openapi.json`);
    checkEqual(reply.headers.get("content-type"), "application/json; charset=utf-8", "content type");
    const text = await reply.text();
    writeFileSync(path.join(work, "openapi.json"), text);
    const document = JSON.parse(text);

    for (const { name, body } of cases) {
      try {
        await body({ document, base, work });
        console.log(`ok - ${name}`);
        ++passed;
      } catch (error) {
        console.log(`not ok - ${name}\n  ${String(error.stack || error).replace(/\n/g, "\n  ")}`);
        ++failed;
      }
    }
  } finally {
    await stopServer(server);
    rmSync(work, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
