#!/usr/bin/python3
"""restdesk --headless --keep-alive with the clients people use: curl with several URLs,
h11 and Python's http.client reusing one connection, pipelined and badly framed
requests, the idle time-out and a stop beside idle connections. Runs the real program.

Usage: keep_alive_test.py --server PATH/restdesk [unittest options]
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desync_probes  # noqa: E402
import stop_crowd  # noqa: E402
import service_test  # noqa: E402
from service_test import TServer, split_answer  # noqa: E402

REVERSE = "/ds/rest/TServerMethods1/ReverseString/"


def read_answer(sock, buffered=b""):
    """Reads one answer with a Content-Length; returns (status, headers, body, rest)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before an answer: %r" % data)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status, headers, _ = split_answer(head + b"\r\n\r\n")
    length = int(headers["content-length"])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed inside a body")
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def closed_by_server(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class KeepAliveTest(unittest.TestCase):
    def start(self, *arguments):
        server = TServer(["--port", "0", "--bind", "127.0.0.1", "--access-log", "off"] +
                         list(arguments))
        self.addCleanup(server.stop)
        return server, server.wait_listening()

    def test_curl_reuses_one_connection_for_several_urls(self):
        server, port = self.start("--keep-alive")
        base = "http://127.0.0.1:%d" % port
        result = subprocess.run(["curl", "-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
                                 "-o", "/dev/null", "-w", "%{http_code}\\n",
                                 base + REVERSE + "abc", base + REVERSE + "def", base + "/nothing"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["200", "200", "302"])
        self.assertEqual(result.stderr.count("Connected to"), 1, result.stderr)
        self.assertIn("Re-using existing connection", result.stderr)
        self.assertIn("< Connection: keep-alive", result.stderr)

    def test_without_the_option_every_answer_closes(self):
        server, port = self.start()
        base = "http://127.0.0.1:%d" % port
        result = subprocess.run(["curl", "-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
                                 base + REVERSE + "abc", base + REVERSE + "def"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count("Connected to"), 2, result.stderr)
        self.assertIn("< Connection: close", result.stderr)
        self.assertNotIn("Keep-Alive:", result.stderr)

    def test_http_client_and_h11_keep_their_connection(self):
        server, port = self.start("--keep-alive")
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        socks = []
        for text in ("abc", "xyz", "123"):
            connection.request("GET", REVERSE + text)
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            # Clients that heed it give the connection up before the server closes it.
            self.assertEqual(response.getheader("Keep-Alive"), "timeout=5")
            self.assertEqual(response.read(), b'{"result":["%s"]}' % text[::-1].encode())
            socks.append(connection.sock)
        self.assertIsNotNone(socks[0])
        self.assertTrue(all(s is socks[0] for s in socks), "one connection for the three")
        connection.close()

        try:
            import h11
        except ImportError:
            self.skipTest("h11 is not installed")
        client = h11.Connection(our_role=h11.CLIENT)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            for text in ("one", "two"):
                s.sendall(client.send(h11.Request(method="GET", target=REVERSE + text,
                                                  headers=[("Host", "127.0.0.1")])))
                s.sendall(client.send(h11.EndOfMessage()))
                body, status = b"", None
                while True:
                    event = client.next_event()
                    if event is h11.NEED_DATA:
                        client.receive_data(s.recv(65536))
                    elif isinstance(event, h11.Response):
                        status = event.status_code
                    elif isinstance(event, h11.Data):
                        body += event.data
                    elif isinstance(event, h11.EndOfMessage):
                        break
                self.assertEqual(status, 200)
                self.assertEqual(body, b'{"result":["%s"]}' % text[::-1].encode())
                client.start_next_cycle()  # raises unless both sides keep the connection

    def test_pipelined_requests_are_answered_in_order_and_head_has_no_body(self):
        server, port = self.start("--keep-alive")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET " + REVERSE.encode() + b"ab HTTP/1.1\r\nHost: h\r\n\r\n"
                      b"HEAD " + REVERSE.encode() + b"cd HTTP/1.1\r\nHost: h\r\n\r\n"
                      b"GET /css/site.css HTTP/1.1\r\nHost: h\r\n\r\n"
                      b"GET " + REVERSE.encode() + b"ef HTTP/1.1\r\nHost: h\r\n"
                      b"Connection: close\r\n\r\n")
            first = read_answer(s)
            self.assertEqual((first[0], first[2]), (200, b'{"result":["ba"]}'))
            self.assertEqual(first[1]["connection"], "keep-alive")
            # The HEAD answer's length is announced, its body never sent.
            head = s.recv(65536) if not first[3] else first[3]
            head_block, _, after = head.partition(b"\r\n\r\n")
            status, headers, _ = split_answer(head_block + b"\r\n\r\n")
            self.assertEqual(status, 501)  # what the REST dispatcher answers to HEAD
            self.assertGreater(int(headers["content-length"]), 0)
            css = read_answer(s, after)
            self.assertEqual(css[0], 200)
            self.assertTrue(css[2].startswith(open(os.path.join(os.path.dirname(
                service_test.SERVER), "css", "site.css"), "rb").read()[:64]))
            status, headers, body, rest = read_answer(s, css[3])
            self.assertEqual((status, body), (200, b'{"result":["fe"]}'))
            self.assertEqual(headers["connection"], "close")
            self.assertEqual(rest, b"")
            self.assertTrue(closed_by_server(s))

    def test_ambiguous_framing_gets_400_and_the_connection_closes(self):
        server, port = self.start("--keep-alive")
        probes = [
            b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
            b"Transfer-Encoding: gzip, chunked\r\n",
            b"Content-Length: 4\r\nContent-Length: 5\r\n",
        ]
        for headers in probes:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"POST " + REVERSE.encode() + b"x HTTP/1.1\r\nHost: h\r\n" + headers +
                          b"\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n")
                status, answer_headers, _, rest = read_answer(s)
                self.assertEqual(status, 400, headers)
                self.assertEqual(answer_headers["connection"], "close")
                self.assertNotIn(b"HTTP/1.1", rest)
                self.assertTrue(closed_by_server(s), headers)

    def test_a_stop_beside_1000_idle_connections_waits_only_for_the_request_in_flight(self):
        # Idle: nothing sent, half a head, or a request answered; in flight: a POST whose
        # body is half in. Exact figures: bench/stop_time.py.
        for keep_alive in (True, False):
            with self.subTest(keep_alive=keep_alive):
                result = stop_crowd.run(service_test.SERVER, keep_alive, count=1000, drain=30)
                self.assertEqual(result["still_open"], 0, "idle connections left open")
                self.assertTrue(result["waited"], "the server waited for the request in flight")
                self.assertEqual(result["slow"], (200, b'{"result":["tsopwols"]}'))
                self.assertIn("Connection: close", result["slow_head"])
                self.assertEqual(result["code"], 0)
                self.assertLess(result["exit"], 5, "far below the drain time")

    def test_smuggling_probes_are_refused_or_framed_as_the_rules_say(self):
        server, port = self.start("--keep-alive")
        for name, probe, expected in desync_probes.PROBES:
            with self.subTest(probe=name), \
                    socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(probe)
                count = 2 if expected == desync_probes.FRAMED else 1
                data, closed = b"", False
                s.settimeout(5)
                try:
                    while len(desync_probes.answers_in(data)) < count:
                        chunk = s.recv(65536)
                        if not chunk:
                            closed = True
                            break
                        data += chunk
                except (ConnectionResetError, socket.timeout):
                    pass
                answers = desync_probes.answers_in(data)
                statuses = [status for status, _ in answers]
                if expected == desync_probes.FRAMED:
                    self.assertEqual(len(answers), 2, data)
                    self.assertNotEqual(statuses[0], 400, data)
                    self.assertEqual(answers[1], (200, desync_probes.MARKER_ANSWER))
                    self.assertFalse(closed_by_server(s, 0.2), "the connection stays open")
                else:
                    self.assertEqual(len(answers), 1, data)
                    if expected == desync_probes.REFUSED:
                        self.assertEqual(statuses, [400], data)
                    else:
                        self.assertNotEqual(statuses, [400], data)
                    self.assertNotIn(desync_probes.MARKER_ANSWER, data)
                    self.assertTrue(closed or closed_by_server(s), "closed after the answer")

        # A request and the start of another: the rest never joins another connection's.
        other = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(desync_probes.PREFIX)
            self.assertEqual(read_answer(s)[2], b'{"result":["tsrif"]}')
            for token in ("own1", "own2"):
                other.request("GET", REVERSE + token)
                self.assertEqual(other.getresponse().read(),
                                 b'{"result":["%s"]}' % token[::-1].encode())
        other.close()

    def test_idle_connections_time_out_and_a_stop_closes_them_at_once(self):
        server, port = self.start("--keep-alive", "--keep-alive-timeout", "1")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET " + REVERSE.encode() + b"a HTTP/1.1\r\nHost: h\r\n\r\n")
            read_answer(s)
            started = time.monotonic()
            self.assertTrue(closed_by_server(s, 5))
            self.assertLess(time.monotonic() - started, 3)

        server, port = self.start("--keep-alive", "--drain-seconds", "30")
        idle = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET " + REVERSE.encode() + b"a HTTP/1.1\r\nHost: h\r\n\r\n")
            idle.append(s)
        for s in idle:
            read_answer(s)
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        self.assertEqual(server.finish(20), 0)
        self.assertLess(time.monotonic() - started, 1.5, "no wait for idle connections")
        for s in idle[::20]:
            self.assertTrue(closed_by_server(s, 2))
            s.close()
        for s in idle:
            s.close()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if len(arguments) >= 2 and arguments[0] == "--server":
        service_test.SERVER = arguments[1]
        arguments = arguments[2:]
    if not service_test.SERVER or not shutil.which("curl"):
        print("usage: keep_alive_test.py --server PATH/restdesk (and curl on the path)")
        sys.exit(2)
    unittest.main(argv=[sys.argv[0]] + arguments)
