#!/usr/bin/env python3
"""Far hosts for tests and benchmarks: network namespaces joined to the caller's own over a bridge,
with delay and jitter (vde_switch and wirefilter on tap devices), loss and black holes (nftables)
and a name server (dnsmasq) with a hosts file of its own, or, for names whose A or AAAA queries
are answered late or never, one of the bed's own (name_server.py).

    netbed.py up < LAYOUT.json    builds a bed, prints its state folder (also its name prefix)
    netbed.py down STATE          tears it down: its processes by PID, namespaces, links, folder
    netbed.py rtt ADDRESS [N]     median TCP round trip to ADDRESS, in ms

LAYOUT: {"hosts": [{"name": "far", "addresses": ["198.18.0.2", "fd00::2"],
                  "delay_ms": 20, "jitter_ms": 2, "loss_percent": 0.5, "name_server": false}],
       "black_holes": ["fd00::2"],              # SYNs to these are dropped on the way
       "names": {"far.test": ["fd00::2", "198.18.0.2"]},
       "answer_after_ms": {"far.test": {"AAAA": null}}}   # optional: a type late (ms) or never

The caller's namespace ("here") gets 198.18.0.1/16 and fd00::1/64 on one link. Every host has
its own namespace <prefix>-<name>; its addresses lie in the same subnets. All switching happens
in <prefix>-wire: here's link and every undelayed host are ports of the bridge br0; a host with
delay or loss sits on a bridge of its own (bN) with tap aN, and tap tN on br0 is joined to aN by
a hub (vde_switch) and a wirefilter that delays both ways (so the round trip is twice delay_ms).
Loss is dropped where frames leave that path (frames there are single segments, never the large
offload frames of a veth). Neighbour entries are static, so no ARP or neighbour discovery ever
crosses a delay or meets the loss.

Processes started here record their PIDs in the state folder; `down` stops exactly those, after
checking that each PID still runs a command naming that folder. A bed whose owner (the process
that ran `up`) is gone is torn down by the next `up`, so even a killed test leaves nothing for
long.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE_V4, HERE_V6 = "198.18.0.1", "fd00::1"
BEDS = os.path.join(tempfile.gettempdir(), "netbed")
NAME_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_server.py")


def run(*cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def ip(netns, *args):
    return run("ip", *(["-n", netns] if netns else []), *args)


def family(address):
    return "inet6" if ":" in address else "inet"


def with_prefix(address):
    return address + ("/64" if ":" in address else "/16")


def mac(index):
    return f"02:00:00:00:{index // 256:02x}:{index % 256:02x}"


def wait_for_file(path, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) or os.path.getsize(path) == 0:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.01)


class Bed:
    def __init__(self, state, owner):
        self.state = state
        self.prefix = os.path.basename(state)
        self.wire = f"{self.prefix}-wire"
        self.record = {"owner": owner, "netns": [], "link": None, "pids": []}

    def save(self):
        with open(os.path.join(self.state, "state.json"), "w") as f:
            json.dump(self.record, f)

    def netns(self, name):
        full = f"{self.prefix}-{name}"
        run("ip", "netns", "add", full)
        self.record["netns"].append(full)
        self.save()
        ip(full, "link", "set", "lo", "up")
        return full

    def daemon(self, netns, pidfile, *cmd):
        """Starts a command that daemonizes itself and writes its PID to pidfile."""
        run("ip", "netns", "exec", netns, *cmd)
        wait_for_file(pidfile)
        with open(pidfile) as f:
            self.record["pids"].append(int(f.read().split()[0]))
        self.save()

    def up(self, layout):
        self.save()
        self.netns("wire")
        ip(self.wire, "link", "add", "br0", "type", "bridge")
        ip(self.wire, "link", "set", "br0", "up")
        self.here_link()
        rules = [self.black_hole_rule(a) for a in layout.get("black_holes", [])]
        for index, host in enumerate(layout["hosts"], start=1):
            rules += self.host(index, host)
        if rules:
            table = "table bridge netbed {\n chain forward {\n  type filter hook forward priority 0;\n"
            table += "".join(f"  {r}\n" for r in rules) + " }\n}\n"
            subprocess.run(["ip", "netns", "exec", self.wire, "nft", "-f", "-"], input=table,
                           text=True, check=True)
        servers = [h for h in layout["hosts"] if h.get("name_server")]
        for host in servers:
            self.name_server(host, layout.get("names", {}), layout.get("answer_after_ms", {}))
        for index, host in enumerate(layout["hosts"], start=1):
            self.wait_reachable(host, layout.get("black_holes", []))

    def here_link(self):
        link = self.prefix
        run("ip", "link", "add", link, "address", mac(1), "type", "veth", "peer", "name", "here",
            "netns", self.wire)
        self.record["link"] = link
        self.save()
        ip(self.wire, "link", "set", "here", "master", "br0", "up")
        for address in (HERE_V4, HERE_V6):
            ip(None, "addr", "add", with_prefix(address), "dev", link, "nodad")
        ip(None, "link", "set", link, "up")

    def host(self, index, host):
        netns = self.netns(host["name"])
        port = f"h{index}"
        ip(None, "link", "add", port, "netns", self.wire, "type", "veth", "peer", "name", "eth0",
           "address", mac(index + 1), "netns", netns)
        for address in host["addresses"]:
            ip(netns, "addr", "add", with_prefix(address), "dev", "eth0", "nodad")
            ip(None, "neigh", "replace", address, "lladdr", mac(index + 1), "dev", self.prefix,
               "nud", "permanent")
        for address in (HERE_V4, HERE_V6):
            ip(netns, "neigh", "replace", address, "lladdr", mac(1), "dev", "eth0", "nud", "permanent")
        ip(netns, "link", "set", "eth0", "up")
        delay, jitter = host.get("delay_ms", 0), host.get("jitter_ms", 0)
        loss = host.get("loss_percent", 0)
        if not delay and not loss:
            ip(self.wire, "link", "set", port, "master", "br0", "up")
            return []
        return self.delayed_path(index, port, delay, jitter, loss)

    def delayed_path(self, index, port, delay, jitter, loss):
        a, b, bridge = f"a{index}", f"t{index}", f"b{index}"
        ip(self.wire, "link", "add", bridge, "type", "bridge")
        for tap in (a, b):
            ip(self.wire, "tuntap", "add", tap, "mode", "tap")
        ip(self.wire, "link", "set", port, "master", bridge)
        ip(self.wire, "link", "set", a, "master", bridge)
        ip(self.wire, "link", "set", b, "master", "br0")
        for link in (bridge, port, a, b):
            ip(self.wire, "link", "set", link, "up")
        sock = os.path.join(self.state, f"hub{index}")
        self.daemon(self.wire, sock + ".pid", "vde_switch", "--daemon", "--hub", "--tap", a,
                    "--sock", sock, "--pidfile", sock + ".pid")
        wirefilter = ["wirefilter", "-v", f"{sock}:tap://{b}", "--daemon",
                      "--pidfile", sock + ".filter.pid"]
        if delay:
            wirefilter += ["-d", f"{delay}+{jitter}" if jitter else str(delay)]
        self.daemon(self.wire, sock + ".filter.pid", *wirefilter)
        if not loss:
            return []
        per_10000 = int(round(loss * 100))
        return [f'iifname {{ "{a}", "{b}" }} numgen random mod 10000 < {per_10000} drop']

    @staticmethod
    def black_hole_rule(address):
        version = "ip6" if ":" in address else "ip"
        return f"{version} daddr {address} tcp flags & (syn | ack) == syn drop"

    def name_server(self, host, names, answer_after):
        listen = next(a for a in host["addresses"] if ":" not in a)
        netns = f"{self.prefix}-{host['name']}"
        if answer_after:
            self.own_name_server(netns, listen, names, answer_after)
            probe = "netbed.test"  # not in its table: answered at once, with NXDOMAIN
        else:
            self.dnsmasq(netns, listen, names)
            probe = next(iter(names), "netbed.test")
        deadline = time.monotonic() + 10
        while not dns_answers(listen, probe):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the name server on {listen} does not answer")

    def dnsmasq(self, netns, listen, names):
        hosts = os.path.join(self.state, "hosts")
        with open(hosts, "w") as f:
            for name, addresses in names.items():
                f.writelines(f"{a} {name}\n" for a in addresses)
        pidfile = os.path.join(self.state, "dnsmasq.pid")
        self.daemon(netns, pidfile, "dnsmasq", "--conf-file=/dev/null",
                    "--no-resolv", "--no-poll", "--no-hosts", f"--addn-hosts={hosts}",
                    f"--listen-address={listen}", "--bind-interfaces", "--user=nobody",
                    "--group=nogroup", f"--pid-file={pidfile}",
                    f"--log-facility={os.path.join(self.state, 'dnsmasq.log')}")

    def own_name_server(self, netns, listen, names, answer_after):
        table = {name: {"A": [a for a in addresses if ":" not in a],
                        "AAAA": [a for a in addresses if ":" in a],
                        "after_ms": answer_after.get(name, {})}
                 for name, addresses in names.items()}
        path = os.path.join(self.state, "names.json")
        with open(path, "w") as f:
            json.dump(table, f)
        pidfile = os.path.join(self.state, "name_server.pid")
        self.daemon(netns, pidfile, sys.executable, NAME_SERVER, path, listen, pidfile)

    def wait_reachable(self, host, black_holes):
        """Until a SYN to the host comes back refused: its path, taps and filter all work."""
        usable = [a for a in host["addresses"] if a not in black_holes]
        if not usable:
            return
        deadline = time.monotonic() + 10
        while tcp_round_trip(usable[0]) is None:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{host['name']} ({usable[0]}) is not reachable")


def tcp_round_trip(address, port=9, timeout=2.0):
    """Seconds from SYN to the host's answer (a reset from a closed port, or a connection)."""
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    s.settimeout(timeout)
    start = time.monotonic()
    try:
        s.connect((address, port))
    except ConnectionRefusedError:
        pass
    except OSError:
        return None
    finally:
        s.close()
    return time.monotonic() - start


def dns_answers(server, name, timeout=0.5):
    query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00\x00\x01\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(query, (server, 53))
            return s.recv(512)[:2] == b"\x12\x34"
        except OSError:
            return False


def median_rtt_ms(address, count=10, port=9):
    rtts = [tcp_round_trip(address, port) for _ in range(count)]
    rtts = [r for r in rtts if r is not None]
    return statistics.median(rtts) * 1000 if rtts else None


def alive(pid):
    """True while pid runs; a zombie, which its new parent may reap only later, has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def stop(pid, state):
    """Stops pid only while it still runs a command that names this bed's folder."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if state.encode() not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError):
        return
    deadline = time.monotonic() + 2
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def down(state):
    try:
        with open(os.path.join(state, "state.json")) as f:
            record = json.load(f)
    except FileNotFoundError:
        record = {"netns": [], "link": None, "pids": []}
    problems = []
    for pid in record["pids"]:
        stop(pid, state)
    if record.get("link"):
        subprocess.run(["ip", "link", "del", record["link"]], stderr=subprocess.DEVNULL)
    for netns in reversed(record["netns"]):
        done = subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.PIPE, text=True)
        if done.returncode != 0 and os.path.exists(f"/run/netns/{netns}"):
            problems.append(done.stderr.strip())
    subprocess.run(["rm", "-rf", state])
    return problems


def sweep():
    """Tears down the beds of owners that are gone."""
    if not os.path.isdir(BEDS):
        return
    for name in os.listdir(BEDS):
        state = os.path.join(BEDS, name)
        try:
            with open(os.path.join(state, "state.json")) as f:
                owner = json.load(f)["owner"]
        except (OSError, ValueError, KeyError):
            continue
        if not alive(owner):
            down(state)


def up(layout, owner):
    """Builds the bed that layout describes, owned by the process owner; returns its folder."""
    sweep()
    os.makedirs(BEDS, exist_ok=True)
    state = tempfile.mkdtemp(prefix="nb", dir=BEDS)
    os.chmod(state, 0o755)  # dnsmasq reads its hosts file as nobody
    bed = Bed(state, owner)
    try:
        bed.up(layout)
    except Exception:
        down(state)
        raise
    return state


def main(argv):
    if len(argv) >= 2 and argv[1] == "up":
        try:
            print(up(json.load(sys.stdin), os.getppid()))
        except (RuntimeError, subprocess.CalledProcessError, OSError, ValueError) as error:
            print(f"netbed: {error}", file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "down":
        problems = down(argv[2])
        for p in problems:
            print(f"netbed: {p}", file=sys.stderr)
        return 1 if problems else 0
    if len(argv) in (3, 4) and argv[1] == "rtt":
        rtt = median_rtt_ms(argv[2], int(argv[3]) if len(argv) == 4 else 10)
        print("unreachable" if rtt is None else f"{rtt:.2f}")
        return 0 if rtt is not None else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
