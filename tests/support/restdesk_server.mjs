// Starting and stopping `restdesk --headless` for the Node.js test drivers.
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";

export async function freePort() {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1");
  await once(probe, "listening");
  const { port } = probe.address();
  probe.close();
  await once(probe, "close");
  return port;
}

// Resolves once the program says it listens (extraArguments follow --port); rejects when it exits or stays silent for
// timeoutMs.
export function startServer(serverPath, port, timeoutMs, extraArguments = []) {
  const child = spawn(serverPath, ["--headless", "--port", String(port), ...extraArguments], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
  });
  let output = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error(`restdesk did not start within ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    const collect = (chunk) => {
      output += chunk;
      if (output.includes(`restdesk listening on port ${port}`)) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on("data", collect);
    child.stderr.on("data", collect);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`restdesk exited with ${code}:\n${output}`));
    });
  });
}

export async function stopServer(child) {
  if (!child || child.exitCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}
