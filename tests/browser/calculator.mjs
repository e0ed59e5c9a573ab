// Drives the example calculator's pages in headless Chromium.
//
//   node tests/browser/calculator.mjs --server PATH/TO/calculator [--screenshots DIR]
//
// Starts the calculator on a free loopback port, runs the cases below and prints
// "N passed, N failed". Exits 77 (skipped) when Chromium or playwright-core is missing.
// --screenshots only writes pictures of the home page at 1280 and 400 pixels wide.

import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = "/usr/bin/chromium";
const STEP_MS = 10_000;
const CASE_MS = 30_000;

function option(name) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : null;
}
const serverPath = option("--server");
const screenshotDir = option("--screenshots");

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

let chromium;
try {
  chromium = createRequire(path.join(here, "package.json"))("playwright-core").chromium;
} catch {
  skip("playwright-core is not installed (run scripts/install-deps.sh)");
}
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (run scripts/install-deps.sh)`);
if (!serverPath || !existsSync(serverPath)) {
  console.error(`usage: calculator.mjs --server PATH/TO/calculator (got ${serverPath})`);
  process.exit(1);
}

// Resolves with the child and its port once it says it listens.
function startServer() {
  const child = spawn(serverPath, ["--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error(`the calculator did not start within ${STEP_MS} ms:\n${output}`));
    }, STEP_MS);
    const collect = (chunk) => {
      output += chunk;
      const match = /calculator listening on port (\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    };
    child.stdout.on("data", collect);
    child.stderr.on("data", collect);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the calculator exited with ${code}:\n${output}`));
    });
  });
}

// Console errors, apart from the browser's note on each answer with status 500, which
// the error cases ask for.
function unexpected(errors) {
  return errors.filter((text) => !/status of 500/.test(text));
}

function checkEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

async function openPage(context, url) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(`uncaught: ${error.message}`));
  await page.goto(url);
  return { page, errors };
}

// Submits a form and waits until its output or the error line shows something.
async function submit(page, form, output) {
  await page.click(`#${form} button`);
  await page.waitForFunction(
    (id) => document.getElementById(id).textContent !== "" ||
      document.getElementById("error").textContent !== "",
    output
  );
  return { result: await page.textContent(`#${output}`), error: await page.textContent("#error") };
}

const cases = [];
const test = (name, body) => cases.push({ name, body });

test("home page adds through the generated proxy", async (context, base) => {
  const { page, errors } = await openPage(context, `${base}/calculator`);
  await page.fill("#addA", "2");
  await page.fill("#addB", "3");
  checkEqual(await submit(page, "addForm", "addResult"), { result: "5", error: "" }, "Add");
  await page.fill("#addB", "2147483647");
  const overflow = await submit(page, "addForm", "addResult");
  checkEqual(overflow.result, "", "Add result after an overflow");
  checkEqual(/outside the 32-bit range/.test(overflow.error), true, `error shown: ${overflow.error}`);
  checkEqual(unexpected(errors), [], "console errors");
});

test("home page counts and averages a list, and names a word in it", async (context, base) => {
  const { page, errors } = await openPage(context, `${base}/calculator`);
  await page.fill("#statsValues", "1, 2, 3, 4");
  checkEqual(
    await submit(page, "statsForm", "statsResult"),
    { result: '{"count":4,"mean":2.5}', error: "" },
    "Stats"
  );
  await page.fill("#statsValues", "1, two");
  const word = await submit(page, "statsForm", "statsResult");
  checkEqual(/item 1 is not a number/.test(word.error), true, `error shown: ${word.error}`);
  checkEqual(unexpected(errors), [], "console errors");
});

test("home page divides and greets in UTF-8 both ways", async (context, base) => {
  const { page, errors } = await openPage(context, `${base}/calculator`);
  await page.fill("#divideA", "1");
  await page.fill("#divideB", "4");
  checkEqual(await submit(page, "divideForm", "divideResult"), { result: "0.25", error: "" },
    "Divide");
  await page.fill("#greetName", "Zo\u00eb \u{1F600}");
  checkEqual(await submit(page, "greetForm", "greetResult"),
    { result: "Hello, Zo\u00eb \u{1F600}!", error: "" }, "Greet");
  await page.fill("#divideB", "0");
  const byZero = await submit(page, "divideForm", "divideResult");
  checkEqual(byZero.error.includes("Divide: division by zero"), true, `error: ${byZero.error}`);
  checkEqual(unexpected(errors), [], "console errors");
});

test("home page text from the UTF-8 template arrives whole", async (context, base) => {
  const { page } = await openPage(context, `${base}/calculator`);
  const lead = await page.textContent(".lead");
  checkEqual(lead.includes("TCalculator on the server \u2014 a + b") && lead.endsWith("\u2026"),
    true, `lead text: ${lead}`);
  checkEqual(await page.title(), "Calculator \u00b7 restdesk", "title");
});

test("test page lists the calculator's methods and calls one", async (context, base) => {
  const { page, errors } = await openPage(context, `${base}/ServerFunctionInvoker`);
  const methods = await page.evaluate(() =>
    [...document.querySelectorAll("section.server-class")]
      .filter((section) => section.querySelector("h2").textContent === "TCalculator")
      .flatMap((section) =>
        [...section.querySelectorAll("details.method form")].map((f) => f.dataset.method))
  );
  checkEqual(methods.includes("Add") && methods.includes("Stats"), true, `methods ${methods}`);
  const inputs = page.locator("#m-TCalculator-Add input");
  await inputs.nth(0).fill("40");
  await inputs.nth(1).fill("2");
  await inputs.nth(1).press("Enter");
  const reply = await page.locator("#m-TCalculator-Add .reply pre").textContent();
  checkEqual(JSON.parse(reply), { result: [42] }, "reply shown");
  checkEqual(errors, [], "console errors");
});

test("home page shows the calls served, pushed by event stream and by long polling", async (context, base) => {
  const streamed = await openPage(context, `${base}/calculator`);
  const polling = await context.newPage();
  polling.setDefaultTimeout(STEP_MS);
  // A browser without EventSource: the channel client falls back to long polls.
  await polling.addInitScript(() => { delete window.EventSource; });
  const polls = [];
  polling.on("request", (request) => polls.push(request.url()));
  await polling.goto(`${base}/calculator`);
  const shown = async (page) => Number(await page.textContent("#callsServed"));
  // Calls from elsewhere until both pages have heard of one: a page listens only once
  // its script has run.
  const deadline = Date.now() + STEP_MS;
  while ((await shown(streamed.page)) === 0 || (await shown(polling)) === 0) {
    if (Date.now() > deadline) throw new Error("no count was pushed to both pages");
    await fetch(`${base}/ds/rest/TCalculator/Add/1/2`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  // Both keep up with the next calls.
  const before = await shown(streamed.page);
  for (let i = 0; i < 3; ++i) await fetch(`${base}/ds/rest/TCalculator/Add/1/2`);
  for (const page of [streamed.page, polling])
    await page.waitForFunction((n) => Number(document.getElementById("callsServed").textContent) >= n,
      before + 3);
  checkEqual(polls.some((url) => url.includes("/ConsumeClientChannelTimeout/calls/")), true,
    "long polls made");
  checkEqual(polls.some((url) => url.includes("/ConsumeClientChannel/calls/")), false,
    "no event stream without EventSource");
  checkEqual(unexpected(streamed.errors), [], "console errors");
});

async function main() {
  const { child, port } = await startServer();
  const base = `http://127.0.0.1:${port}`;
  const profile = mkdtempSync(path.join(os.tmpdir(), "calculator-browser-"));
  let context;
  let passed = 0;
  let failed = 0;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
      viewport: { width: 1280, height: 900 },
      timeout: 30_000,
    });
    if (screenshotDir) {
      const { page } = await openPage(context, `${base}/calculator`);
      for (const width of [1280, 400]) {
        await page.setViewportSize({ width, height: 900 });
        await page.fill("#statsValues", "1, 2, 3, 4");
        await submit(page, "statsForm", "statsResult");
        await page.screenshot({ path: path.join(screenshotDir, `calculator-${width}.png`), fullPage: true });
      }
      return;
    }
    for (const { name, body } of cases) {
      try {
        let timer;
        const timeout = new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no result within ${CASE_MS} ms`)), CASE_MS);
        });
        await Promise.race([body(context, base), timeout]).finally(() => clearTimeout(timer));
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
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    const [code] = await exited;
    if (code !== 0) {
      console.log(`not ok - the calculator exited with ${code} after SIGTERM`);
      ++failed;
    }
    rmSync(profile, { recursive: true, force: true });
  }
  if (!screenshotDir) console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
