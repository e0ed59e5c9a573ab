#!/usr/bin/env python3
"""Request-smuggling probes through HAProxy (http-reuse safe) to restdesk --keep-alive, as
deploy/haproxy/run-local.sh starts them.

For every probe a client sends one ordinary request, then the probe, on one connection;
then a second client sends a few requests on its own connection, which HAProxy may carry
over the same connection to the instance. The second client's answers must be its own,
and no answer may ever belong to a request hidden in a probe. One instance, so that every
request shares the instance's few kept connections.

Usage: haproxy_desync_test.py --server PATH_TO_RESTDESK. Exits 77 (skipped) without haproxy.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import desync_probes as probes  # noqa: E402
from haproxy_test import admin, start_local, stop_local  # noqa: E402


def exchange(port, data, answers, quiet=1.0):
    """Sends data on a new connection; reads until `answers` answers came, the connection
    closed, or nothing came for `quiet` seconds. Returns (bytes, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        return send_and_read(s, data, answers, quiet)


def send_and_read(s, data, answers, quiet=1.0):
    s.sendall(data)
    received = b""
    s.settimeout(quiet)
    try:
        while len(probes.answers_in(received)) < answers:
            chunk = s.recv(65536)
            if not chunk:
                return received, True
            received += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        return received, True
    return received, False


def server_stats(socket_path):
    """HAProxy's statistics of instance i1."""
    lines = admin(socket_path, "show stat").splitlines()
    header = lines[0].lstrip("# ").split(",")
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "restdesk" and row.get("svname") == "i1":
            return row
    raise AssertionError("no statistics of i1")


def own_request(token):
    return b"GET " + probes.REVERSE + token + b" HTTP/1.1\r\nHost: h\r\n\r\n"


def own_answer(token):
    return (200, b'{"result":["%s"]}' % token[::-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if shutil.which("haproxy") is None:
        print("haproxy is not installed; skipped")
        return 77

    runner, run_dir, port, admin_socket = start_local(args.server, 1, "restdesk-desync-")
    try:

        failures = []
        print("%-26s %-22s %s" % ("probe", "probe's answers", "second client"))
        cases = [(name, probe) for name, probe, _ in probes.PROBES] + [("prefix", probes.PREFIX)]
        for number, (name, probe) in enumerate(cases):
            warm = b"warm%d" % number
            with socket.create_connection(("127.0.0.1", port), timeout=10) as attacker:
                received, _ = send_and_read(attacker, own_request(warm), 1)
                first = probes.answers_in(received)
                if first != [own_answer(warm)]:
                    failures.append((name, "first request", first))
                received, closed = send_and_read(attacker, probe, 2)
                seen = probes.answers_in(received)
                # The victim comes while the probe's connection may still be open.
                tokens = [b"own%dx%d" % (number, k) for k in range(3)]
                with socket.create_connection(("127.0.0.1", port), timeout=10) as victim:
                    got = []
                    for token in tokens:
                        data, _ = send_and_read(victim, own_request(token), 1, quiet=5)
                        got += probes.answers_in(data)
                # Bytes that may come late on the probe's connection.
                if not closed:
                    late, _ = send_and_read(attacker, b"", 3, quiet=0.3)
                    received += late
                    seen = probes.answers_in(received)
            # HAProxy's own refusals carry its error page.
            statuses = ["%d%s" % (status, " by HAProxy" if b"<html><body><h1>" in body else "")
                        for status, body in seen]
            fine = got == [own_answer(t) for t in tokens]
            if not fine:
                failures.append((name, "second client got", got))
            if any(body == own_answer(t)[1] for _, body in seen for t in tokens):
                failures.append((name, "the probe's client got the second client's answer"))
            if any(probes.MARKER_ANSWER in body for _, body in got):
                failures.append((name, "the second client got the hidden request's answer"))
            print("%-26s %-22s %s" % (name, ",".join(statuses) or "-",
                                      "own answers" if fine else got))

        # The probes shared connections to the instance with the second clients, or they
        # proved nothing.
        stats = server_stats(admin_socket)
        print("connections to the instance: %s made, %s reused" % (stats["connect"], stats["reuse"]))
        if int(stats["reuse"] or 0) < len(cases):
            failures.append(("connections", "hardly reused", stats["connect"], stats["reuse"]))

        runner.send_signal(signal.SIGTERM)
        assert runner.wait(timeout=30) == 0, "run-local.sh did not stop cleanly"
        # What the instance was asked (its log complete now): every second client's
        # request once.
        with open(os.path.join(run_dir, "access-i1.log")) as f:
            log = f.read()
        for number in range(len(cases)):
            for k in range(3):
                count = len(re.findall(r"/own%dx%d " % (number, k), log))
                if count != 1:
                    failures.append((cases[number][0], "own%dx%d logged %d times" % (number, k, count)))
        assert not failures, "\n".join(map(str, failures))
        return 0
    finally:
        stop_local(runner, run_dir)


if __name__ == "__main__":
    sys.exit(main())
