#!/usr/bin/env python3
"""Picks loopback ports for tests that must name a port before the server starts.

Ports come from below the kernel's ephemeral range: a port the kernel hands out
(bind to 0) is soon reused as the local end of some other test's client connection,
which then makes the server's bind fail. Run as a script it prints one port.
"""
import random
import socket


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port_block(count=0):
    """A base port such that base..base+count are all free on loopback."""
    top = min(_ephemeral_start(), 65536) - 1
    for _ in range(500):
        base = random.randint(10000, top - count)
        sockets = []
        try:
            for port in range(base, base + count + 1):
                s = socket.socket()
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no free block of ports")


def free_port():
    return free_port_block(0)


if __name__ == "__main__":
    print(free_port())
