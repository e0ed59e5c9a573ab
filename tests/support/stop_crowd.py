#!/usr/bin/env python3
"""A graceful stop of restdesk --headless beside a crowd of idle connections.

The crowd: connections that sent nothing, half a request head, or a whole request whose
answer they read (with keep-alive they stay open). Beside them one request in flight: a
POST whose head and half its body are in. On SIGTERM every idle connection must close at
once while the server waits for the POST; its client then sends the rest and gets the
whole answer, and the program ends. Used by tests/app/keep_alive_test.py and
bench/stop_time.py.
"""
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time

REVERSE = b"/ds/rest/TServerMethods1/ReverseString/"
SLOW_TOKEN = "slowpost"
SLOW_BODY = b'{"_parameters":["%s"]}' % SLOW_TOKEN.encode()
SLOW_HEAD = (b"POST /ds/rest/TServerMethods1/%%22ReverseString%%22 HTTP/1.1\r\nHost: h\r\n"
             b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(SLOW_BODY))


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            raise RuntimeError("RLIMIT_NOFILE's hard limit %d is below %d" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def read_until_answered(sock, timeout):
    """Reads one answer with a Content-Length; returns (status, headers text, body)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed inside the body: %r" % (head + body))
        body += chunk
    return int(head.split()[1]), head.decode("latin-1"), body


def run(program, keep_alive, count=1000, drain=30, slow_wait=0.5, extra=()):
    """Returns a dict: 'closed' (seconds from SIGTERM until every idle connection had
    closed, None if some never did while the server ran), 'still_open' (how many),
    'exit' (seconds from SIGTERM to the program's end), 'after_answer' (from the slow
    answer to the end), 'code', 'slow' ((status, body) of the POST)."""
    raise_descriptor_limit(count + 256)
    arguments = [program, "--headless", "--port", "0", "--bind", "127.0.0.1",
                 "--access-log", "off", "--drain-seconds", str(drain)] + list(extra)
    if keep_alive:
        arguments.append("--keep-alive")

    # The program's own limit is inherited; give it room for the crowd too.
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sockets = []
    try:
        port = None
        for line in process.stdout:
            if line.startswith(b"restdesk listening on port "):
                port = int(line.split()[-1])
                break
        if port is None:
            raise AssertionError("the server did not start: %r" % process.stderr.read())
        threading.Thread(target=process.stdout.read, daemon=True).start()
        threading.Thread(target=process.stderr.read, daemon=True).start()
        baseline = open_descriptors(process.pid)

        answered = []
        for n in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            kind = n % 3
            if kind == 1:
                s.sendall(b"GET " + REVERSE + b"half HTTP/1.1\r\nHost: h\r\n")
            elif kind == 2:
                s.sendall(b"GET " + REVERSE + b"idle%d HTTP/1.1\r\nHost: h\r\n\r\n" % n)
                answered.append(s)
            sockets.append(s)
        for s in answered:
            status, _, _ = read_until_answered(s, 10)
            assert status == 200, status
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)
        slow.sendall(SLOW_HEAD + SLOW_BODY[:10])
        # Every connection taken (the server closed the answered ones without keep-alive).
        expected = baseline + (count if keep_alive else count - len(answered)) + 1
        deadline = time.monotonic() + 20
        while open_descriptors(process.pid) < expected:
            if time.monotonic() > deadline:
                raise AssertionError("the server holds %d descriptors, not %d"
                                     % (open_descriptors(process.pid), expected))
            time.sleep(0.02)

        poller = select.poll()
        by_fd = {}
        for s in sockets:
            poller.register(s.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
            by_fd[s.fileno()] = s
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        closed_after = None
        while by_fd and time.monotonic() - started < slow_wait:
            for fd, _ in poller.poll(20):
                try:
                    data = by_fd[fd].recv(65536)
                except (ConnectionResetError, BrokenPipeError):
                    data = b""
                if not data:
                    poller.unregister(fd)
                    del by_fd[fd]
            if not by_fd:
                closed_after = time.monotonic() - started
        still_running = process.poll() is None

        slow.sendall(SLOW_BODY[10:])
        status, head, body = read_until_answered(slow, 10)
        answered_at = time.monotonic()
        code = process.wait(drain + 10)
        ended = time.monotonic()
        slow.close()
        return {"closed": closed_after, "still_open": len(by_fd), "exit": ended - started,
                "after_answer": ended - answered_at, "code": code, "waited": still_running,
                "slow": (status, body), "slow_head": head}
    finally:
        for s in sockets:
            s.close()
        if process.poll() is None:
            process.kill()
            process.wait()
