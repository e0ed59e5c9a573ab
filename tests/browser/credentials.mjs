// The classic proxy (serverfunctions.js through ServerFunctionExecutor.js) given
// credentials, in headless Chromium against `restdesk --headless --users`.
//
//   node tests/browser/credentials.mjs --server PATH/TO/restdesk
//
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { freePort, startServer, stopServer } from "../support/restdesk_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = "/usr/bin/chromium";
const serverPath = process.argv[process.argv.indexOf("--server") + 1];

let chromium;
try {
  chromium = createRequire(path.join(here, "package.json"))("playwright-core").chromium;
} catch {
  console.log("SKIP: playwright-core is not installed (run scripts/install-deps.sh)");
  process.exit(77);
}
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is missing (run scripts/install-deps.sh)`);
  process.exit(77);
}

// Calls EchoString asynchronously from the page with the given connection information;
// resolves with the reply and the status the executor hands over.
function echo(page, info, text) {
  return page.evaluate(
    ([info, text]) =>
      new Promise((resolve) =>
        new TServerMethods1(info).EchoString(text, (reply, status) => resolve({ reply, status }))
      ),
    [info, text]
  );
}

const work = mkdtempSync(path.join(os.tmpdir(), "restdesk-credentials-browser-"));
let server = null;
let context = null;
let failed = false;
const check = (condition, message) => {
  console.log(`${condition ? "ok" : "not ok"} - ${message}`);
  failed ||= !condition;
};
try {
  const hash = execFileSync(serverPath, ["--hash-password"], { input: "s3cr\u00e9t\n" })
    .toString()
    .trim();
  const users = path.join(work, "users");
  writeFileSync(users, `z\u00f6e:${hash}:staff\n`);
  chmodSync(users, 0o600);
  const port = await freePort();
  server = await startServer(serverPath, port, 10000, ["--bind", "127.0.0.1", "--users", users]);
  context = await chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
    timeout: 30_000,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  await page.goto(`http://127.0.0.1:${port}/`);

  const refused = await echo(page, { user: "z\u00f6e", password: "wrong" }, "x");
  check(refused.status === 403, `a wrong password is refused (${JSON.stringify(refused)})`);
  const taken = await echo(page, { user: "z\u00f6e", password: "s3cr\u00e9t" }, "hi");
  check(
    taken.status === 200 && JSON.stringify(taken.reply) === '{"result":["hi"]}',
    `a user and a password in UTF-8 are sent and taken (${JSON.stringify(taken)})`
  );
  const carried = await echo(page, {}, "again");
  check(carried.status === 200, "the session then carries calls without credentials");
} catch (error) {
  console.log(`not ok - ${String(error.stack || error)}`);
  failed = true;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(server);
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
