#!/usr/bin/env python3
"""Two restdesk instances behind HAProxy with the shipped configuration, and clients that
try to hold them all: uploads that send a body byte a second from one address, and an idle
crowd beyond the per-address connection limit from another. Every call of a third address
is answered 200 meanwhile; HAProxy refuses the crowd beyond its limit and ends the slow
uploads at "timeout http-request".

Usage: haproxy_crowd_test.py --server PATH_TO_RESTDESK. Exits 77 (skipped) without haproxy.
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from haproxy_test import start_local, stop_local, wait_for  # noqa: E402

INSTANCES = 2
SLOW_UPLOADS = 30   # more than the instances' 2 x 12 connection slots
PER_SOURCE_LIMIT = 100  # "sc_conn_cur(0) gt 100" in haproxy.cfg
REQUEST_TIMEOUT = 10    # "timeout http-request"


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def probe(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=3,
                                            source_address=("127.0.0.1", 0))
    try:
        connection.request("GET", "/ds/rest/TServerMethods1/ReverseString/abc")
        reply = connection.getresponse()
        return reply.status, reply.read()
    except OSError as error:
        return None, repr(error).encode()
    finally:
        connection.close()


def closed(s):
    """Whether the peer has ended the connection (an answer, a close or a reset)."""
    s.settimeout(0.2)
    try:
        return s.recv(4096) is not None
    except socket.timeout:
        return False
    except OSError:
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if shutil.which("haproxy") is None:
        print("haproxy is not installed; skipped")
        return 77

    runner, run_dir, port, admin_socket = start_local(args.server, INSTANCES,
                                                      "restdesk-haproxy-crowd-")
    crowd = []
    try:
        assert probe(port)[0] == 200

        # Slow uploads from 127.0.0.2: a head promising 1000 body bytes, then one a second.
        uploads = []
        for _ in range(SLOW_UPLOADS):
            s = connect(port, "127.0.0.2")
            s.sendall(b"POST /ds/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: text/plain\r\nContent-Length: 1000\r\n\r\nx")
            uploads.append(s)
        crowd += uploads

        # An idle crowd from 127.0.0.3 up to the limit; the connection after it is refused.
        idle = [connect(port, "127.0.0.3") for _ in range(PER_SOURCE_LIMIT)]
        crowd += idle
        time.sleep(0.5)
        try:
            extra = connect(port, "127.0.0.3")
            crowd.append(extra)
            wait_for(lambda: closed(extra), "the connection beyond the limit refused", 5)
        except ConnectionResetError:
            pass  # refused before the handshake had finished on this side
        assert not any(closed(s) for s in idle[:5]), "connections within the limit stay open"

        # Probes from 127.0.0.1 until HAProxy has ended the slow uploads.
        answers = []
        started = time.monotonic()
        while time.monotonic() - started < REQUEST_TIMEOUT + 2:
            for s in uploads:
                try:
                    s.send(b"x")
                except OSError:
                    pass
            answers.append(probe(port))
            time.sleep(0.25)
        failed = [a for a in answers if a[0] != 200 or a[1] != b'{"result":["cba"]}']
        assert not failed, "%d of %d probes failed: %s" % (len(failed), len(answers), failed[:3])
        assert all(closed(s) for s in uploads), "slow uploads outlived timeout http-request"
        print("%d probes answered beside %d slow uploads and %d idle connections; connection %d refused"
              % (len(answers), SLOW_UPLOADS, PER_SOURCE_LIMIT, PER_SOURCE_LIMIT + 1))

        runner.send_signal(signal.SIGTERM)
        assert runner.wait(timeout=30) == 0, "run-local.sh did not stop cleanly"
        return 0
    finally:
        for s in crowd:
            s.close()
        stop_local(runner, run_dir)


if __name__ == "__main__":
    sys.exit(main())
