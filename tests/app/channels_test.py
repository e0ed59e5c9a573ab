#!/usr/bin/python3
"""Callback channels on the wire: long polls and event streams against the real program,
with curl-like raw sockets. Waiting requests are parked: more of them than worker threads
still leave the server answering.

Usage: channels_test.py --server PATH/restdesk [unittest options]
"""

import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test  # noqa: E402
from service_test import TServer  # noqa: E402
from keep_alive_test import read_answer  # noqa: E402

ADMIN = "/ds/rest/DSAdmin/"


def request(port, method, path, body=b"", headers=()):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = "%s %s HTTP/1.1\r\nHost: x\r\n" % (method, path)
    for header in headers:
        head += header + "\r\n"
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    sock.sendall(head.encode() + b"\r\n" + body)
    return sock


def call(port, method, path, body=b"", headers=()):
    sock = request(port, method, path, body, headers)
    try:
        status, _, answer, _ = read_answer(sock)
    finally:
        sock.close()
    return status, json.loads(answer)


def broadcast(port, channel, value):
    status, answer = call(port, "POST", ADMIN + "BroadcastToChannel/" + channel,
                          json.dumps(value).encode())
    assert status == 200, answer


def read_events(sock, count, timeout=5):
    """The first count events of a stream, as (id, event, data) after its head."""
    sock.settimeout(timeout)
    data = b""
    while True:
        text = data.decode()
        blocks = text.split("\r\n\r\n", 1)[1].split("\n\n") if "\r\n\r\n" in text else []
        events = []
        for block in blocks[:-1]:
            fields = dict(line.split(": ", 1) for line in block.split("\n")
                          if ": " in line and not line.startswith(":"))
            if "data" in fields:
                events.append((int(fields["id"]), fields["event"], json.loads(fields["data"])))
        if len(events) >= count:
            return text.split("\r\n\r\n", 1)[0], events
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("stream closed: %r" % data)
        data += chunk


class ChannelsTest(unittest.TestCase):
    def setUp(self):
        self.server = TServer(["--port", "0", "--bind", "127.0.0.1", "--access-log", "off",
                               "--keep-alive"])
        self.addCleanup(self.server.stop)
        self.port = self.server.wait_listening()

    def consume(self, client, token="tok", timeout_ms=None, channel="news", headers=()):
        if timeout_ms is None:
            path = ADMIN + "ConsumeClientChannel/%s/%s/cb/%s" % (channel, client, token)
        else:
            path = ADMIN + "ConsumeClientChannelTimeout/%s/%s/cb/%s/%d" % (channel, client, token,
                                                                           timeout_ms)
        return request(self.port, "GET", path, headers=headers)

    def wait_registered(self, channel="news"):
        # A broadcast says whether it reached anyone: true once the callback is there.
        deadline = time.time() + 5
        while time.time() < deadline:
            status, answer = call(self.port, "POST", ADMIN + "BroadcastToChannel/" + channel,
                                  b'{"probe":1}')
            if answer == {"result": [True]}:
                return
            time.sleep(0.02)
        raise AssertionError("the callback never registered")

    def test_a_long_poll_is_answered_by_a_broadcast_and_its_connection_carries_on(self):
        sock = self.consume("c1")
        self.addCleanup(sock.close)
        self.wait_registered()
        status, headers, body, rest = read_answer(sock)
        self.assertEqual(status, 200)
        self.assertIn("dssession=", headers["pragma"])
        message = json.loads(body)["result"][0]
        self.assertEqual((message["channel"], message["data"], message["lost"]),
                         ("news", {"probe": 1}, 0))
        # The same connection takes the next request.
        sock.sendall(b"GET /ds/rest/DSAdmin/GetPlatformName HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_answer(sock, rest)[0], 200)

    def test_a_poll_with_nothing_for_it_says_poll_again(self):
        started = time.time()
        status, answer = call(self.port, "GET", ADMIN +
                              "ConsumeClientChannelTimeout/news/c2/cb/tok/300")
        self.assertEqual((status, answer), (200, {"result": [{"pollAgain": True}]}))
        self.assertLess(time.time() - started, 3)

    def test_overflow_between_polls_is_counted_in_the_next_answer(self):
        call(self.port, "GET", ADMIN + "ConsumeClientChannelTimeout/news/c3/cb/tok/1")
        for i in range(105):  # the default queue holds 100
            broadcast(self.port, "news", i)
        _, first = call(self.port, "GET", ADMIN + "ConsumeClientChannelTimeout/news/c3/cb/tok/1")
        self.assertEqual((first["result"][0]["data"], first["result"][0]["lost"]), (5, 5))

    def test_another_clients_token_is_refused(self):
        call(self.port, "GET", ADMIN + "ConsumeClientChannelTimeout/news/c4/cb/mine/1")
        for path in ["ConsumeClientChannelTimeout/news/c4/cb/guess/1",
                     "CloseClientChannel/news/c4/guess",
                     "UnregisterClientCallback/news/c4/cb/guess"]:
            status, answer = call(self.port, "GET", ADMIN + path)
            self.assertEqual(status, 500, path)
            self.assertIn("security token", answer["error"], path)
        status, answer = call(self.port, "GET", ADMIN + "CloseClientChannel/news/c4/mine")
        self.assertEqual(answer, {"result": [True]})

    def test_an_event_stream_gets_broadcasts_and_resumes_after_the_last_id(self):
        sock = self.consume("c5", headers=["Accept: text/event-stream"])
        self.addCleanup(sock.close)
        self.wait_registered()
        broadcast(self.port, "news", {"n": 1})
        broadcast(self.port, "news", {"n": 2})
        head, events = read_events(sock, 3)
        self.assertIn("Content-Type: text/event-stream", head)
        self.assertNotIn("Content-Length", head)
        self.assertEqual([(e[0], e[1], e[2]["data"]) for e in events],
                         [(1, "broadcast", {"probe": 1}), (2, "broadcast", {"n": 1}),
                          (3, "broadcast", {"n": 2})])
        sock.close()
        again = self.consume("c5", headers=["Accept: text/event-stream", "Last-Event-ID: 1"])
        self.addCleanup(again.close)
        _, events = read_events(again, 2)
        self.assertEqual([e[0] for e in events], [2, 3])

    def test_parked_requests_hold_no_worker_thread(self):
        # Registered first, so that one broadcast reaches each of them however late its
        # waiting poll arrives.
        for i in range(300):
            call(self.port, "GET", ADMIN + "RegisterClientCallbackServer/news/p%d/cb/tok" % i)
        # More waiting polls than the server has worker threads (256 at most).
        waiting = [self.consume("p%d" % i) for i in range(300)]
        self.addCleanup(lambda: [s.close() for s in waiting])
        status, answer = call(self.port, "GET", "/ds/rest/TServerMethods1/ReverseString/abc")
        self.assertEqual((status, answer), (200, {"result": ["cba"]}))
        broadcast(self.port, "news", {"all": 1})
        answered = [json.loads(read_answer(sock)[2])["result"][0].get("data") for sock in waiting]
        self.assertEqual(answered, [{"all": 1}] * 300)

    def test_successive_polls_take_successive_messages(self):
        call(self.port, "GET", ADMIN + "ConsumeClientChannelTimeout/news/c6/cb/tok/1")
        for i in range(3):
            broadcast(self.port, "news", {"n": i})
        taken = [call(self.port, "GET", ADMIN + "ConsumeClientChannelTimeout/news/c6/cb/tok/1")
                 [1]["result"][0] for _ in range(4)]
        self.assertEqual([m.get("data") for m in taken], [{"n": 0}, {"n": 1}, {"n": 2}, None])
        self.assertEqual(taken[3], {"pollAgain": True})

if __name__ == "__main__":
    arguments = sys.argv[1:]
    if len(arguments) >= 2 and arguments[0] == "--server":
        service_test.SERVER = arguments[1]
        arguments = arguments[2:]
    if not service_test.SERVER:
        print("usage: channels_test.py --server PATH/restdesk")
        sys.exit(2)
    unittest.main(argv=[sys.argv[0]] + arguments)
