#!/usr/bin/python3
"""restdesk run as a service: headless options, logs, readiness, graceful stop, and
answers that strict HTTP clients accept. Runs the real program as a child process.

Usage: service_test.py --server PATH/restdesk [unittest options]
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = None  # path of the program under test

COMBINED = re.compile(
    r'^(?P<client>\S+) - (?P<user>\S+) \[(?P<time>\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    r'"(?P<request>(?:[^"\\]|\\.)*)" (?P<status>\d{3}) (?P<bytes>\d+|-) '
    r'"(?P<referer>(?:[^"\\]|\\.)*)" "(?P<agent>(?:[^"\\]|\\.)*)"$')
ERROR_LINE = re.compile(r'^\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "(.*)" (.+)$')

HAS_IPV6 = True
try:
    with socket.socket(socket.AF_INET6) as probe:
        probe.bind(("::1", 0))
except OSError:
    HAS_IPV6 = False


def connects(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(2)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def exchange(port, request, host="127.0.0.1"):
    """Sends raw request bytes and returns everything until the server closes."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        headers[name.decode().lower()] = value.decode("latin-1")
    return status, headers, body


class TServer:
    """restdesk --headless as a child; its standard output is read all the time, so
    that an access log there never blocks it."""

    def __init__(self, arguments, program=None, env=None, user=None):
        command = [program or SERVER, "--headless"] + arguments
        if user is not None:
            command = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups",
                       "--inh-caps=-all"] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
        self.out_lines = []
        self.err_text = b""
        self.listening = threading.Event()
        self.port = 0
        self._readers = [threading.Thread(target=self._read_out, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_out(self):
        for line in self.process.stdout:
            text = line.decode("latin-1").rstrip("\n")
            match = re.match(r"^restdesk listening on port (\d+)$", text)
            if match and not self.port:
                self.port = int(match.group(1))
                self.listening.set()
            else:
                self.out_lines.append(text)
        self.listening.set()

    def _read_err(self):
        self.err_text = self.process.stderr.read()

    def wait_listening(self):
        if not self.listening.wait(20) or not self.port:
            raise AssertionError("the server did not start: %r" % self.finish(5))
        return self.port

    def signal(self, number):
        self.process.send_signal(number)

    def finish(self, timeout=20):
        """Waits for the end; returns the exit code (None when it had to be killed)."""
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        for reader in self._readers:
            reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    def stop(self):
        if self.process.poll() is None:
            self.signal(signal.SIGTERM)
        return self.finish()

    def errors(self):
        return self.err_text.decode("latin-1").splitlines()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy of the program's tree with a large file to download: the program finds its
        # data beside its own path.
        source = os.path.dirname(os.path.realpath(SERVER))
        cls.tree = tempfile.mkdtemp(prefix="service-test-", dir=os.path.dirname(source))
        program = os.path.join(cls.tree, "restdesk")
        try:
            os.link(os.path.realpath(SERVER), program)
        except OSError:
            shutil.copy2(os.path.realpath(SERVER), program)
        for data in ("templates", "js", "css", "img"):
            shutil.copytree(os.path.join(source, data), os.path.join(cls.tree, data))
        cls.big = os.urandom(1 << 20) * 24  # 24 MiB
        with open(os.path.join(cls.tree, "img", "big.png"), "wb") as f:
            f.write(cls.big)
        cls.program = program
        os.chmod(cls.tree, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def start(self, *arguments, **options):
        server = TServer(list(arguments), program=options.pop("program", self.program), **options)
        self.addCleanup(server.stop)
        return server

    def test_access_and_error_logs_on_a_loopback_only_server(self):
        server = self.start("--bind", "127.0.0.1", "--port", "0")
        port = server.wait_listening()
        if HAS_IPV6:
            self.assertFalse(connects(port, "::1"), "::1 must be refused")
        requests = [
            (b"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1.0\r\n\r\n", 200),
            (b"GET /js/serverfunctions.js HTTP/1.1\r\nHost: h\r\nReferer: http://h/\r\n\r\n", 200),
            (b"GET /ds/rest/TServerMethods1/ReverseString/abc HTTP/1.1\r\nHost: h\r\n\r\n", 200),
            (b"GET /nothing HTTP/1.0\r\n\r\n", 302),
            (b"GET /ds/rest/TServerMethods1/EchoString/x?ss.o=a HTTP/1.1\r\nHost: h\r\n\r\n", 500),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b'GET /"quoted" HTTP/1.1\r\nHost: h\r\nUser-Agent: a "b"\r\n\r\n', 302),
        ]
        sizes = []
        for request, status in requests:
            got, headers, body = split_answer(exchange(port, request))
            self.assertEqual(got, status, request)
            self.assertEqual(len(body), int(headers["content-length"]))
            sizes.append(len(body))
        exchange(port, b"nothing-but-one-word\r\n")  # closed without an answer: no line
        self.assertEqual(server.stop(), 0)

        self.assertEqual(len(server.out_lines), len(requests), server.out_lines)
        for (request, status), size, line in zip(requests, sizes, server.out_lines):
            match = COMBINED.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match["client"], "127.0.0.1")
            first_line = request.split(b"\r\n")[0].decode().replace('"', '\\"')
            self.assertEqual(match["request"], first_line)
            self.assertEqual(int(match["status"]), status)
            self.assertEqual(match["bytes"], str(size) if size else "-")
        self.assertIn('"http://h/" "-"', server.out_lines[1])
        self.assertIn('"-" "t/1.0"', server.out_lines[0])
        self.assertIn('"-" "a \\"b\\""', server.out_lines[6])

        errors = [ERROR_LINE.match(line) for line in server.errors()]
        self.assertEqual(len(errors), 1, server.errors())
        self.assertIsNotNone(errors[0], server.errors())
        self.assertEqual(errors[0][1], "GET /ds/rest/TServerMethods1/EchoString/x?ss.o=a HTTP/1.1")

    @unittest.skipUnless(HAS_IPV6, "no IPv6 loopback")
    def test_bind_to_an_ipv6_address_refuses_ipv4(self):
        server = self.start("--bind", "::1", "--port", "0", "--access-log", "off")
        port = server.wait_listening()
        self.assertTrue(connects(port, "::1"))
        self.assertFalse(connects(port, "127.0.0.1"))
        self.assertEqual(server.stop(), 0)
        self.assertEqual(server.out_lines, [])

    def test_unknown_host_name_fails_to_start(self):
        server = self.start("--bind", "no-such-host.invalid", "--port", "0")
        self.assertEqual(server.finish(), 1)
        self.assertIn("no-such-host.invalid", server.err_text.decode())

    def test_access_log_file_is_reopened_on_sighup(self):
        log = os.path.join(self.tree, "access.log")
        server = self.start("--bind", "127.0.0.1", "--port", "0", "--access-log", log)
        port = server.wait_listening()
        exchange(port, b"GET / HTTP/1.0\r\n\r\n")
        os.rename(log, log + ".1")
        server.signal(signal.SIGHUP)
        deadline = time.time() + 10
        while not os.path.exists(log) and time.time() < deadline:
            time.sleep(0.02)
        exchange(port, b"GET /css/site.css HTTP/1.0\r\n\r\n")
        self.assertEqual(server.stop(), 0)
        with open(log + ".1") as old, open(log) as new:
            old_lines, new_lines = old.read().splitlines(), new.read().splitlines()
        self.assertEqual(len(old_lines), 1)
        self.assertIn('"GET / HTTP/1.0" 200', old_lines[0])
        self.assertEqual(len(new_lines), 1)
        self.assertIn('"GET /css/site.css HTTP/1.0" 200', new_lines[0])
        self.assertEqual(server.out_lines, [], "a log file leaves standard output alone")

    def slow_download(self, port, received, started, rate=8 << 20):
        """Downloads the big file at about rate bytes a second into received."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(20)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /img/big.png HTTP/1.1\r\nHost: h\r\n\r\n")
        begin = time.time()
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)
                if len(received) > (1 << 20):
                    started.set()
                ahead = len(received) / rate - (time.time() - begin)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass
        finally:
            started.set()
            s.close()

    def test_sigterm_lets_a_slow_download_finish(self):
        server = self.start("--bind", "127.0.0.1", "--port", "0", "--access-log", "off")
        port = server.wait_listening()
        received, started = bytearray(), threading.Event()
        client = threading.Thread(target=self.slow_download, args=(port, received, started))
        client.start()
        self.assertTrue(started.wait(20))
        server.signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertFalse(connects(port), "a stopping server accepts nothing new")
        client.join(30)
        self.assertEqual(server.finish(), 0)
        _, headers, body = split_answer(bytes(received))
        self.assertEqual(int(headers["content-length"]), len(self.big))
        self.assertTrue(body == self.big, "the whole file, unchanged (%d bytes)" % len(body))

    def test_second_signal_or_the_drain_time_stops_at_once(self):
        for second_signal, arguments in ((True, []), (False, ["--drain-seconds", "1"])):
            server = self.start("--bind", "127.0.0.1", "--port", "0", "--access-log", "off",
                                *arguments)
            port = server.wait_listening()
            received, started = bytearray(), threading.Event()
            client = threading.Thread(target=self.slow_download,
                                      args=(port, received, started, 1 << 20))
            client.start()
            self.assertTrue(started.wait(20))
            begin = time.time()
            server.signal(signal.SIGTERM)
            if second_signal:
                time.sleep(0.2)
                server.signal(signal.SIGINT)
            self.assertEqual(server.finish(), 0)
            self.assertLess(time.time() - begin, 5, arguments)
            client.join(30)
            self.assertLess(len(received), len(self.big), "cut off")

    def test_privileged_port_without_the_privilege(self):
        if os.geteuid() == 0:
            user = "65534"  # nobody
        else:
            user = None
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 81:
                self.skipTest("every user may bind port 81 here")
        if user is None and os.geteuid() == 0:
            self.skipTest("cannot drop the privilege")
        server = self.start("--port", "81", user=user)
        self.assertEqual(server.finish(), 1)
        lines = server.err_text.decode().splitlines()
        self.assertEqual(lines[0], "Could not bind socket. Address and port are already in use.")
        self.assertIn("Permission denied", lines[1])
        self.assertIn("--port 8080", lines[2])
        self.assertEqual(server.out_lines, [])

    def test_readiness_is_told_to_the_service_manager(self):
        for abstract in (False, True):
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
                if abstract:
                    name = "@restdesk-test-%d" % os.getpid()
                    manager.bind("\0" + name[1:])
                else:
                    name = os.path.join(self.tree, "notify")
                    manager.bind(name)
                manager.settimeout(20)
                env = dict(os.environ, NOTIFY_SOCKET=name)
                server = self.start("--bind", "127.0.0.1", "--port", "0", env=env)
                port = server.wait_listening()
                ready = manager.recv(4096).decode()
                self.assertIn("READY=1\n", ready)
                self.assertIn("MAINPID=%d\n" % server.process.pid, ready)
                self.assertTrue(connects(port), "ready means listening")
                server.signal(signal.SIGTERM)
                self.assertIn("STOPPING=1", manager.recv(4096).decode())
                self.assertEqual(server.finish(), 0)
                if not abstract:
                    os.unlink(name)

    def test_strict_clients_accept_every_answer(self):
        server = self.start("--bind", "127.0.0.1", "--port", "0", "--access-log", "off")
        port = server.wait_listening()
        base = "http://127.0.0.1:%d" % port
        paths = ["/", "/js/serverfunctions.js", "/css/site.css", "/img/logo.png",
                 "/ds/rest/TServerMethods1/ReverseString/abc", "/nothing",
                 "/ds/rest/TServerMethods1/EchoString/x?fo%01o=1",
                 "/ds/rest/TServerMethods1/EchoString/x?caf%C3%A9=1",
                 "/ds/rest/TServerMethods1/EchoString/x?ss.o=a"]
        expected = [200, 200, 200, 200, 200, 302, 409, 409, 500]

        # curl
        for path, status in zip(paths, expected):
            result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "10", base + path],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, (path, result.stderr))
            self.assertEqual(int(result.stdout), status, path)

        # Node's fetch (its parser refuses control characters in the status line)
        node = shutil.which("node")
        if node:
            script = ("const [base, ...paths] = process.argv.slice(1);"
                      "(async () => { for (const p of paths) {"
                      " const r = await fetch(base + p, {redirect: 'manual'});"
                      " await r.arrayBuffer(); console.log(r.status); } })()"
                      ".catch(e => { console.error(String(e.cause || e)); process.exit(1); });")
            result = subprocess.run([node, "-e", script, base] + paths, capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual([int(s) for s in result.stdout.split()], expected)

        # h11, when installed (Debian's python3-h11)
        try:
            import h11
        except ImportError:
            h11 = None
        if h11:
            for path, status in zip(paths, expected):
                connection = h11.Connection(our_role=h11.CLIENT)
                raw = connection.send(h11.Request(method="GET", target=path,
                                                  headers=[("Host", "127.0.0.1")]))
                raw += connection.send(h11.EndOfMessage())
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(raw)
                    body, response = b"", None
                    while True:
                        event = connection.next_event()
                        if event is h11.NEED_DATA:
                            connection.receive_data(s.recv(65536))
                        elif isinstance(event, h11.Response):
                            response = event
                        elif isinstance(event, h11.Data):
                            body += event.data
                        elif isinstance(event, (h11.EndOfMessage, h11.ConnectionClosed)):
                            break
                self.assertEqual(response.status_code, status, path)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--server":
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
