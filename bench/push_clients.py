#!/usr/bin/env python3
"""push_clients.py - many event-stream clients on one restdesk, a broadcast, REST beside.

Starts build/bin/restdesk --headless (on CPUS, default 0-1, when taskset is there), opens
CLIENTS event streams (GET .../DSAdmin/ConsumeClientChannel/... with
Accept: text/event-stream), then prints:
  idle_rss_mib     the server's resident memory before the clients
  clients_rss_mib  with every stream open, and the difference per 1000 clients
  delivery p50/p99/max  from the broadcast's send until each stream has its event
  rest req/s       wrk on ReverseString for DURATION s beside the streams, then alone
                   once they have closed

Usage: bench/push_clients.py [--clients 10000] [--duration 5] [--bin build/bin/restdesk]
Needs: wrk, and a file descriptor limit above the number of clients (raised if it can).
"""

import argparse
import json
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import time

ADMIN = "/ds/rest/DSAdmin/"


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def start(binary, cpus):
    command = [binary, "--headless", "--port", "0", "--bind", "127.0.0.1", "--access-log", "off",
               "--keep-alive"]
    if cpus and shutil.which("taskset"):
        command = ["taskset", "-c", cpus] + command
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in server.stdout:
        match = re.match(r"^restdesk listening on port (\d+)$", line.strip())
        if match:
            return server, int(match.group(1))
    raise SystemExit("the server did not start")


def wrk(port, duration):
    if not shutil.which("wrk"):
        return None
    out = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % duration,
                          "http://127.0.0.1:%d/ds/rest/TServerMethods1/ReverseString/abc" % port],
                         capture_output=True, text=True).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=10000)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--bin", default="build/bin/restdesk")
    parser.add_argument("--cpus", default="0-1")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.clients + 1000
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    server, port = start(args.bin, args.cpus)
    try:
        time.sleep(1)
        idle = rss_mib(server.pid)
        selector = selectors.DefaultSelector()
        socks = []
        for i in range(args.clients):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(("GET %sConsumeClientChannel/bench/c%d/cb/t HTTP/1.1\r\nHost: x\r\n"
                          "Accept: text/event-stream\r\n\r\n" % (ADMIN, i)).encode())
            sock.setblocking(False)
            socks.append(sock)
            selector.register(sock, selectors.EVENT_READ, i)
        # Every stream has its head and the retry line once it is parked.
        pending = set(range(args.clients))
        deadline = time.time() + 120
        while pending and time.time() < deadline:
            for key, _ in selector.select(1):
                data = key.fileobj.recv(65536)
                if b"retry:" in data:
                    pending.discard(key.data)
        if pending:
            raise SystemExit("%d streams never opened" % len(pending))
        time.sleep(1)
        # Measured before any REST load: every call without a session identifier leaves
        # a session behind, which would count as the streams' memory.
        with_clients = rss_mib(server.pid)
        # The broadcast, timed from its send to each stream's event.
        body = json.dumps({"sent": time.time()}).encode()
        sent = time.time()
        call = socket.create_connection(("127.0.0.1", port))
        call.sendall(("POST %sBroadcastToChannel/bench HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: %d\r\n\r\n" % (ADMIN, len(body))).encode() + body)
        waiting = set(range(args.clients))
        delays = []
        deadline = time.time() + 60
        while waiting and time.time() < deadline:
            for key, _ in selector.select(1):
                data = key.fileobj.recv(65536)
                if b"event: broadcast" in data and key.data in waiting:
                    waiting.discard(key.data)
                    delays.append(time.time() - sent)
        call.close()
        rest_beside = wrk(port, args.duration)
        for sock in socks:
            sock.close()
        time.sleep(1)
        rest_alone = wrk(port, args.duration)
        delays.sort()
        pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] if delays else float("nan")
        print("clients          %d" % args.clients)
        print("idle_rss_mib     %.1f" % idle)
        print("clients_rss_mib  %.1f  (+%.1f MiB, %.2f MiB per 1000)" %
              (with_clients, with_clients - idle, (with_clients - idle) * 1000 / args.clients))
        print("delivered        %d of %d" % (len(delays), args.clients))
        print("delivery_s       p50 %.3f  p99 %.3f  max %.3f" % (pick(0.5), pick(0.99), pick(1.0)))
        if rest_alone and rest_beside:
            print("rest_req_s       alone %.0f  beside %.0f  ratio %.2f" %
                  (rest_alone, rest_beside, rest_beside / rest_alone))
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    sys.exit(main())
