#!/usr/bin/env python3
"""Another local user against the relays of a page: how many relays can the other user take?

Runs the helper (as root), a relay target on 127.0.0.1:8083 that echoes upper-cased, and an
attacker: a forked child that switches to another uid (setresuid, no user is added) and connects
to every relay port in a loop, reading whatever it gets. The page (root, the helper's user here)
asks for a relay, waits a moment, connects, sends a line and reads the echo. Each round prints
nothing; the end prints how many relays the page got, and how many connections the attacker
made, got bytes on, or was refused on.

Run as root, in a network namespace of its own (the helper uses the fixed ports):
  unshare -n -m --propagation private bash -c 'ip link set lo up &&
    python3 bench/relay_theft.py --binary build/release/daemon/orvane_helper'
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ATTACKER_UID = 12345


def exchange(request):
    with socket.create_connection(("127.0.0.1", 45510), timeout=5) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


def ask_relay():
    body = b'{"host": "127.0.0.1"}'
    answer = exchange(b"POST /wsproxy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])["port"]


def target(stop):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8083))
    listener.listen(64)
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        with client:
            client.settimeout(2)
            try:
                client.sendall(client.recv(4096).upper())
            except OSError:
                pass


def attacker(ports, seconds, counts_fd):
    """In a child: another uid connecting to the relay ports in a loop (bounded in time)."""
    os.setresgid(ATTACKER_UID, ATTACKER_UID, ATTACKER_UID)
    os.setresuid(ATTACKER_UID, ATTACKER_UID, ATTACKER_UID)
    connects = stolen = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for port in ports:
            try:
                # A plain connect: create_connection would look the address up, which needs
                # modules the other uid may not be able to read.
                with socket.socket() as s:
                    s.settimeout(0.05)
                    s.connect(("127.0.0.1", port))
                    connects += 1
                    s.sendall(b"attacker\n")
                    s.settimeout(0.05)
                    if s.recv(4096):
                        stolen += 1
            except (ConnectionRefusedError, ConnectionResetError, socket.timeout, OSError):
                refused += 1
    os.write(counts_fd, json.dumps([connects, stolen, refused]).encode())
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default="build/release/daemon/orvane_helper")
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--wait-ms", type=float, default=2.0, help="the page's wait before it connects")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (the attacker switches to another uid)")

    helper = subprocess.Popen([args.binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    helper.stdout.readline()  # the listening line
    stop = threading.Event()
    threading.Thread(target=target, args=(stop,), daemon=True).start()
    read_end, write_end = os.pipe()
    seconds = args.rounds * 0.1 + 5
    child = os.fork()
    if child == 0:
        os.close(read_end)
        attacker(range(8000, 8004), seconds, write_end)
    os.close(write_end)

    served = 0
    for _ in range(args.rounds):
        try:
            port = ask_relay()
            time.sleep(args.wait_ms / 1000)
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"page line\n")
                if s.recv(4096) == b"PAGE LINE\n":
                    served += 1
        except OSError:
            pass
        time.sleep(0.05)

    counts = json.loads(os.read(read_end, 4096) or b"[0, 0, 0]")
    os.waitpid(child, 0)
    stop.set()
    helper.send_signal(signal.SIGTERM)
    helper.wait(10)
    print(f"page served: {served} of {args.rounds} relays (waited {args.wait_ms} ms before connecting)")
    print(f"other user: {counts[0]} connections accepted, {counts[1]} got bytes, "
          f"{counts[2]} refused or reset")


if __name__ == "__main__":
    main()
