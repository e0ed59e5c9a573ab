#!/usr/bin/env python3
"""One address's crowd beside another address's probes, on loopback.

10 000 connections from 127.0.0.2, a quarter each idle, slowloris (a header line every
5 s), reconnecting slowloris (three lines, then a new connection) and slow uploads (one
body byte every 5 s); every closed or refused one comes back after 100 ms. Meanwhile
127.0.0.1 sends a GET every 250 ms. Prints the probes answered 200 and the server's
peak resident memory.

Usage: crowd.py PATH/restdesk [SECONDS] [-- SERVER OPTIONS...]
Without server options it runs with the packaged configuration's connection limits.
"""
import asyncio
import os
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from free_port import free_port  # noqa: E402

CROWD = 10000
PACKAGED = ["--max-connections", "50000", "--max-connections-per-client", "100",
            "--min-rate", "500", "--read-timeout", "60", "--keep-alive"]


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


async def member(kind, port, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, local_addr=("127.0.0.2", 0))
        except OSError:
            await asyncio.sleep(0.1)
            continue
        try:
            if kind in (1, 2):
                writer.write(b"GET / HTTP/1.1\r\nHost: h\r\n")
            elif kind == 3:
                writer.write(b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n")
            lines = 0
            while not stop.is_set() and not (kind == 2 and lines >= 3):
                try:
                    data = await asyncio.wait_for(reader.read(4096), 5)
                    if not data:
                        break  # closed or refused by the server
                except asyncio.TimeoutError:
                    pass
                if kind in (1, 2):
                    writer.write(b"X-A: b\r\n")
                elif kind == 3:
                    writer.write(b"x")
                lines += 1
        except OSError:
            pass
        writer.close()
        await asyncio.sleep(0.1)


def probe(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


async def main():
    args = sys.argv[1:]
    options = PACKAGED
    if "--" in args:
        options = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    program, seconds = args[0], float(args[1]) if len(args) > 1 else 30
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    server = subprocess.Popen([program, "--headless", "--bind", "127.0.0.1", "--port", str(port),
                               "--access-log", "off", *options],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if probe(port):
                break
            time.sleep(0.05)
        stop = asyncio.Event()
        tasks = [asyncio.create_task(member(i % 4, port, stop)) for i in range(CROWD)]
        answered = total = 0
        results = []

        def probes():
            nonlocal answered, total
            end = time.time() + seconds
            while time.time() < end:
                ok = probe(port)
                answered += ok
                total += 1
                time.sleep(0.25)

        prober = threading.Thread(target=probes)
        await asyncio.sleep(1)  # the crowd is in
        prober.start()
        while prober.is_alive():
            await asyncio.sleep(0.5)
        rss = peak_rss_kib(server.pid)
        held = len(subprocess.run(["ss", "-Htn", "state", "established", "src", f"127.0.0.1:{port}",
                                   "dst", "127.0.0.2"], capture_output=True,
                                  text=True).stdout.splitlines())
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)
        print(f"options: {' '.join(options)}")
        print(f"probes answered 200: {answered} of {total} over {seconds:.0f} s; "
              f"server peak RSS {rss // 1024} MiB; crowd connections open at the end: {held}")
    finally:
        server.terminate()
        server.wait()


asyncio.run(main())
