// The generated module client given credentials, against `restdesk --headless --users`:
// without them the call is refused, with a user and a password it is answered, and the
// session it opens carries the later calls.
// Usage: node credentials.mjs --server PATH/restdesk
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { freePort, startServer, stopServer } from "../support/restdesk_server.mjs";

const serverPath = process.argv[process.argv.indexOf("--server") + 1];
const work = mkdtempSync(path.join(os.tmpdir(), "restdesk-credentials-"));
let server = null;
let failed = false;

function check(condition, message) {
  if (!condition) {
    console.log(`not ok - ${message}`);
    failed = true;
  } else {
    console.log(`ok - ${message}`);
  }
}

try {
  const hash = execFileSync(serverPath, ["--hash-password"], { input: "s3cret\n" }).toString().trim();
  const users = path.join(work, "users");
  writeFileSync(users, `ann:${hash}:staff\n`);
  chmodSync(users, 0o600);
  const port = await freePort();
  server = await startServer(serverPath, port, 10000, ["--bind", "127.0.0.1", "--users", users]);

  const client = await import(
    pathToFileURL(path.join(path.dirname(serverPath), "js", "serverfunctions.module.js")).href
  );
  const where = { host: "127.0.0.1", port: port, protocol: "http" };

  let refusal = null;
  try {
    await new client.TServerMethods1(where).EchoString("hi");
  } catch (error) {
    refusal = error;
  }
  check(refusal !== null, "a call without credentials is refused");

  const wrong = new client.TServerMethods1({ ...where, user: "ann", password: "wrong" });
  let wrongRefused = false;
  try {
    await wrong.EchoString("hi");
  } catch {
    wrongRefused = true;
  }
  check(wrongRefused, "a wrong password is refused");

  const methods = new client.TServerMethods1({ ...where, user: "ann", password: "s3cret" });
  check((await methods.ReverseString("abc")) === "cba", "a user and a password are sent and taken");
  const anonymous = new client.TServerMethods1(where);
  check((await anonymous.EchoString("again")) === "again", "the session then carries calls");
} catch (error) {
  console.log(`not ok - ${String(error.stack || error)}`);
  failed = true;
} finally {
  await stopServer(server);
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
