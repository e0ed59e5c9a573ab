// restdesk --headless --keep-alive with Node.js's own clients: http with a keep-alive agent
// and the global fetch, which keeps connections by default. Sequential and concurrent
// requests reuse their sockets (counted by the agent and by the server's
// restdesk_open_connections), every answer is right, and the idle time-out closing a kept
// socket costs the next request no error, whenever it comes.
//
// Usage: node keep_alive_node.mjs --server PATH/restdesk
import { spawn } from "node:child_process";
import http from "node:http";
import { setTimeout as sleep } from "node:timers/promises";

const serverPath = process.argv[process.argv.indexOf("--server") + 1];
if (!process.argv.includes("--server") || !serverPath) {
  console.error("usage: keep_alive_node.mjs --server PATH/restdesk");
  process.exit(2);
}
const REVERSE = "/ds/rest/TServerMethods1/ReverseString/";
// Announced as "Keep-Alive: timeout=3". Node's agent gives a kept socket up a second
// before such a time-out, fetch (undici) two seconds before; neither keeps one at all for
// a time-out that short.
const TIMEOUT_SECONDS = 3;

function start() {
  const child = spawn(serverPath, ["--headless", "--port", "0", "--bind", "127.0.0.1",
    "--access-log", "off", "--keep-alive", "--keep-alive-timeout", String(TIMEOUT_SECONDS),
    "--metrics"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("restdesk did not start:\n" + output)), 20000);
    const collect = (chunk) => {
      output += chunk;
      const match = /restdesk listening on port (\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    };
    child.stdout.on("data", collect);
    child.stderr.on("data", (chunk) => { output += chunk; });
    child.on("exit", (code) => reject(new Error(`restdesk exited with ${code}:\n${output}`)));
  });
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function expected(text) {
  return `{"result":["${[...text].reverse().join("")}"]}`;
}

// One GET through agent; resolves with the body, the socket it went over and its Connection.
function get(port, path, agent) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, path, agent }, (response) => {
      let body = "";
      response.setEncoding("latin1");
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, body, socket: request.socket,
        connection: response.headers.connection }));
    });
    request.on("error", reject);
  });
}

// The server's own count of its open connections, asked on a connection of its own
// (which the count includes).
async function openConnections(port) {
  const { body } = await get(port, "/metrics", false);
  const match = /^restdesk_open_connections (\d+)/m.exec(body);
  check(match, "no restdesk_open_connections in /metrics");
  return Number(match[1]) - 1;
}

async function waitForOpen(port, count) {
  for (let i = 0; i < 100; ++i) {
    if (await openConnections(port) === count) return;
    await sleep(20);
  }
  throw new Error(`the server kept ${await openConnections(port)} connections, not ${count}`);
}

async function withAgent(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const sockets = new Set();
  // Sequential: one socket for all.
  for (let i = 0; i < 10; ++i) {
    const answer = await get(port, REVERSE + "seq" + i, agent);
    check(answer.status === 200 && answer.body === expected("seq" + i), `sequential ${i}: ${answer.body}`);
    check(answer.connection === "keep-alive", `sequential ${i}: Connection ${answer.connection}`);
    sockets.add(answer.socket);
  }
  check(sockets.size === 1, `10 sequential requests took ${sockets.size} sockets`);
  await waitForOpen(port, 1);
  // Concurrent: 40 requests on at most the agent's 4 sockets, each answer its own.
  sockets.clear();
  const answers = await Promise.all(Array.from({ length: 40 }, (_, i) => get(port, REVERSE + "par" + i, agent)));
  answers.forEach((answer, i) => {
    check(answer.status === 200 && answer.body === expected("par" + i), `concurrent ${i}: ${answer.body}`);
    sockets.add(answer.socket);
  });
  check(sockets.size <= 4, `40 concurrent requests took ${sockets.size} sockets`);
  check(await openConnections(port) <= 4, "the server holds more connections than the agent");
  // The idle time-out closes the kept sockets; the next requests open new ones, no error.
  await sleep(TIMEOUT_SECONDS * 1000 + 500);
  await waitForOpen(port, 0);
  const after = await get(port, REVERSE + "after", agent);
  check(after.body === expected("after"), "after the time-out: " + after.body);
  agent.destroy();
  console.log(`http.Agent: 10 sequential on 1 socket, 40 concurrent on ${sockets.size}, ` +
    "a request after the idle time-out answered");
}

async function withFetch(port) {
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 10; ++i) {
    const response = await fetch(base + REVERSE + "f" + i);
    const body = await response.text();
    check(response.status === 200 && body === expected("f" + i), `fetch ${i}: ${body}`);
  }
  // undici opens a second connection while the first is still being released.
  const sequential = await openConnections(port);
  check(sequential >= 1 && sequential <= 2, `10 sequential fetches kept ${sequential} connections`);
  const bodies = await Promise.all(Array.from({ length: 20 },
    (_, i) => fetch(base + REVERSE + "fp" + i).then((r) => r.text())));
  bodies.forEach((body, i) => check(body === expected("fp" + i), `concurrent fetch ${i}: ${body}`));
  const kept = await openConnections(port);
  check(kept >= 1 && kept <= 20, `fetch keeps ${kept} connections`);
  console.log(`fetch: 10 sequential on ${sequential} connections, 20 concurrent on ${kept}`);
}

// A request on a kept socket just as the server's idle time-out ends it. Clients that
// heed the announced time-out (fetch; an agent with a time-out of its own, as Node's
// global agent has) give the socket up before, so none may fail. An agent without one
// keeps the socket until the server's close: whether its request at that very moment
// finds it gone is a race no server can win, and Node leaves the retry to the caller.
async function atTheTimeOut(port) {
  const edge = TIMEOUT_SECONDS * 1000;
  const failures = [];
  // A millisecond apart: the server's close and a request collide within about one.
  const gaps = Array.from({ length: 16 }, (_, k) => edge - 5 + k);
  const base = `http://127.0.0.1:${port}${REVERSE}`;
  const viaAgent = async (gap) => {
    const agent = new http.Agent({ keepAlive: true, timeout: 5000, maxSockets: 1 });
    try {
      check((await get(port, REVERSE + "a" + gap, agent)).body === expected("a" + gap), "first");
      await sleep(gap);
      const second = await get(port, REVERSE + "b" + gap, agent);
      check(second.body === expected("b" + gap), `${gap}: ${second.body}`);
    } catch (error) {
      failures.push(`agent after ${gap} ms: ${error.code ?? error.message}`);
    } finally {
      agent.destroy();
    }
  };
  const viaFetch = async (gap) => {
    try {
      check(await fetch(base + "c" + gap).then((r) => r.text()) === expected("c" + gap), "first");
      await sleep(gap);
      const second = await fetch(base + "d" + gap).then((r) => r.text());
      check(second === expected("d" + gap), `${gap}: ${second}`);
    } catch (error) {
      failures.push(`fetch after ${gap} ms: ${error.cause?.code ?? error.message}`);
    }
  };
  await Promise.all([...gaps.map(viaAgent), ...gaps.map(viaFetch)]);
  check(failures.length === 0, "requests at the idle time-out failed:\n  " + failures.join("\n  "));
  console.log(`requests ${gaps[0]} to ${gaps.at(-1)} ms after an answer: all answered`);
}

const { child, port } = await start();
let code = 0;
try {
  await withAgent(port);
  await withFetch(port);
  await atTheTimeOut(port);
} catch (error) {
  console.error(error.message);
  code = 1;
} finally {
  child.removeAllListeners("exit");
  child.kill("SIGTERM");
}
process.exit(code);
