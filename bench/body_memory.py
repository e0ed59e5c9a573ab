#!/usr/bin/env python3
"""Peak memory of one large POST: starts restdesk --headless, sends one request whose
body is SIZE bytes, and prints how far the server's peak resident memory (VmHWM) rose.

  bench/body_memory.py [--size MIB] [--server PATH] [--case NAME] [-- SERVER OPTIONS]

Cases: "page" posts raw bytes to /, which the web module redirects; "rest-text" posts
text to a REST method, where the body is split like a form; "rest-json" posts
{"_parameters":["..."]} to EchoString, so the answer carries the argument back; "batch"
posts to /ds/json as many DSAdmin.GetServerMethodParameters commands as fit the size (each
answers a table of every method's parameters, the dearest reply per body byte found), and
"batch-cached" does so with "Accept: application/rest", whose tables go into the session's
cache. --size takes fractions (0.25 is 256 KiB); options after "--" go to the server, such as
the unit's --max-batch-commands 1000 --max-reply 16M --max-cache 16M.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def post(port, path, size, prefix=b"", suffix=b"", body=None, headers=""):
    if body is not None:
        size = len(body)
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
            f"{headers}Content-Length: {size}\r\n\r\n").encode()
    if body is not None:
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(head + body)
            answer = bytearray()
            while chunk := client.recv(1 << 20):
                answer += chunk
        return bytes(answer[:answer.find(b"\r\n")]).decode(), len(answer)
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.sendall(head + prefix)
        piece = b"x" * (1 << 20)
        left = size - len(prefix) - len(suffix)
        while left > 0:
            client.sendall(piece[:min(left, len(piece))])
            left -= min(left, len(piece))
        client.sendall(suffix)
        answer = bytearray()
        while chunk := client.recv(1 << 20):
            answer += chunk
    return bytes(answer[:answer.find(b"\r\n")]).decode(), len(answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=256, help="body size in MiB")
    parser.add_argument("--server", default=os.path.join(HERE, "..", "build", "bin", "restdesk"))
    parser.add_argument("--case", default="page", choices=["page", "rest-text", "rest-json", "batch", "batch-cached"])
    parser.add_argument("options", nargs="*", help="server options, after --")
    args = parser.parse_args()
    size = int(args.size * (1 << 20))

    server = subprocess.Popen([args.server, "--headless", "--port", "0", "--access-log", "off"]
                              + args.options, stdout=subprocess.PIPE, text=True)
    try:
        match = re.match(r"restdesk listening on port (\d+)", server.stdout.readline())
        if not match:
            sys.exit("the server did not start")
        port = int(match.group(1))
        post(port, "/", 16)  # threads and module instances exist before the baseline
        before = peak_kib(server.pid)
        start = time.monotonic()
        if args.case == "page":
            status, length = post(port, "/", size)
        elif args.case == "rest-text":
            status, length = post(port, "/ds/rest/TServerMethods1/EchoString", size)
        elif args.case == "rest-json":
            status, length = post(port, "/ds/rest/TServerMethods1/%22EchoString%22", size,
                                  b'{"_parameters":["', b'"]}')
        else:
            command = b'{"execute":{"DSAdmin.GetServerMethodParameters":[]}}'
            body = b"[" + b",".join([command] * max(1, size // (len(command) + 1))) + b"]"
            size = len(body)
            headers = "Accept: application/rest\r\n" if args.case == "batch-cached" else ""
            status, length = post(port, "/ds/json", 0, body=body, headers=headers)
        seconds = time.monotonic() - start
        after = peak_kib(server.pid)
        held = resident_kib(server.pid)
        rise = (after - before) * 1024
        print(f"{args.case}: {size} byte body -> {status}, {length} bytes back in "
              f"{seconds:.1f} s; peak resident memory rose by {rise / 2**20:.1f} MiB "
              f"({rise / size:.2f} x the body); {held / 1024:.0f} MiB resident after it")
    finally:
        server.terminate()
        server.wait(30)


if __name__ == "__main__":
    main()
