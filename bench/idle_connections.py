#!/usr/bin/env python3
"""Resident memory of the helper per idle keep-alive connection.

Opens N connections to the control server (default 10,000), sends one GET "/" on each and reads
its answer, and keeps them all open and idle. Reports the helper's VmRSS (from /proc/PID/status)
before, with the connections open, and after they are closed, and the growth per connection.

Either measures a helper that is already running (--pid, listening on --port) or starts one
itself from --binary (which listens on 127.0.0.1:45510) and stops it with SIGTERM at the end.
Loopback only; every wait is bounded (--deadline seconds for the whole run).

Prints Markdown lines; exits 1 when not every connection could be opened and answered.
"""

import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
TARGET_KIB_PER_CONNECTION = 12


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_answer(sock):
    """Reads one complete response (head and content-length body); returns it."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(data) >= head_end + 4 + length:
                return data
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer was complete")
        data += chunk


def one_exchange(port, timeout):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(REQUEST)
    answer = read_answer(sock)
    if not answer.startswith(b"HTTP/1.1 200 "):
        sock.close()
        raise ConnectionError("unexpected answer: %r" % answer[:40])
    return sock


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for_listener(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def settle(seconds=1.0):
    # Let the helper finish the last accepts and reads before its memory is sampled.
    time.sleep(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--pid", type=int, help="PID of a running helper")
    source.add_argument("--binary", help="helper executable to start (listens on 45510)")
    parser.add_argument("--port", type=int, default=45510)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--deadline", type=float, default=120.0, help="seconds for the whole run")
    args = parser.parse_args()
    if not 1 <= args.connections <= 60000:
        parser.error("--connections must be between 1 and 60000")

    deadline = time.monotonic() + args.deadline
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.connections + 64
    if soft < wanted:
        new_soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new_soft, hard))
        soft = new_soft
    if soft < wanted:
        print(f"open-files limit {soft} is below the {wanted} needed", file=sys.stderr)
        return 1

    process = None
    pid = args.pid
    if args.binary:
        # The port is shared with other tests: wait (bounded) until nobody listens there.
        while listening(args.port):
            if time.monotonic() > deadline:
                print(f"port {args.port} stayed in use", file=sys.stderr)
                return 1
            time.sleep(1)
        process = subprocess.Popen([args.binary], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        pid = process.pid
        started = wait_for_listener(args.port, min(deadline, time.monotonic() + 10))
        time.sleep(0.2)
        if not started or process.poll() is not None:
            process.terminate()
            print("the helper did not start listening", file=sys.stderr)
            return 1

    sockets = []
    failures = 0
    first_failure = None
    try:
        # Warm the helper up (per-thread state, reactor tables) so the baseline is its steady state.
        for _ in range(200):
            one_exchange(args.port, 5).close()
        settle()
        before = vm_rss_kib(pid)
        fds_before = open_descriptors(pid)

        started = time.monotonic()
        while len(sockets) + failures < args.connections and time.monotonic() < deadline:
            try:
                sockets.append(one_exchange(args.port, 5))
            except OSError as error:
                failures += 1
                first_failure = first_failure or str(error)
                if failures > 100:
                    break
        opening_seconds = time.monotonic() - started
        settle()
        with_connections = vm_rss_kib(pid)
        fds_with = open_descriptors(pid)

        for sock in sockets:
            sock.close()
        settle()
        after = vm_rss_kib(pid)
    finally:
        for sock in sockets:
            sock.close()
        if process:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)

    opened = len(sockets)
    per_connection = (with_connections - before) / opened if opened else float("nan")
    verdict = "met" if per_connection < TARGET_KIB_PER_CONNECTION else "missed"
    print("| idle connections | |")
    print("| --- | --- |")
    print(f"| idle keep-alive connections opened (each answered one GET /) | {opened} "
          f"of {args.connections} in {opening_seconds:.1f} s |")
    print(f"| helper descriptors before / with them | {fds_before} / {fds_with} |")
    print(f"| helper VmRSS before | {before} KiB |")
    print(f"| helper VmRSS with the connections open | {with_connections} KiB |")
    print(f"| helper VmRSS after closing them | {after} KiB |")
    print(f"| growth per connection | {per_connection:.2f} KiB "
          f"(target under {TARGET_KIB_PER_CONNECTION} KiB: {verdict}) |")
    if failures:
        print(f"\n{failures} connections failed; first: {first_failure}")
    return 0 if opened == args.connections else 1


if __name__ == "__main__":
    sys.exit(main())
