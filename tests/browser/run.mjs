// Drives the home page and the test page of a real restdesk in headless Chromium.
//
//   node tests/browser/run.mjs [--server PATH] [--screenshots DIR]
//
// Starts `restdesk --headless` on a free loopback port, runs the cases below and prints
// "N passed, N failed". Exits 77 (skipped) when Chromium or playwright-core is missing;
// scripts/install-deps.sh installs both. --screenshots only writes pictures of both pages
// at 1280 and 400 pixels wide, for a person to look at.

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { freePort, startServer, stopServer } from "../support/restdesk_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const CHROMIUM = "/usr/bin/chromium";
const SKIPPED = 77;
const WHOLE_RUN_MS = 180_000;
const CASE_MS = 30_000;
const STEP_MS = 10_000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const serverPath = path.resolve(option("--server", path.join(repo, "build", "bin", "restdesk")));
const screenshotDir = option("--screenshots", null);

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIPPED);
}

let chromium;
try {
  chromium = createRequire(path.join(here, "package.json"))("playwright-core").chromium;
} catch {
  skip("playwright-core is not installed (run scripts/install-deps.sh)");
}
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (run scripts/install-deps.sh)`);
if (!existsSync(serverPath)) {
  console.error(`restdesk not found at ${serverPath}`);
  process.exit(1);
}

// ---------------------------------------------------------------------------------------
// Browser

const LAUNCH_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// ---------------------------------------------------------------------------------------
// Helpers for the cases

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function checkEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

function sessionOf(pragma) {
  const match = /(?:^|[,\s])dssession=([^,\s]+)/i.exec(pragma || "");
  return match ? match[1] : null;
}

// A tab with a record of its console errors and of its REST exchanges.
async function openTab(context, base) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  const calls = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(`uncaught: ${error.message}`));
  // Recorded in arrival order; the header reads finish later (see settled).
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (!url.pathname.startsWith("/ds/rest/")) return;
    calls.push(
      Promise.all([response.request().headerValue("pragma"), response.headerValue("pragma")]).then(
        ([sent, received]) => ({
          path: url.pathname,
          status: response.status(),
          type: response.headers()["content-type"],
          sent: sessionOf(sent),
          received: sessionOf(received),
        })
      )
    );
  });
  return { page, errors, calls, base };
}

function checkNoConsoleErrors(tab) {
  checkEqual(tab.errors, [], `console errors on ${tab.page.url()}`);
}

// The REST exchanges of the tab so far.
function settled(tab) {
  return Promise.all(tab.calls);
}

// Every session named in a request or a reply (a 409 answer names none).
function sessionsUsed(calls) {
  return [...new Set(calls.flatMap((call) => [call.sent, call.received]).filter(Boolean))];
}

// The submit handler disables the button until the reply is shown.
async function reverseOnHomePage(tab, text, submit) {
  const { page } = tab;
  await page.fill("#valueField", text);
  if (submit === "enter") await page.press("#valueField", "Enter");
  else await page.click("#reverseButton");
  await page.waitForFunction(() => !document.getElementById("reverseButton").disabled);
  return page.textContent("#result");
}

// ---------------------------------------------------------------------------------------
// Cases

const cases = [];
const test = (name, body) => cases.push({ name, body });

test("home page reverses typed text on a click", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  checkEqual(await reverseOnHomePage(tab, "abc", "click"), "cba", "reversed text");
  checkEqual(await tab.page.textContent("#error"), "", "error text");
  checkNoConsoleErrors(tab);
});

test("home page keeps accents and emoji whole, submitted with Enter", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/ReverseString`);
  const rows = [
    ["accent and emoji", "h\u00e9llo \u{1F600}!"],
    ["text that looks like a number", "007"],
    ["text that looks like a boolean", "true"],
    ["slash and percent", "a/b%2Fc"],
  ];
  for (const [name, text] of rows) {
    const expected = [...text].reverse().join("");
    checkEqual(await reverseOnHomePage(tab, text, "enter"), expected, name);
  }
  checkNoConsoleErrors(tab);
});

test("home page shows the server time and the test page link", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  const link = tab.page.locator("a", { hasText: "Server Functions" });
  checkEqual(await link.getAttribute("href"), "/ServerFunctionInvoker", "test page link");
  check(/\d/.test(await tab.page.textContent("#serverTime")), "server time is shown");
  const logo = await tab.page.evaluate(() => document.querySelector(".brand img").naturalWidth);
  check(logo > 0, "the logo loads");
  checkNoConsoleErrors(tab);
});

test("home page shows failures in the page", async ({ context, base }) => {
  const rows = [
    {
      name: "error envelope",
      route: "**/ds/rest/**",
      answer: (route) =>
        route.fulfill({ status: 500, contentType: "text/html", body: '{"error":"boom"}' }),
      shown: /status 500\): boom$/,
    },
    {
      name: "no connection",
      route: "**/ds/rest/**",
      answer: (route) => route.abort("connectionrefused"),
      shown: /status 0\): The server could not be reached\.$/,
    },
    {
      name: "proxy script missing",
      route: "**/js/serverfunctions.js",
      answer: (route) => route.fulfill({ status: 404, body: "" }),
      shown: /server functions script did not load/,
    },
  ];
  for (const row of rows) {
    const tab = await openTab(context, base);
    await tab.page.route(row.route, row.answer);
    await tab.page.goto(`${base}/`);
    if (!row.name.startsWith("proxy")) await reverseOnHomePage(tab, "abc", "click");
    const shown = await tab.page.textContent("#error");
    check(row.shown.test(shown), `${row.name}: error text ${JSON.stringify(shown)}`);
    checkEqual(await tab.page.textContent("#result"), "", `${row.name}: result`);
    const uncaught = tab.errors.filter((text) => text.startsWith("uncaught"));
    checkEqual(uncaught, [], `${row.name}: uncaught exceptions`);
    await tab.page.close();
  }
});

test("calls and a reload share one session", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  await reverseOnHomePage(tab, "one", "click");
  await reverseOnHomePage(tab, "two", "click");
  await tab.page.reload();
  await reverseOnHomePage(tab, "three", "click");
  const calls = await settled(tab);
  checkEqual(calls.length, 3, "REST calls");
  const first = calls[0].received;
  check(first, "the first reply names a session");
  checkEqual(calls[0].sent, null, "session sent with the first call");
  for (const call of calls.slice(1)) {
    checkEqual(call.sent, first, "session sent");
    checkEqual(call.received, first, "session answered");
  }
  checkNoConsoleErrors(tab);
});

test("a call after the session was closed gets a new one", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  await reverseOnHomePage(tab, "abc", "click");
  const old = (await settled(tab))[0].received;
  const closed = await fetch(`${base}/ds/rest/CloseSession/`, {
    headers: { Pragma: `dssession=${old}` },
  });
  checkEqual(closed.status, 200, "status of CloseSession");

  checkEqual(await reverseOnHomePage(tab, "xyz", "click"), "zyx", "reversed text");
  const [expired, retried, ...more] = (await settled(tab)).slice(1);
  checkEqual(more, [], "calls after the retry");
  checkEqual([expired.status, expired.sent], [403, old], "first try with the closed session");
  checkEqual([retried.status, retried.sent], [200, null], "retry without a session");
  check(retried.received && retried.received !== old, "the retry gets a new session");
  checkEqual(await tab.page.textContent("#error"), "", "error text");
  // Chromium logs every 403 as a failed resource; nothing else may appear.
  checkEqual(
    tab.errors.filter((text) => !/Failed to load resource.*403/.test(text)),
    [],
    "console errors besides the 403"
  );

  await tab.page.reload();
  await reverseOnHomePage(tab, "again", "click");
  checkEqual((await settled(tab)).at(-1).sent, retried.received, "session after reload");
});

test("executor: replies, errors, filters and URLs", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  const results = await tab.page.evaluate(async () => {
    const methods = new TServerMethods1();
    // The callback comes right after the method's own parameter, before filters and accept.
    const call = (name, value, filters, accept) =>
      new Promise((resolve) =>
        methods[name](value, (reply, status) => resolve({ reply, status }), filters, accept)
      );
    const executor = new ServerFunctionExecutor("TServerMethods1");
    return {
      syncProxy: methods.EchoString("sync"),
      syncError: executor.executeMethod("NoSuchMethod", "GET", ["x"], null, true),
      asyncReply: await call("ReverseString", "abc"),
      asyncError: await new Promise((resolve) =>
        executor.executeMethod("NoSuchMethod", "GET", [], (reply, status) =>
          resolve({ reply, status }), true)
      ),
      objectFilter: await call("EchoString", "HelloWorld", { "ss.c": 5 }),
      textFilter: await call("EchoString", "HelloWorld", "?ss.o=5"),
      caching: await call("EchoString", "cached", null, true),
      wrongConverter: await call("EchoString", "x", "t.c=1"),
      unknownFilter: await call("EchoString", "x", { foo: 1 }),
      dotSegment: await call("EchoString", ".."),
      formLikeBody: await new Promise((resolve) =>
        executor.executeMethod('"EchoString"', "POST", ["a=b&c 100%"], (reply, status) =>
          resolve({ reply, status }))
      ),
      nullArgument: await call("EchoString", null),
      url: methods.EchoString_URL("a b/c"),
      urlWithFilter: executor.getMethodURL("EchoString", "GET", ["x"], { "ss.c": 1 }),
    };
  });
  const rows = [
    ["synchronous call through the proxy", results.syncProxy, { Value: "sync", result: "sync" }],
    [
      "synchronous error",
      results.syncError,
      { error: "TServerMethods1.NoSuchMethod method not found in the server method list" },
    ],
    ["asynchronous reply", results.asyncReply, { reply: { result: ["cba"] }, status: 200 }],
    [
      "asynchronous error",
      results.asyncError,
      {
        reply: { error: "TServerMethods1.NoSuchMethod method not found in the server method list" },
        status: 500,
      },
    ],
    ["filter object", results.objectFilter, { reply: { result: ["Hello"] }, status: 200 }],
    ["filter query text", results.textFilter, { reply: { result: ["World"] }, status: 200 }],
    ["caching reply", results.caching, { reply: { result: ["cached"] }, status: 200 }],
    [
      "message as a JSON string",
      results.wrongConverter,
      {
        reply: {
          error: "The output parameter (1) cannot be converted by the selected converter (t)",
        },
        status: 500,
      },
    ],
    [
      "message in the reason phrase",
      results.unknownFilter,
      {
        reply: {
          error:
            "Query parameter foo (1) is not accepted as a valid converter. The converter type " +
            "might not be registered yet hence the request is rejected",
        },
        status: 409,
      },
    ],
    ["dot segment value", results.dotSegment, { reply: { result: [".."] }, status: 200 }],
    [
      "body with form characters",
      results.formLikeBody,
      { reply: { result: ["a=b&c 100%"] }, status: 200 },
    ],
    ["null argument", results.nullArgument, { reply: { result: [""] }, status: 200 }],
    ["URL companion", results.url, "/ds/rest/TServerMethods1/EchoString/a%20b%2Fc"],
    ["URL with filter", results.urlWithFilter, ["/ds/rest/TServerMethods1/EchoString/x?ss.c=1"]],
  ];
  for (const [name, actual, expected] of rows) checkEqual(actual, expected, name);
  const calls = await settled(tab);
  const cached = calls.find((call) => call.path.endsWith("/EchoString/cached"));
  check(/^application\/rest\b/.test(cached && cached.type), "caching reply is application/rest");
  checkEqual(sessionsUsed(calls).length, 1, "sessions used by the calls");
});

test("test page lists the proxy's methods and invokes EchoString", async ({ context, base }) => {
  const tab = await openTab(context, base);
  const { page } = tab;
  await page.goto(`${base}/ServerFunctionInvoker`);
  const listed = await page.evaluate(() =>
    [...document.querySelectorAll("section.server-class")].map((section) => ({
      name: section.querySelector("h2").textContent,
      methods: [...section.querySelectorAll("details.method form")].map((f) => f.dataset.method),
    }))
  );
  const expected = await page.evaluate(() => JSProxyClassList);
  checkEqual(listed.map((c) => c.name), ["TServerMethods1", "DSAdmin"], "classes listed");
  checkEqual(listed[0].methods, ["EchoString", "ReverseString"], "TServerMethods1 methods");
  checkEqual(listed[1].methods, expected.DSAdmin, "DSAdmin methods");
  check(expected.DSAdmin.includes("DescribeMethod"), "DSAdmin lists DescribeMethod");

  const echo = page.locator("#m-TServerMethods1-EchoString");
  const label = echo.locator("label[for='m-TServerMethods1-EchoString-Value']");
  await page.waitForFunction(
    (selector) => /string/.test(document.querySelector(selector).textContent),
    "label[for='m-TServerMethods1-EchoString-Value']"
  );
  checkEqual((await label.textContent()).trim(), "Value string", "parameter label with type");

  // Keyboard only: focus the field, type, press Enter.
  await echo.locator("input[name='Value']").focus();
  await page.keyboard.type("Hello World");
  await page.keyboard.press("Enter");
  await echo.locator(".reply pre").waitFor();
  checkEqual(await echo.locator(".reply pre").textContent(), '{"result":["Hello World"]}', "reply");
  checkEqual(await echo.locator(".reply .status").textContent(), "Status 200", "status");
  checkEqual(
    await echo.locator(".call-url a").textContent(),
    "/ds/rest/TServerMethods1/EchoString/Hello%20World",
    "call URL"
  );

  // A DSAdmin method opened from the keyboard, invoked with its button.
  const serverName = page.locator("#m-DSAdmin-GetDSServerName");
  await serverName.locator("summary").focus();
  await page.keyboard.press("Enter");
  await serverName.locator("button").click();
  await serverName.locator(".reply pre").waitFor();
  checkEqual(
    await serverName.locator(".reply pre").textContent(),
    '{"result":["DSServer1"]}',
    "DSAdmin reply"
  );

  checkEqual(sessionsUsed(await settled(tab)).length, 1, "sessions used by the page");
  checkNoConsoleErrors(tab);
});

test("test page links to the API description", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/ServerFunctionInvoker`);
  const href = await tab.page.getAttribute("#openapi", "href");
  checkEqual(href, "/openapi.json", "link");
  const description = await tab.page.evaluate(async (url) => (await fetch(url)).json(), href);
  checkEqual(description.openapi, "3.1.0", "OpenAPI version");
  checkNoConsoleErrors(tab);
});

// The browser logs every failed request on its own; nothing else may be logged.
function checkOnlyFailedCallsLogged(tab) {
  const others = tab.errors.filter((text) => !text.startsWith("Failed to load resource:"));
  checkEqual(others, [], `console errors on ${tab.page.url()}`);
}

// The module client, imported by a page: values, errors and the tab's session.
test("module client: calls, text beyond ASCII, a failing call, one session", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  const outcome = await tab.page.evaluate(async () => {
    const { TServerMethods1, DSAdmin } = await import("/js/serverfunctions.module.js");
    const methods = new TServerMethods1();
    const failure = await new DSAdmin().CreateServerClasses({}).then(
      () => "resolved",
      (error) => (error instanceof Error ? error.message : "not an Error")
    );
    return {
      reversed: await methods.ReverseString("abc"),
      echoed: await methods.EchoString("h\u00e9 \u{1F600}"),
      // Path segments are typed by the server; the client sends such values in a body.
      typed: await methods.EchoString("007"),
      failure,
      // Several outputs come back as one object.
      notified: Object.keys(await new DSAdmin().NotifyCallback("c", "i", "b", {}).catch(() => ({}))),
      stored: JSON.parse(sessionStorage.getItem("restdesk.dssession")).id,
    };
  });
  checkEqual(outcome.reversed, "cba", "ReverseString");
  checkEqual(outcome.echoed, "h\u00e9 \u{1F600}", "EchoString");
  checkEqual(outcome.typed, "007", "EchoString of a number-like text");
  checkEqual(outcome.failure, "Cannot convert JSON value {} input into TDBReader", "failing call");
  const calls = await settled(tab);
  checkEqual(sessionsUsed(calls), [outcome.stored], "sessions used");
  check(calls.slice(1).every((call) => call.sent === outcome.stored), "later calls send the session");
  checkOnlyFailedCallsLogged(tab);
});

test("both clients send long arguments in a body", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  // 9000 characters of "\u00e9" become 54 000 bytes of URL: far past the server's limit.
  const outcome = await tab.page.evaluate(async () => {
    const long = "\u00e9".repeat(9000);
    const client = await import("/js/serverfunctions.module.js");
    return {
      classic: new window.TServerMethods1().EchoString(long).result === long,
      module: (await new client.TServerMethods1().ReverseString(long + "a")) === "a" + long,
      short: await new client.TServerMethods1().ReverseString("ab"),
    };
  });
  checkEqual(outcome, { classic: true, module: true, short: "ba" }, "long arguments");
  const paths = (await settled(tab)).map((call) => call.path);
  checkEqual(
    paths,
    [
      "/ds/rest/TServerMethods1/%22EchoString%22",
      "/ds/rest/TServerMethods1/%22ReverseString%22",
      "/ds/rest/TServerMethods1/ReverseString/ab",
    ],
    "long arguments go to the quoted method name, short ones in the path"
  );
});

test("module client: an expired session is dropped and the call made once more", async ({ context, base }) => {
  const tab = await openTab(context, base);
  await tab.page.goto(`${base}/`);
  const outcome = await tab.page.evaluate(async () => {
    sessionStorage.setItem("restdesk.dssession", JSON.stringify({ id: "1.2.3" }));
    const { TServerMethods1 } = await import("/js/serverfunctions.module.js");
    const methods = new TServerMethods1();
    // Calls made together before any reply share the session the first one brings.
    const replies = await Promise.all([methods.ReverseString("ab"), methods.ReverseString("cd")]);
    const first = await methods.ReverseString("xy");
    const later = await Promise.all([1, 2, 3].map((n) => new TServerMethods1().EchoString(`e${n}`)));
    return { replies, first, later, stored: JSON.parse(sessionStorage.getItem("restdesk.dssession")).id };
  });
  checkEqual(outcome.replies, ["ba", "dc"], "replies");
  checkEqual(outcome.first, "yx", "reply");
  checkEqual(outcome.later, ["e1", "e2", "e3"], "later replies");
  const calls = await settled(tab);
  const expired = calls.filter((call) => call.status === 403);
  check(expired.length >= 1 && expired.every((call) => call.sent === "1.2.3"), "the stale session was refused");
  checkEqual(sessionsUsed(calls).filter((id) => id !== "1.2.3"), [outcome.stored], "new sessions");
  checkOnlyFailedCallsLogged(tab);
});

// ---------------------------------------------------------------------------------------

async function screenshots(context, base) {
  const page = await context.newPage();
  for (const [name, pagePath] of [["home", "/"], ["invoker", "/ServerFunctionInvoker"]]) {
    for (const width of [1280, 400]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${base}${pagePath}`);
      if (name === "home") {
        await page.fill("#valueField", "h\u00e9llo \u{1F600}");
        await page.press("#valueField", "Enter");
        await page.waitForFunction(() => document.getElementById("result").textContent !== "");
      } else {
        await page.fill("#m-TServerMethods1-EchoString input", "Hello World");
        await page.press("#m-TServerMethods1-EchoString input", "Enter");
        await page.locator("#m-TServerMethods1-EchoString .reply pre").waitFor();
      }
      const file = path.join(screenshotDir, `${name}-${width}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`screenshot ${file}`);
    }
  }
  await page.close();
}

async function main() {
  let server = null;
  let context = null;
  const profile = mkdtempSync(path.join(os.tmpdir(), "restdesk-chromium-"));
  const watchdog = setTimeout(() => {
    console.error(`the run took longer than ${WHOLE_RUN_MS} ms`);
    if (server) server.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
    process.exit(1);
  }, WHOLE_RUN_MS);
  let passed = 0;
  let failed = 0;
  try {
    let base = null;
    // Another program may take the probed port before the server binds it.
    for (let attempt = 1; !server; ++attempt) {
      const port = await freePort();
      try {
        server = await startServer(serverPath, port, STEP_MS);
        base = `http://127.0.0.1:${port}`;
      } catch (error) {
        if (attempt >= 3) throw error;
      }
    }
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: LAUNCH_ARGS,
      viewport: { width: 1280, height: 900 },
      timeout: 30_000,
    });

    if (screenshotDir) {
      await screenshots(context, base);
      return;
    }
    for (const { name, body } of cases) {
      try {
        let timer;
        const timeout = new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no result within ${CASE_MS} ms`)), CASE_MS);
        });
        await Promise.race([body({ context, base }), timeout]).finally(() => clearTimeout(timer));
        console.log(`ok - ${name}`);
        ++passed;
      } catch (error) {
        console.log(`not ok - ${name}\n  ${String(error.stack || error).replace(/\n/g, "\n  ")}`);
        ++failed;
      }
      for (const page of context.pages()) await page.close();
    }
  } finally {
    if (context) await context.close().catch(() => {});
    await stopServer(server);
    rmSync(profile, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  if (!screenshotDir) console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
