#!/usr/bin/env python3
"""Peak memory of one large POST: starts restdesk --headless, sends one request whose
body is SIZE bytes, and prints how far the server's peak resident memory (VmHWM) rose.

  bench/body_memory.py [--size MIB] [--server PATH] [--case NAME]

Cases: "page" posts raw bytes to /, which the web module redirects; "rest-text" posts
text to a REST method, where the body is split like a form; "rest-json" posts
{"_parameters":["..."]} to EchoString, so the answer carries the argument back.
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


def post(port, path, size, prefix=b"", suffix=b""):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.sendall(head + prefix)
        piece = b"x" * (1 << 20)
        left = size - len(prefix) - len(suffix)
        while left > 0:
            client.sendall(piece[:min(left, len(piece))])
            left -= min(left, len(piece))
        client.sendall(suffix)
        answer = b""
        while chunk := client.recv(1 << 20):
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(), len(answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=256, help="body size in MiB")
    parser.add_argument("--server", default=os.path.join(HERE, "..", "build", "bin", "restdesk"))
    parser.add_argument("--case", default="page", choices=["page", "rest-text", "rest-json"])
    args = parser.parse_args()
    size = args.size << 20

    server = subprocess.Popen([args.server, "--headless", "--port", "0"], stdout=subprocess.PIPE,
                              text=True)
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
        else:
            status, length = post(port, "/ds/rest/TServerMethods1/%22EchoString%22", size,
                                  b'{"_parameters":["', b'"]}')
        seconds = time.monotonic() - start
        after = peak_kib(server.pid)
        print(f"{args.case}: {args.size} MiB body -> {status}, {length} bytes back in "
              f"{seconds:.1f} s; peak resident memory rose by {(after - before) / 1024:.0f} MiB "
              f"({(after - before) / 1024 / args.size:.2f} x the body)")
    finally:
        server.terminate()
        server.wait(30)


if __name__ == "__main__":
    main()
