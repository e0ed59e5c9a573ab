#!/usr/bin/env python3
"""HTTPS on the wire: start-up errors, the ciphers offered, the 503 refusal and the
read timeout on a TLS port, and a certificate renewed under load with no failed request.

Usage: tls_test.py --server PATH/restdesk
"""

import argparse
import http.client
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402

SERVER = None


def make_certificate(directory, name, key_type="rsa:2048"):
    """A self-signed certificate for 127.0.0.1; returns (certificate, key) paths."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", key_type, "-nodes", "-days", "2",
         "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


class Server:
    def __init__(self, *options):
        self.port = free_port()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [SERVER, "--headless", "--port", str(self.port), "--access-log", "off", *options],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.process.stdout.readline()
        if "listening on port" not in line:
            self.stop()
            raise AssertionError("no start: " + line + self.error_log())

    def error_log(self):
        self.err.seek(0)
        return self.err.read().decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(10)
        self.process.stdout.close()
        self.err.close()


def client_context(*cafiles):
    context = ssl.create_default_context()
    for cafile in cafiles:
        context.load_verify_locations(cafile)
    return context


def get(port, context, connection=None):
    """GET / over HTTPS; returns the status (and the connection, kept open)."""
    own = connection is None
    if own:
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
    connection.request("GET", "/")
    response = connection.getresponse()
    response.read()
    if own:
        connection.close()
    return response.status


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.dir.name, "one")
        cls.other_cert, cls.other_key = make_certificate(cls.dir.name, "two")
        cls.garbage = os.path.join(cls.dir.name, "garbage.pem")
        with open(cls.garbage, "w") as f:
            f.write("not a PEM file\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_unusable_files_stop_the_start_with_exit_1(self):
        missing = os.path.join(self.dir.name, "missing.pem")
        cases = [
            ("missing certificate", missing, self.key, "Cannot read the TLS certificate"),
            ("missing key", self.cert, missing, "Cannot read the TLS key"),
            ("certificate not PEM", self.garbage, self.key, "Cannot use the TLS certificate"),
            ("key not PEM", self.cert, self.garbage, "Cannot use the TLS key"),
            ("key of another certificate", self.cert, self.other_key, "does not match"),
        ]
        for name, cert, key, message in cases:
            with self.subTest(name):
                run = subprocess.run(
                    [SERVER, "--headless", "--port", str(free_port()), "--tls-cert", cert,
                     "--tls-key", key], capture_output=True, text=True, timeout=10)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(run.stdout, "")

    def test_one_file_without_the_other_is_a_usage_error(self):
        for options in (["--tls-cert", self.cert], ["--tls-key", self.key],
                        ["--tls-port", "0"]):
            with self.subTest(options):
                run = subprocess.run([SERVER, "--headless", *options], capture_output=True,
                                     text=True, timeout=10)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("needs --tls", run.stderr)


class Listening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.dir.name, "rsa")
        cls.server = Server("--tls-cert", cls.cert, "--tls-key", cls.key, "--read-timeout", "1",
                            "--max-connections", "3")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dir.cleanup()

    def accepts(self, *options):
        run = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.server.port, *options],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        return "Cipher is (NONE)" not in run.stdout and run.returncode == 0

    def test_https_answers_with_alpn_http11(self):
        context = client_context(self.cert)
        context.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", self.server.port)) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
                self.assertIn(tls.version(), ("TLSv1.3",))
        self.assertEqual(get(self.server.port, client_context(self.cert)), 200)

    def test_only_the_intermediate_ciphers_are_offered(self):
        candidates = subprocess.run(
            ["openssl", "ciphers", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"],
            capture_output=True, text=True, check=True).stdout.strip().split(":")
        tls12 = [c for c in candidates if not c.startswith("TLS_")]
        accepted = {c for c in tls12
                    if self.accepts("-tls1_2", "-cipher", c + ":@SECLEVEL=0")}
        # An RSA certificate: the ECDSA half of the list cannot be chosen.
        self.assertEqual(accepted, {
            "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-CHACHA20-POLY1305", "DHE-RSA-AES128-GCM-SHA256",
            "DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-CHACHA20-POLY1305"})
        suites = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                  "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                  "TLS_AES_128_CCM_8_SHA256"]
        accepted = {s for s in suites if self.accepts("-tls1_3", "-ciphersuites", s)}
        self.assertEqual(accepted, set(suites[:3]))

    def test_old_protocols_are_refused(self):
        for option in ("-tls1", "-tls1_1"):
            with self.subTest(option):
                self.assertFalse(self.accepts(option, "-cipher", "DEFAULT@SECLEVEL=0"))

    def test_a_stalled_handshake_is_closed_under_the_read_timeout(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as raw:
            raw.sendall(b"\x16\x03\x01")  # the start of a record, then nothing
            started = time.monotonic()
            self.assertEqual(raw.recv(100), b"")
            self.assertLess(time.monotonic() - started, 4)

    def test_the_503_refusal_closes_without_plain_text(self):
        holders = []
        try:
            context = client_context(self.cert)
            for _ in range(3):
                raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                holders.append(context.wrap_socket(raw, server_hostname="127.0.0.1"))
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as extra:
                extra.sendall(b"\x16\x03\x01\x00\x05hello")
                self.assertEqual(extra.recv(100), b"")
            self.assertIn("the limit of 3 open connections is reached", self.server.error_log())
        finally:
            for holder in holders:
                holder.close()


class Renewal(unittest.TestCase):
    def test_renewed_under_load_without_a_failed_request(self):
        directory = tempfile.TemporaryDirectory()
        old_cert, old_key = make_certificate(directory.name, "old")
        new_cert, new_key = make_certificate(directory.name, "new")
        cert = os.path.join(directory.name, "server.crt")
        key = os.path.join(directory.name, "server.key")
        os.link(old_cert, cert)
        os.link(old_key, key)
        tls_port = free_port()
        server = Server("--tls-port", str(tls_port), "--tls-cert", cert, "--tls-key", key)
        try:
            context = client_context(old_cert, new_cert)
            kept = http.client.HTTPSConnection("127.0.0.1", tls_port, context=context,
                                               timeout=5)
            self.assertEqual(get(tls_port, context, kept), 200)
            failures, done = [], []
            stop = threading.Event()

            def load():
                while not stop.is_set():
                    try:
                        done.append(get(tls_port, context))
                    except Exception as error:  # every failure counts
                        failures.append(repr(error))

            threads = [threading.Thread(target=load) for _ in range(4)]
            for thread in threads:
                thread.start()
            time.sleep(0.5)
            os.replace(new_key, key)
            os.replace(new_cert, cert)
            server.process.send_signal(signal.SIGHUP)
            time.sleep(1)
            stop.set()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
            self.assertEqual(set(done), {200})
            self.assertGreater(len(done), 20)
            # The connection opened before goes on with the old certificate.
            self.assertEqual(get(tls_port, context, kept), 200)
            kept.close()
            served = ssl.get_server_certificate(("127.0.0.1", tls_port))
            with open(cert) as f:
                self.assertEqual(ssl.PEM_cert_to_DER_cert(served),
                                 ssl.PEM_cert_to_DER_cert(f.read()))
            # A broken renewal is logged and the server goes on with what it had.
            with open(key, "w") as f:
                f.write("broken\n")
            server.process.send_signal(signal.SIGHUP)
            time.sleep(0.3)
            self.assertEqual(get(tls_port, context), 200)
            self.assertIn("goes on with the certificate it had", server.error_log())
        finally:
            server.stop()
            directory.cleanup()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    arguments, rest = parser.parse_known_args()
    SERVER = arguments.server
    unittest.main(argv=[sys.argv[0], *rest])
