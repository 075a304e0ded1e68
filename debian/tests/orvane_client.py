"""A small client of the installed Orvane helper, for the package's tests (debian/tests) and the
project's container test (tests/install/check-systemd), which copies this file into its container.

Each command prints what it found and exits 0 when it went as expected, 1 otherwise:
  get-root [--time]        GET / on 127.0.0.1:45510 answers "Orvane helper" (--time: print ms)
  get PATH BODY_START      GET PATH answers 200 with a body that starts with BODY_START
  ask-relay [HOST]         POST /wsproxy for HOST (default 127.0.0.1): print the granted port
  relay PORT DATA          send DATA through the relay on PORT: print what came back until the end
  listening PORT           whether 127.0.0.1:PORT listens (/proc/net/tcp): print True or False
  echo-target COUNT        on 127.0.0.1:8083, echo what COUNT clients send, upper-cased, then end
  hold COUNT SECONDS       open COUNT control connections, each answered once; print how many
                           were held, then hold them SECONDS
  carry SECONDS RELAYS RATE
                           for SECONDS, through RELAYS relays to its own target on
                           127.0.0.1:8083, carry a known byte sequence both ways at RATE bytes a
                           second each way, check every byte, and ask GET / every 20 ms; a relay
                           granted at the start is connected after min(SECONDS, 8) s and must
                           serve. Prints a JSON summary (relays cut, bytes wrong, GET / failed,
                           the longest pause any relay saw); exits 0 when nothing was cut, wrong
                           or failed
Every connection and wait is bounded (20 s, or the SECONDS given).
"""
import json
import socket
import sys
import threading
import time

CONTROL_PORT = 45510
TIMEOUT = 20


def exchange(request, port=CONTROL_PORT):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        return b"".join(iter(lambda: s.recv(4096), b""))  # until the helper closes


def get(path):
    return exchange(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")


def get_root():
    return get(b"/").endswith(b"\r\n\r\nOrvane helper")


def ask_relay(host="127.0.0.1"):
    body = json.dumps({"host": host}).encode()
    answer = exchange(b"POST /wsproxy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
    if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
        raise RuntimeError("no relay granted: %r" % answer[:200])
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])["port"]


def relay(port, data):
    # What comes back until the end: a refused client may see its connection reset.
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as r:
            r.sendall(data)
            while True:
                chunk = r.recv(4096)
                if not chunk:
                    break
                got += chunk
    except ConnectionResetError:
        pass
    return got


def listening(port):
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == "0100007F:%04X" % port and line.split()[3] == "0A"
                   for line in table.readlines()[1:])


def echo_target(count):
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8083))
        listener.listen(8)
        listener.settimeout(50)
        for _ in range(count):
            client, _ = listener.accept()
            with client:
                client.settimeout(TIMEOUT)
                client.sendall(client.recv(100).upper())
    return True


def hold(count, seconds):
    held = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            if s.recv(15) == b"HTTP/1.1 200 OK":
                held.append(s)
            else:
                s.close()
        except OSError:
            pass
    print(len(held), flush=True)
    time.sleep(seconds)
    return True


# The byte at offset i of the sequence a relay carries in one direction (251 is prime, so the
# sequence does not line up with any chunk size).
PATTERN = bytes((i * 7) % 251 for i in range(251)) * 600


def carry(seconds, relays, rate):
    chunk = max(128, rate // 50)  # about 50 sends a second each way
    summary = {"relays": relays, "cut": 0, "bytes_wrong": 0, "bytes_carried": 0,
               "get_failed": 0, "get_slowest_ms": 0.0, "longest_pause_ms": 0.0,
               "granted_served": False}
    lock = threading.Lock()
    with socket.socket() as target:
        target.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        target.bind(("127.0.0.1", 8083))
        target.listen(64)
        target.settimeout(TIMEOUT)
        pairs = []
        for _ in range(relays):
            client = socket.create_connection(("127.0.0.1", ask_relay()), timeout=TIMEOUT)
            upstream, _ = target.accept()
            upstream.settimeout(TIMEOUT)
            pairs.append((client, upstream))
        granted = ask_relay()
        stop_at = time.monotonic() + seconds

        def send(sock, direction):
            try:
                while time.monotonic() < stop_at:
                    start = direction["sent"] % 251
                    sock.sendall(PATTERN[start:start + chunk])
                    direction["sent"] += chunk
                    time.sleep(chunk / rate)
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        def receive(sock, direction):
            last, wrong, pause = time.monotonic(), 0, 0.0
            try:
                while True:
                    data = sock.recv(65536)
                    now = time.monotonic()
                    if not data:
                        break
                    pause = max(pause, now - last)
                    last = now
                    start = direction["received"] % 251
                    if data != PATTERN[start:start + len(data)]:
                        wrong += len(data)
                    direction["received"] += len(data)
            except OSError:
                pass
            with lock:
                summary["bytes_wrong"] += wrong
                summary["longest_pause_ms"] = max(summary["longest_pause_ms"], pause * 1000)

        threads, directions = [], []
        for client, upstream in pairs:
            for sender, receiver in ((client, upstream), (upstream, client)):
                direction = {"sent": 0, "received": 0}
                directions.append(direction)
                threads.append(threading.Thread(target=send, args=(sender, direction)))
                threads.append(threading.Thread(target=receive, args=(receiver, direction)))

        def ask_root():
            while time.monotonic() < stop_at:
                started = time.monotonic()
                try:
                    ok = get_root()
                except OSError:
                    ok = False
                with lock:
                    summary["get_slowest_ms"] = max(summary["get_slowest_ms"],
                                                    (time.monotonic() - started) * 1000)
                    if not ok:
                        summary["get_failed"] += 1
                time.sleep(0.02)

        threads.append(threading.Thread(target=ask_root))
        for thread in threads:
            thread.start()
        time.sleep(min(seconds, 8))
        try:
            with socket.create_connection(("127.0.0.1", granted), timeout=TIMEOUT) as late:
                late.sendall(b"late")
                late_upstream, _ = target.accept()
                with late_upstream:
                    late_upstream.settimeout(TIMEOUT)
                    summary["granted_served"] = late_upstream.recv(4) == b"late"
        except OSError:
            pass
        for thread in threads:
            thread.join(seconds + TIMEOUT)
        for client, upstream in pairs:
            client.close()
            upstream.close()
    # A relay cut short ends its directions early: what was sent did not all arrive.
    summary["cut"] = sum(1 for i in range(0, len(directions), 2)
                         if any(d["received"] != d["sent"] for d in directions[i:i + 2]))
    summary["bytes_lost"] = sum(max(0, d["sent"] - d["received"]) for d in directions)
    summary["bytes_carried"] = sum(d["received"] for d in directions)
    summary["longest_pause_ms"] = round(summary["longest_pause_ms"], 1)
    summary["get_slowest_ms"] = round(summary["get_slowest_ms"], 1)
    print(json.dumps(summary))
    return (summary["cut"] == 0 and summary["bytes_wrong"] == 0 and summary["get_failed"] == 0
            and summary["granted_served"])


def main(args):
    command = args[0] if args else ""
    if command == "get-root":
        started = time.monotonic()
        ok = get_root()
        if "--time" in args:
            print("%.1f" % ((time.monotonic() - started) * 1000))
        return ok
    if command == "get":
        answer = get(args[1].encode())
        ok = (answer.startswith(b"HTTP/1.1 200 OK\r\n")
              and answer.split(b"\r\n\r\n", 1)[1].startswith(args[2].encode()))
        print("GET", args[1], "answered" if ok else "not answered as expected: %r" % answer[:200])
        return ok
    if command == "ask-relay":
        print(ask_relay(*args[1:2]))
        return True
    if command == "relay":
        print(relay(int(args[1]), args[2].encode()).decode(errors="replace"))
        return True
    if command == "listening":
        found = listening(int(args[1]))
        print(found)
        return found
    if command == "echo-target":
        return echo_target(int(args[1]))
    if command == "hold":
        return hold(int(args[1]), float(args[2]))
    if command == "carry":
        return carry(float(args[1]), int(args[2]), int(args[3]))
    print(__doc__, file=sys.stderr)
    return False


if __name__ == "__main__":
    sys.exit(0 if main(sys.argv[1:]) else 1)
