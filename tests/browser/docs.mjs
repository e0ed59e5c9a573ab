// The documentation page and a Swagger UI on another origin, in headless Chromium against
// a real restdesk.
//
//   node tests/browser/docs.mjs [--server PATH]
//
// Starts `restdesk --headless --cors-origin ORIGIN` and, at ORIGIN, a page of its own that
// loads Swagger UI from the program's docs files and the description from the program.
// Every request that goes anywhere but these two is refused and counted. Prints
// "N passed, N failed"; exits 77 (skipped) when Chromium or playwright-core is missing.

import { readFileSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { once } from "node:events";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { freePort, startServer, stopServer } from "../support/restdesk_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const CHROMIUM = "/usr/bin/chromium";
const SKIPPED = 77;
const WHOLE_RUN_MS = 120_000;
const STEP_MS = 15_000;

const at = process.argv.indexOf("--server");
const serverPath = path.resolve(
  at > 0 ? process.argv[at + 1] : path.join(repo, "build", "bin", "restdesk")
);
const docsFiles = path.join(path.dirname(serverPath), "docs");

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
if (!existsSync(path.join(docsFiles, "swagger-ui-bundle.js")))
  skip(`${docsFiles} holds no swagger-ui-bundle.js (run scripts/install-deps.sh, then build)`);

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The page another origin would serve: Swagger UI from files of its own (here the
// program's copies), the description from the program.
function otherOriginPage(api) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/swagger-ui.css"></head><body><div id="api"></div>
<script src="/swagger-ui-bundle.js" charset="utf-8"></script>
<script>window.ui = SwaggerUIBundle({ url: "${api}/openapi.json", dom_id: "#api" });</script>
</body></html>`;
}

async function startOtherOrigin(api) {
  const server = http.createServer((request, response) => {
    const name = request.url === "/" ? null : path.basename(request.url);
    if (!name) {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(otherOriginPage(api));
    } else if (["swagger-ui.css", "swagger-ui-bundle.js"].includes(name)) {
      const type = name.endsWith(".css") ? "text/css" : "text/javascript";
      response.writeHead(200, { "Content-Type": `${type}; charset=utf-8` });
      response.end(readFileSync(path.join(docsFiles, name)));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server;
}

// Opens one operation, tries it out with a body and returns the shown status and body.
async function tryOut(page, operationId, tag, body) {
  const block = page.locator(`#operations-${tag}-${operationId}`);
  await block.locator(".opblock-summary").first().click();
  const tryButton = block.locator("button.try-out__btn");
  if ((await tryButton.textContent()).trim() === "Try it out") await tryButton.click();
  await block.locator("textarea.body-param__text").fill(body);
  await block.locator("button.execute").click();
  const status = block.locator(".live-responses-table tr.response .response-col_status").first();
  await status.waitFor();
  const shown = block.locator(".live-responses-table tr.response .response-col_description pre").first();
  return { status: (await status.textContent()).trim(), body: (await shown.textContent()).trim() };
}

const cases = [];
const test = (name, body) => cases.push({ name, body });

test("/docs runs try-it-out with nothing fetched from elsewhere", async ({ context, base }) => {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  await page.goto(`${base}/docs`);
  const reply = await tryOut(page, "TServerMethods1_ReverseString", "TServerMethods1",
                             '{"_parameters":["true"]}');
  check(reply.status === "200", `status ${reply.status}`);
  check(JSON.parse(reply.body).result[0] === "eurt", `body ${reply.body}`);
  // The session of the first reply is kept for the next call.
  const second = await tryOut(page, "TServerMethods1_EchoString", "TServerMethods1",
                              '{"_parameters":["007"]}');
  check(JSON.parse(second.body).result[0] === "007", `body ${second.body}`);
});

test("Swagger UI on another origin loads the description and calls", async ({ context, base, other }) => {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
  await page.goto(other);
  const reply = await tryOut(page, "TServerMethods1_EchoString", "TServerMethods1",
                             '{"_parameters":["across"]}');
  check(reply.status === "200", `status ${reply.status}: ${reply.body} ${errors.join(" | ")}`);
  check(JSON.parse(reply.body).result[0] === "across", `body ${reply.body}`);
});

async function main() {
  let server = null;
  let otherServer = null;
  let context = null;
  const profile = mkdtempSync(path.join(os.tmpdir(), "restdesk-chromium-"));
  const watchdog = setTimeout(() => {
    console.error(`the run took longer than ${WHOLE_RUN_MS} ms`);
    if (server) server.kill("SIGKILL");
    process.exit(1);
  }, WHOLE_RUN_MS);
  let passed = 0;
  let failed = 0;
  try {
    const otherPort = await freePort();
    const other = `http://127.0.0.1:${otherPort}`;
    let base = null;
    for (let attempt = 1; !server; ++attempt) {
      const port = await freePort();
      try {
        server = await startServer(serverPath, port, STEP_MS, ["--cors-origin", other]);
        base = `http://127.0.0.1:${port}`;
      } catch (error) {
        if (attempt >= 3) throw error;
      }
    }
    otherServer = await startOtherOrigin(base);
    const otherAt = `http://127.0.0.1:${otherServer.address().port}`;
    if (otherAt !== other) {
      // The probed port was taken meanwhile; the server's allowed origin must match.
      await stopServer(server);
      server = await startServer(serverPath, Number(new URL(base).port), STEP_MS, ["--cors-origin", otherAt]);
    }
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      timeout: 30_000,
    });
    // The network is cut: only the program and the other origin answer.
    const elsewhere = [];
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (url.startsWith(`${base}/`) || url.startsWith(`${otherAt}/`)) return route.continue();
      elsewhere.push(url);
      return route.abort("internetdisconnected");
    });
    for (const { name, body } of cases) {
      try {
        await body({ context, base, other: `${otherAt}/` });
        check(elsewhere.length === 0, `requests elsewhere: ${elsewhere.join(", ")}`);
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
    if (otherServer) otherServer.close();
    rmSync(profile, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
