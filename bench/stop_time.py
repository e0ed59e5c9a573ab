#!/usr/bin/env python3
"""How long a graceful stop takes beside a crowd of idle connections.

restdesk --headless, with and without --keep-alive, holds COUNT idle connections (a third
each: nothing sent, half a request head, a request answered) and one POST whose body is
half in. SIGTERM; the idle connections must close at once, then the POST's client sends
the rest. Prints, per round, the time from SIGTERM until every idle connection had closed,
until the program ended, and from the POST's answer to the end.

Usage: bench/stop_time.py PATH/restdesk [COUNT [ROUNDS]]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import stop_crowd  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for keep_alive in (True, False):
        closed, ended, after = [], [], []
        for _ in range(rounds):
            r = stop_crowd.run(program, keep_alive, count=count)
            if r["still_open"] or r["code"] != 0 or r["slow"][0] != 200:
                print("round failed:", r)
                return 1
            closed.append(r["closed"] * 1000)
            ended.append(r["exit"] * 1000)
            after.append(r["after_answer"] * 1000)
        print("keep-alive %-3s %d idle: idle closed %.1f ms, exit %.1f ms after SIGTERM, "
              "%.1f ms after the last answer (medians of %d; exit max %.1f ms)"
              % ("on" if keep_alive else "off", count, statistics.median(closed),
                 statistics.median(ended), statistics.median(after), rounds, max(ended)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
