"""Far destinations for bench/compare --far: the same proxies against hosts behind real delay and
loss (the test bed of tests/far/netbed.py), side by side with direct connections.

Figures, each the median over the rounds, with same-round ratios to direct:
- request to success reply for a name whose first address (IPv6) is a black hole and whose
  second (IPv4) answers, capped at 10 s;
- one stream upload and download over 20 and 80 ms round trips, without and with 1% loss each way;
- time to first byte of a small request and answer over a 40 ms round trip, from the client's
  first connect (through a proxy: its handshake, the CONNECT and the request) and from the
  request on the open connection;
- the same from the first connect for 100 clients at once, each asking for a name of its own
  (with an IPv4 and an IPv6 address, both answered) from a name server 40 ms away: the median
  client and the slowest.
The black-holed name comes from the hosts file, so that its figure is the connect's alone.
Every byte is checked against the pattern it was sent with. The round trip of each path is
measured idle and during the transfers (it grows when the cores are busy).

Also `far.py serve ADDRESS PORT`: the destination, run inside a far host's namespace.
"""
import ctypes
import datetime
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "far"))
import netbed  # noqa: E402

PORT = 9000
CAP_S = 10.0
DEAD_NAME = "dead-first.far.test"
DEAD_V6, DEAD_V4 = "fd00::2", "198.18.0.2"
TTFB_ADDRESS, TTFB_V6 = "198.18.0.40", "fd00::40"
NAMES = 100
BURSTS = 5  # of NAMES clients, each round: one alone swings by half
# (key, label, address, delay each way, loss each way)
PATHS = [
    ("20", "20 ms RTT", "198.18.0.20", 10, 0),
    ("80", "80 ms RTT", "198.18.0.80", 40, 0),
    ("20l", "20 ms RTT, 1% loss", "198.18.1.20", 10, 1),
    ("80l", "80 ms RTT, 1% loss", "198.18.1.80", 40, 1),
]

BLOCK = random.Random(7).randbytes((1 << 20) + 9)  # an odd length: a misplaced chunk shows
DOUBLE = BLOCK + BLOCK


def pattern(offset, n):
    start = offset % len(BLOCK)
    return DOUBLE[start:start + n]


def layout():
    hosts = [{"name": "dead", "addresses": [DEAD_V4, DEAD_V6], "delay_ms": 10},
             {"name": "ttfb", "addresses": [TTFB_ADDRESS, TTFB_V6], "delay_ms": 20},
             {"name": "dns", "addresses": ["198.18.0.53"], "delay_ms": 20, "name_server": True}]
    hosts += [{"name": f"p{key}", "addresses": [address], "delay_ms": delay, "loss_percent": loss}
              for key, _, address, delay, loss in PATHS]
    names = {name_of(i): [TTFB_ADDRESS, TTFB_V6] for i in range(NAMES)}
    return {"hosts": hosts, "black_holes": [DEAD_V6], "names": names}


def name_of(i):
    return f"name-{i}.far.test"


# --- the destination --------------------------------------------------------------------------

def serve(address, port):
    """Answers requests of 9 bytes, an operation and a count: U (receive count bytes and check
    them, answer K or X), D (send count bytes), P (send count bytes, for a first byte)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


def session(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = receive_exactly(conn, 9)
        if head is None:
            return
        op, count = head[:1], struct.unpack("!Q", head[1:])[0]
        if op == b"U":
            conn.sendall(b"K" if receive_checked(conn, count) else b"X")
        elif op in (b"D", b"P"):
            send_pattern(conn, count)


def receive_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_pattern(conn, count):
    sent = 0
    while sent < count:
        n = min(count - sent, 1 << 20)
        conn.sendall(pattern(sent, n))
        sent += n


def receive_checked(conn, count):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    got = 0
    while got < count:
        n = conn.recv_into(view, min(len(buf), count - got))
        if n == 0 or bytes(view[:n]) != pattern(got, n):
            return False
        got += n
    return True


# --- the client ---------------------------------------------------------------------------------

def open_route(server, address, port, name=None, timeout=60.0):
    """A connection to address:port, or to name:port, through the proxy or (for direct) not."""
    if server.port is None:
        conn = socket.create_connection((name or address, port), timeout=timeout)
    else:
        conn = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
        conn.sendall(b"\x05\x01\x00")
        if receive_exactly(conn, 2) != b"\x05\x00":
            raise RuntimeError("no method accepted")
        conn.sendall(connect_request(address, port, name))
        reply = receive_reply(conn)
        if reply[1] != 0:
            raise RuntimeError(f"CONNECT failed with reply {reply[1]}")
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def connect_request(address, port, name=None):
    if name:
        target = b"\x03" + bytes([len(name)]) + name.encode()
    else:
        target = b"\x01" + socket.inet_aton(address)
    return b"\x05\x01\x00" + target + struct.pack("!H", port)


def receive_reply(conn):
    head = receive_exactly(conn, 4)
    if head is None:
        raise RuntimeError("no reply")
    if head[1] != 0:
        return head
    rest = receive_exactly(conn, (16 if head[3] == 4 else 4) + 2)
    if rest is None:
        raise RuntimeError("cut reply")
    return head + rest


def dead_first(server):
    """Milliseconds from the request to the success reply; None past the cap; the failure as a
    text when the proxy gives up."""
    conn = socket.create_connection(("127.0.0.1", server.port), timeout=CAP_S)
    with conn:
        conn.sendall(b"\x05\x01\x00")
        receive_exactly(conn, 2)
        start = time.monotonic()
        conn.sendall(connect_request(None, PORT, DEAD_NAME))
        try:
            reply = receive_reply(conn)
        except (socket.timeout, TimeoutError):
            return None
        if reply[1] != 0:
            return f"reply {reply[1]} after {time.monotonic() - start:.1f} s"
        return (time.monotonic() - start) * 1000


def transfer(server, address, op, count):
    """Mbit/s of one stream moving count checked bytes to (U) or from (D) the destination."""
    with open_route(server, address, PORT) as conn:
        start = time.monotonic()
        conn.sendall(op + struct.pack("!Q", count))
        if op == b"U":
            send_pattern(conn, count)
            if receive_exactly(conn, 1) != b"K":
                raise RuntimeError("the destination received other bytes than were sent")
        elif not receive_checked(conn, count):
            raise RuntimeError("received other bytes than were sent")
        return count * 8 / (time.monotonic() - start) / 1e6


def first_byte(server):
    """Milliseconds to the first byte of a 64-byte answer: from the first connect (through a
    proxy: its handshake and the CONNECT too), and from the request on the open connection."""
    start = time.monotonic()
    with open_route(server, TTFB_ADDRESS, PORT) as conn:
        asked = time.monotonic()
        conn.sendall(b"P" + struct.pack("!Q", 64))
        if not conn.recv(1):
            raise RuntimeError("no answer")
        now = time.monotonic()
        return (now - start) * 1000, (now - asked) * 1000


def name_burst(server):
    """Milliseconds from the first connect to the first byte for each of NAMES clients started
    at once, each for a name of its own."""
    gate = threading.Barrier(NAMES)
    times, errors = [None] * NAMES, []

    def client(i):
        try:
            gate.wait()
            start = time.monotonic()
            with open_route(server, None, PORT, name_of(i), timeout=CAP_S) as conn:
                conn.sendall(b"P" + struct.pack("!Q", 64))
                if not conn.recv(1):
                    raise RuntimeError("no answer")
            times[i] = (time.monotonic() - start) * 1000
        except Exception as error:
            errors.append(error)
            gate.abort()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(NAMES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"{len(errors)} of {NAMES} clients failed: {errors[0]}")
    return times


class LoadedRtt:
    """Round trips to an address, sampled while a transfer runs."""

    def __init__(self, address):
        self.address, self.samples, self.done = address, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.2):
            rtt = netbed.tcp_round_trip(self.address)
            if rtt is not None:
                self.samples.append(rtt * 1000)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.samples


# --- the run ------------------------------------------------------------------------------------

def private_mounts():
    """A mount namespace of this process's own, for the resolver files the proxies read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def overlay_resolver(state):
    files = {"/etc/resolv.conf": "nameserver 198.18.0.53\n",
             "/etc/hosts": f"127.0.0.1 localhost\n::1 localhost\n{DEAD_V6} {DEAD_NAME}\n"
                           f"{DEAD_V4} {DEAD_NAME}\n",
             "/etc/nsswitch.conf": "hosts: files dns\n",
             # The black-holed IPv6 address first, as for a host whose IPv6 is broken.
             "/etc/gai.conf": f"precedence {DEAD_V6}/128 100\nprecedence ::ffff:0:0/96 50\n"
                              "precedence ::/0 40\n"}
    for target, content in files.items():
        source = os.path.join(state, "etc-" + os.path.basename(target))
        with open(source, "w") as f:
            f.write(content)
        subprocess.run(["mount", "--bind", source, target], check=True)
    return list(files)


def start_destinations(state):
    prefix = os.path.basename(state)
    hosts = [("dead", DEAD_V4), ("ttfb", TTFB_ADDRESS), ("ttfb", TTFB_V6)]
    hosts += [(f"p{k}", a) for k, _, a, _, _ in PATHS]
    procs = [subprocess.Popen(["ip", "netns", "exec", f"{prefix}-{host}", sys.executable,
                               os.path.abspath(__file__), "serve", address, str(PORT)])
             for host, address in hosts]
    for _, address in hosts:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((address, PORT), timeout=2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no destination on {address}")
                time.sleep(0.05)
    return procs


def measure_server(server, name, count, rtts, failures, r, modes):
    figures = {}

    def record(key, fn):
        try:
            figures[key] = fn()
        except Exception as error:  # a peer that fails a figure leaves it empty
            failures.append((name, key, str(error)))
            print(f"round {r + 1} {name} {key}: FAILED: {error}", file=sys.stderr)

    if server.port is not None and "dead" in modes:
        record("dead", lambda: dead_first(server))
    for key, _, address, _, _ in PATHS if "transfers" in modes else []:
        for op, direction in ((b"U", "up"), (b"D", "down")):
            load = LoadedRtt(address)
            record(f"{direction}{key}", lambda: transfer(server, address, op, count))
            rtts.setdefault(key, []).extend(load.stop())
    def first_bytes():
        samples = [first_byte(server) for _ in range(15)]
        figures["ttfb_open"] = statistics.median(s[1] for s in samples)
        return statistics.median(s[0] for s in samples)

    if "ttfb" in modes:
        record("ttfb", first_bytes)

    def names():
        bursts = [name_burst(server) for _ in range(BURSTS)]
        figures["names_ttfb_max"] = statistics.median(max(b) for b in bursts)
        return statistics.median(t for b in bursts for t in b)

    if "names" in modes:
        record("names_ttfb", names)
    print(f"round {r + 1} {name}: {json.dumps(figures)}", file=sys.stderr)
    return figures


def measure(args, Server, workdir):
    count = (4 << 20) if args.smoke else (64 << 20)
    results, failures, rtts = [], [], {}
    for r in range(args.rounds):
        order = args.servers[r % len(args.servers):] + args.servers[:r % len(args.servers)]
        results.append({})
        for name in order:
            try:
                server = Server(name, args, workdir)
            except Exception as error:
                failures.append((name, "start", str(error)))
                continue
            try:
                results[-1][name] = measure_server(server, name, count, rtts, failures, r,
                                                   args.modes)
            finally:
                server.stop()
    return results, failures, rtts


# The groups of figures that --modes chooses from, in the order they are measured.
MODES = ["dead", "transfers", "ttfb", "names"]

# (label, key, unit, kind, mode): kind "rate" is compared as ×direct, "time" as direct + ms
FIGURES = [("dead first address (IPv6 black hole): request to success reply", "dead", "ms", "dead",
            "dead")]
for _key, _label, *_ in PATHS:
    FIGURES += [(f"1 stream upload, {_label}", f"up{_key}", "Mbit/s", "rate", "transfers"),
                (f"1 stream download, {_label}", f"down{_key}", "Mbit/s", "rate", "transfers")]
FIGURES += [("time to first byte, 40 ms RTT, from the first connect", "ttfb", "ms", "time", "ttfb"),
            ("time to first byte, 40 ms RTT, from the request on an open connection", "ttfb_open",
             "ms", "time", "ttfb"),
            (f"{NAMES} names at once, name server 40 ms RTT: time to first byte from the first "
             "connect, median client", "names_ttfb", "ms", "time", "names"),
            (f"{NAMES} names at once, name server 40 ms RTT: time to first byte from the first "
             "connect, slowest client", "names_ttfb_max", "ms", "time", "names")]


def cell(results, name, key, kind):
    values = [rnd[name][key] for rnd in results if key in rnd.get(name, {})]
    if kind == "dead":
        if not values:
            return "–"
        failed = [v for v in values if isinstance(v, str)]
        if len(failed) > len(values) / 2:
            return failed[0]
        times = sorted(v if isinstance(v, float) else 1e9 for v in values)
        median = statistics.median(times)
        return f"> {CAP_S:.0f} s" if median > CAP_S * 1000 else f"{median:,.0f} ms"
    if not values:
        return "–"
    text = f"{statistics.median(values):,.1f} {'' if kind == 'rate' else 'ms'}".strip()
    if name == "direct":
        return text
    pairs = [(rnd[name][key], rnd["direct"][key]) for rnd in results
             if key in rnd.get(name, {}) and key in rnd.get("direct", {})]
    if pairs and kind == "rate":
        text += f" (×{statistics.median(v / d for v, d in pairs):.2f} direct)"
    elif pairs:
        text += f" (direct {statistics.median(v - d for v, d in pairs):+.1f} ms)"
    return text


def markdown(args, results, failures, rtts, idle, machine):
    lines = [f"Machine: {machine}; {args.rounds} rounds, far hosts in network namespaces behind "
             f"vde wirefilter (delay) and nftables (loss, black hole); "
             f"{datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC.",
             "Round trips measured (median, idle / during the transfers): " +
             "; ".join(f"{label}: {idle[key]:.1f} / "
                       f"{statistics.median(rtts[key]) if rtts.get(key) else float('nan'):.1f} ms"
                       for key, label, *_ in PATHS) + ".",
             "Cells: median over the rounds; ×direct and direct ± are medians of the same-round "
             "figures. Throughput in Mbit/s.", ""]
    lines.append("| figure | " + " | ".join(args.servers) + " |")
    lines.append("|" + "---|" * (len(args.servers) + 1))
    for label, key, _, kind, mode in FIGURES:
        if mode not in args.modes:
            continue
        lines.append(f"| {label} | " + " | ".join(cell(results, n, key, kind) for n in args.servers)
                     + " |")
    if failures:
        lines += ["", "Failed runs:"] + [f"- {s} {k}: {e}" for s, k, e in failures]
    return "\n".join(lines) + "\n"


def run(args, Server, workdir, machine):
    """The far table: builds the bed, measures, tears it down; returns (markdown, results,
    failures)."""
    private_mounts()
    state = netbed.up(layout(), os.getpid())
    mounted, procs = [], []
    try:
        mounted = overlay_resolver(state)
        procs = start_destinations(state)
        idle = {key: netbed.median_rtt_ms(address) for key, _, address, _, _ in PATHS}
        args.dante_external = [netbed.HERE_V4, netbed.HERE_V6]
        results, failures, rtts = measure(args, Server, workdir)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        for target in reversed(mounted):
            subprocess.run(["umount", target])
        netbed.down(state)
    return markdown(args, results, failures, rtts, idle, machine), results, failures


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
