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
  carry SECONDS LIVE GRANTED CONNECTING RATE [INDEX [STOP_FILE]]
                           sets up, then prints "ready": LIVE relays to its own target on
                           127.0.2.INDEX:8083 (default 1), GRANTED relays granted and not yet
                           connected, and CONNECTING relays whose client is in and has sent its
                           mark while their target, 127.0.3.INDEX:8083, lets no handshake
                           complete. Then, for SECONDS or until STOP_FILE exists, carries a known
                           byte sequence both ways through each live relay at RATE bytes a second
                           each way, checking every byte, and asks GET / every 50 ms; the granted
                           relays' clients connect after min(SECONDS, 8) s and must be served; at
                           the end the silent target lets handshakes through, and every
                           connecting relay must bring its mark. Prints a JSON summary (relays
                           cut, bytes wrong, lost or repeated, the longest pause any relay saw,
                           granted and connecting relays served, GET / failed, and every GET /'s
                           wall-clock times as "gets"); exits 0 when nothing was cut, wrong or
                           failed and every relay was served
  carry-total SHUTDOWNS LOG...
                           adds up the summaries of carry in each LOG, and says how long after
                           each time in the file SHUTDOWNS (the helper's stop) a GET / asked after
                           it was answered (ms)
Every connection and wait is bounded (20 s, or the SECONDS given).
"""
import json
import os
import selectors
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
TICK = 0.05  # how often the senders send what is due, and the GET / loop asks


class Direction:
    """One direction of a live relay: what was sent into one end and what came out of the other."""

    def __init__(self, sender, receiver):
        self.sender, self.receiver = sender, receiver
        self.sent = self.received = self.wrong = 0
        self.ended = self.failed = self.shut = False
        self.last = None
        self.pause = 0.0

    def send_due(self, due):
        try:
            while self.sent < due:
                start = self.sent % 251
                self.sent += self.sender.send(PATTERN[start:start + min(due - self.sent, 65536)])
        except BlockingIOError:
            pass
        except OSError:
            self.failed = True

    def shut_down(self):
        self.shut = True
        try:
            self.sender.shutdown(socket.SHUT_WR)
        except OSError:
            self.failed = True

    def receive(self, now):
        try:
            data = self.receiver.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            self.failed, self.ended = True, True
            return
        if not data:
            self.ended = True
            return
        if self.last is not None:
            self.pause = max(self.pause, now - self.last)
        self.last = now
        start = self.received % 251
        if data != PATTERN[start:start + len(data)]:
            self.wrong += len(data)
        self.received += len(data)


def accept_marked(listener, count, until):
    """Accepts COUNT connections until UNTIL: the 8-byte marks they bring, and the connections."""
    marks, accepted = {}, []
    while len(marks) < count and time.monotonic() < until:
        listener.settimeout(max(0.1, until - time.monotonic()))
        try:
            peer, _ = listener.accept()
        except OSError:
            break
        accepted.append(peer)
        peer.settimeout(max(0.1, until - time.monotonic()))
        mark = b""
        try:
            while len(mark) < 8:
                chunk = peer.recv(8 - len(mark))
                if not chunk:
                    break
                mark += chunk
        except OSError:
            pass
        marks[mark] = peer
    return marks, accepted


def still_open(sock):
    """Whether the peer has neither closed nor reset SOCK (nothing is expected on it)."""
    sock.setblocking(False)  # with a timeout, recv would wait for it first
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def carry(seconds, live, granted, connecting, rate, index=1, stop_file=None):
    """See the module's text; INDEX picks this client's targets: 127.0.2.INDEX (served) and
    127.0.3.INDEX (never completes a handshake). Not 127.0.0.1, where a target's port 8083 would
    keep a relay port from the helper."""
    host, silent_host = "127.0.2.%d" % index, "127.0.3.%d" % index
    summary = {"live": live, "cut": 0, "bytes_wrong": 0, "bytes_lost": 0, "bytes_extra": 0,
               "bytes_carried": 0, "longest_pause_ms": 0.0, "granted": granted,
               "granted_served": 0, "connecting": connecting, "connecting_served": 0,
               "get_asked": 0, "get_failed": 0, "get_slowest_ms": 0.0}
    gets = []  # (sent, answered) wall-clock times of every GET /, to line up with the journal
    with socket.socket() as target, socket.socket() as silent:
        for listener, address, backlog in ((target, host, 128), (silent, silent_host, 0)):
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, 8083))
            listener.listen(backlog)
        target.settimeout(TIMEOUT)
        # One connection fills the silent target's queue (a backlog of 0 holds one): the system
        # then drops every further handshake, and the helper's connects stay in flight.
        filler = socket.create_connection((silent_host, 8083), timeout=TIMEOUT)
        filler.sendall(b"filler00")
        pairs, directions = [], []
        for _ in range(live):
            client = socket.create_connection(("127.0.0.1", ask_relay(host)), timeout=TIMEOUT)
            upstream, _ = target.accept()
            pairs.append((client, upstream))
            for end in client, upstream:
                end.setblocking(False)
            directions += [Direction(client, upstream), Direction(upstream, client)]
        # Connecting: each client is in and has sent its mark, which waits for the target.
        waiting_for_target = []
        for i in range(connecting):
            client = socket.create_connection(("127.0.0.1", ask_relay(silent_host)), timeout=TIMEOUT)
            client.sendall(b"conn%04d" % i)
            waiting_for_target.append(client)
        granted_ports = [ask_relay(host) for _ in range(granted)]
        granted_at = time.monotonic()
        print("ready", flush=True)

        started = time.monotonic()
        stop_at = started + seconds
        asking = threading.Event()

        def ask_root():
            while not asking.is_set():
                sent, begun = time.time(), time.monotonic()
                try:
                    ok = get_root()
                except OSError:
                    ok = False
                took = time.monotonic() - begun
                gets.append((round(sent, 3), round(sent + took, 3)))
                summary["get_asked"] += 1
                summary["get_failed"] += 0 if ok else 1
                summary["get_slowest_ms"] = max(summary["get_slowest_ms"], took * 1000)
                time.sleep(TICK)

        asker = threading.Thread(target=ask_root)
        asker.start()
        selector = selectors.DefaultSelector()
        for direction in directions:
            selector.register(direction.receiver, selectors.EVENT_READ, direction)
        granted_checked, final = False, None
        give_up = stop_at + TIMEOUT
        while time.monotonic() < give_up and not (granted_checked and all(d.ended for d in directions)):
            now = time.monotonic()
            if final is None and (now >= stop_at or (stop_file and os.path.exists(stop_file))):
                final = int((now - started) * rate)  # what each direction sends in all
                give_up = now + TIMEOUT
            for direction in directions:
                if final is None:
                    direction.send_due(int((now - started) * rate))
                elif not direction.shut:
                    direction.send_due(final)
                    if direction.sent >= final or direction.failed:
                        direction.shut_down()
            # Granted: each client connects once its relay has waited min(SECONDS, 8) s.
            if not granted_checked and now - granted_at >= min(seconds, 8):
                granted_checked = True
                late_clients = []
                for i, port in enumerate(granted_ports):
                    try:
                        late = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                        late.sendall(b"late%04d" % i)
                        late_clients.append(late)
                    except OSError:
                        pass
                marks, accepted = accept_marked(target, len(late_clients), now + TIMEOUT)
                summary["granted_served"] = sum(1 for i in range(granted)
                                                if b"late%04d" % i in marks)
                for sock in accepted + late_clients:
                    sock.close()
            for key, _ in selector.select(TICK):
                key.data.receive(time.monotonic())
        asking.set()
        asker.join(TIMEOUT)
        # Connecting: the target now takes connections; every relay whose client stayed in must
        # reach it (the helper's connect retries within its handshake's back-off) with its mark.
        still_in = [c for c in waiting_for_target if still_open(c)]
        silent.listen(128)
        marks, accepted = accept_marked(silent, connecting + 1, time.monotonic() + 2 * TIMEOUT)
        summary["connecting_served"] = sum(1 for i, c in enumerate(waiting_for_target)
                                           if c in still_in and b"conn%04d" % i in marks)
        for sock in accepted + waiting_for_target + [filler]:
            sock.close()
        for client, upstream in pairs:
            client.close()
            upstream.close()
    # A relay cut short ends its directions early: what was sent did not all arrive.
    for i in range(0, len(directions), 2):
        pair = directions[i:i + 2]
        if any(d.failed or d.received != d.sent for d in pair):
            summary["cut"] += 1
    for d in directions:
        summary["bytes_wrong"] += d.wrong
        summary["bytes_lost"] += max(0, d.sent - d.received)
        summary["bytes_extra"] += max(0, d.received - d.sent)
        summary["bytes_carried"] += d.received
        summary["longest_pause_ms"] = max(summary["longest_pause_ms"], d.pause * 1000)
    summary["longest_pause_ms"] = round(summary["longest_pause_ms"], 1)
    summary["get_slowest_ms"] = round(summary["get_slowest_ms"], 1)
    summary["gets"] = gets
    print(json.dumps(summary))
    return (summary["cut"] == 0 and summary["bytes_wrong"] == 0 and summary["get_failed"] == 0
            and summary["granted_served"] == granted
            and summary["connecting_served"] == connecting)


def carry_total(shutdowns_file, logs):
    """Adds up carry's summaries (the last line of each log) and lines them up with the times the
    helper said it was stopping (SHUTDOWNS_FILE: one wall-clock time a line): for each, how long
    until the first GET / asked after it was answered."""
    summaries = []
    for log in logs:
        with open(log) as text:
            lines = text.read().splitlines()
        summaries.append(json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None)
    with open(shutdowns_file) as text:
        shutdowns = [float(line) for line in text.read().split()]
    total = {"clients": len(logs), "clients_without_summary": summaries.count(None)}
    found = [s for s in summaries if s]
    for key in ("live", "cut", "bytes_wrong", "bytes_lost", "bytes_extra", "bytes_carried",
                "granted", "granted_served", "connecting", "connecting_served", "get_asked",
                "get_failed"):
        total[key] = sum(s[key] for s in found)
    for key in ("longest_pause_ms", "get_slowest_ms"):
        total[key] = max([s[key] for s in found] or [0])
    gets = [get for s in found for get in s["gets"]]
    total["stop_to_answer_ms"] = [
        round((min([done for sent, done in gets if sent >= stop] or [float("nan")]) - stop) * 1000)
        for stop in shutdowns]
    print(json.dumps(total))
    return total["clients_without_summary"] == 0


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
        return carry(float(args[1]), int(args[2]), int(args[3]), int(args[4]), int(args[5]),
                     *[int(a) for a in args[6:7]], *args[7:8])
    if command == "carry-total":
        return carry_total(args[1], args[2:])
    print(__doc__, file=sys.stderr)
    return False


if __name__ == "__main__":
    sys.exit(0 if main(sys.argv[1:]) else 1)
