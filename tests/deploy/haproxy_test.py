#!/usr/bin/env python3
"""Three restdesk instances behind HAProxy, started by deploy/haproxy/run-local.sh.

Twenty clients keep their sessions: every call of a client reaches the instance that opened
its session, and the sessions spread. Then one instance is killed: its clients get one
session-expired answer, start a new session on another instance and go on; after the health
check has seen the instance down, no answer is a 5xx.

Usage: haproxy_test.py --server PATH_TO_RESTDESK. Exits 77 (skipped) without haproxy.
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from free_port import free_port_block  # noqa: E402

RUN_LOCAL = os.path.join(HERE, "..", "..", "deploy", "haproxy", "run-local.sh")
EXPIRED = b'{"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"}'
INSTANCES = 3
CLIENTS = 20
CALLS = 10


def admin(socket_path, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(socket_path)
    s.sendall(command.encode() + b"\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode()


def server_states(socket_path):
    """{'i1': 'UP', ...} from HAProxy's statistics."""
    lines = admin(socket_path, "show stat").splitlines()
    header = lines[0].lstrip("# ").split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "restdesk" and row.get("svname", "").startswith("i"):
            states[row["svname"]] = row["status"]
    return states


def process_gone(pid):
    """Ended: no longer there, or a zombie its parent has not reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def wait_for(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Client:
    """Calls ReverseString through HAProxy and keeps its session as the browser clients do:
    a session-expired answer drops the identifier and the call is made once more."""

    # How a client names its session: the ways the instances accept, which HAProxy must read
    # the same way.
    WAYS = ["pragma", "pragma list", "query sid", "query SessionId"]

    def __init__(self, port, name, way):
        self.port = port
        self.name = name
        self.way = way
        self.sid = None
        self.instance = None
        self.expired = 0
        self.errors = []  # (status, body) of every 5xx

    def _once(self, text):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        path = "/ds/rest/TServerMethods1/ReverseString/" + text
        headers = {}
        if self.sid and self.way == "pragma":
            headers["Pragma"] = "dssession=" + self.sid
        elif self.sid and self.way == "pragma list":
            headers["Pragma"] = "no-cache, DSSESSION=" + self.sid
        elif self.sid:
            path += "?%s=%s" % (self.way.split()[1], self.sid)
        connection.request("GET", path, headers=headers)
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        return reply.status, reply.getheader("X-Restdesk-Instance"), reply.getheader("Pragma"), body

    def call(self):
        text = self.name + "x"
        status, instance, pragma, body = self._once(text)
        if status == 403 and body == EXPIRED:
            self.expired += 1
            self.sid = None
            self.instance = None
            status, instance, pragma, body = self._once(text)
        if status >= 500:
            self.errors.append((status, body))
            return status
        assert status == 200, (self.name, status, body)
        assert body == ('{"result":["%s"]}' % text[::-1]).encode(), (self.name, body)
        sid = pragma.split(",")[0].split("=", 1)[1]
        if self.sid is None:
            self.sid = sid
            self.instance = instance
        assert sid == self.sid, (self.name, "session changed", self.sid, sid)
        assert instance == self.instance, (self.name, "moved from", self.instance, "to", instance)
        return status


def start_local(server, count, prefix):
    """Starts run-local.sh with count instances on a free block of ports and waits until
    HAProxy listens and sees every instance up. Returns (runner, run_dir, port,
    admin_socket); stop_local ends it, also when this raises."""
    run_dir = tempfile.mkdtemp(prefix=prefix)
    port = free_port_block(count)
    env = dict(os.environ, RESTDESK=os.path.abspath(server), RUN_DIR=run_dir)
    runner = subprocess.Popen(["bash", RUN_LOCAL, str(count), str(port)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = runner.stdout.readline()
        assert "instances behind HAProxy" in line, line + runner.stdout.read()
        admin_socket = os.path.join(run_dir, "admin.sock")
        wait_for(lambda: set(server_states(admin_socket).values()) == {"UP"}
                 and len(server_states(admin_socket)) == count, "every instance up")
    except BaseException:
        stop_local(runner, run_dir)
        raise
    return runner, run_dir, port, admin_socket


def stop_local(runner, run_dir):
    """Stops what start_local started, if it still runs, and removes its folder."""
    if runner.poll() is None:
        runner.send_signal(signal.SIGTERM)
        try:
            runner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            runner.kill()
    shutil.rmtree(run_dir, ignore_errors=True)


def test_page_status(port, source, claim):
    """The status of /ServerFunctionInvoker through HAProxy from source, which claims to
    forward for claim when that is given."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                            source_address=(source, 0))
    headers = {"X-Forwarded-For": claim} if claim else {}
    connection.request("GET", "/ServerFunctionInvoker", headers=headers)
    reply = connection.getresponse()
    reply.read()
    connection.close()
    return reply.status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if shutil.which("haproxy") is None:
        print("haproxy is not installed; skipped")
        return 77

    runner, run_dir, port, admin_socket = start_local(args.server, INSTANCES, "restdesk-haproxy-")
    try:
        instances = {}
        ports = {}
        with open(os.path.join(run_dir, "instances")) as f:
            for row in f:
                name, pid, instance_port = row.split()
                instances[name] = int(pid)
                ports[name] = int(instance_port)

        # The test page is for clients on the machine itself. Through HAProxy every call
        # comes from 127.0.0.1; the instances read the client from X-Forwarded-For. One
        # from another loopback address is remote, whatever it claims.
        for source, claim, expected in [("127.0.0.1", None, 200), ("127.0.0.2", None, 302),
                                        ("127.0.0.2", "127.0.0.1", 302)]:
            assert test_page_status(port, source, claim) == expected, (source, claim, expected)

        clients = [Client(port, "c%d" % n, Client.WAYS[n % len(Client.WAYS)]) for n in range(CLIENTS)]
        for _ in range(CALLS):
            for client in clients:
                assert client.call() == 200, client.errors
        assert all(c.expired == 0 for c in clients), "a kept session was refused"
        by_instance = {}
        for client in clients:
            by_instance.setdefault(client.instance, []).append(client)
        assert len(by_instance) >= 2, "sessions did not spread: %s" % by_instance.keys()
        print("sessions per instance:", {k: len(v) for k, v in sorted(by_instance.items())})

        # The instance holding most sessions dies without a word.
        victim = max(by_instance, key=lambda name: len(by_instance[name]))
        victims = set(by_instance[victim])
        os.kill(instances[victim], signal.SIGKILL)
        # Its threads end one by one; until the last one has, the kernel may still complete
        # handshakes on its listening socket (those calls would fail with 502, a race of the
        # moment of death, not of the configuration).
        wait_for(lambda: refuses(ports[victim]), victim + " refusing connections", 10)

        # At once, before the health check has noticed: HAProxy tries the dead instance,
        # then another, which does not know the session.
        for client in clients:
            client.call()
        wait_for(lambda: server_states(admin_socket).get(victim, "").startswith("DOWN"),
                 victim + " marked down")
        for _ in range(5):
            for client in clients:
                client.call()

        for client in clients:
            expected = 1 if client in victims else 0
            assert client.expired == expected, (client.name, "session-expired answers", client.expired)
            assert client.instance != victim, (client.name, "still on", victim)
            assert not client.errors, (client.name, client.errors)
        print("killed %s: %d clients moved with one session-expired answer each" % (victim, len(victims)))

        runner.send_signal(signal.SIGTERM)
        assert runner.wait(timeout=30) == 0, "run-local.sh did not stop cleanly"
        for name, pid in instances.items():
            wait_for(lambda: process_gone(pid), name + " ended", 10)
        return 0
    finally:
        stop_local(runner, run_dir)


if __name__ == "__main__":
    sys.exit(main())
