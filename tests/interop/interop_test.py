#!/usr/bin/python3
"""Third-party SOCKS clients against the real server: one row per client.

Usage: interop_test.py SERVER_PROGRAM

The run happens in a private network and mount namespace that the script makes for itself (root
needed), so the fixed port collides with nothing and the test host names live in a private
/etc/hosts. Inside, on loopback, a plain HTTP server serves files of known SHA-256, a git daemon
serves a small repository and Dropbear accepts one SSH key. The proxy gets a mount namespace of
its own inside that, with host names that only it can resolve. A client that is not installed
fails its row.
"""
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

PROXY_PORT = 1080
HTTP_PORT = 8080
GIT_PORT = 9418
SSH_PORT = 2222
PAGE_MARK = "served through the proxy, 1928"
# The proxy alone resolves these, so a client that goes around the proxy, or resolves a name
# itself where it should hand it over, fails its row.
V4_NAME = "v4.interop.test"  # 127.0.0.1 only
V6_NAME = "v6.interop.test"  # ::1 only
# The clients resolve these themselves.
CLIENT_V4_NAME = "client-v4.interop.test"
CLIENT_V6_NAME = "client-v6.interop.test"
HERE = Path(__file__).resolve().parent
DEBIAN_PYTHON = "/usr/bin/python3"  # python3-socks is installed for Debian's interpreter only

CURL_PROXY_FAILED = 97  # curl: "proxy handshake error"
CURL_CONNECT_FAILED = 7


@dataclass
class Row:
    name: str
    argv: list
    check: Callable[[subprocess.CompletedProcess], Optional[str]]  # returns what went wrong
    timeout: float = 20


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def enter_namespace():
    if os.environ.get("INTEROP_NAMESPACE") == "1":
        return
    env = dict(os.environ, INTEROP_NAMESPACE="1")
    # A process namespace too: whatever a client or server leaves behind ends with this script.
    argv = ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
            sys.executable, *sys.argv]
    os.execvpe("unshare", argv, env)


def hosts_file(path: Path, v4_name: str, v6_name: str) -> Path:
    path.write_text(f"127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 {v4_name}\n::1 {v6_name}\n")
    return path


def prepare_namespace(work: Path):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = hosts_file(work / "client-hosts", CLIENT_V4_NAME, CLIENT_V6_NAME)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)


def proxy_command(work: Path, program: Path) -> list:
    """The proxy in a mount namespace of its own, same network, with its own /etc/hosts."""
    hosts = hosts_file(work / "proxy-hosts", V4_NAME, V6_NAME)
    script = 'mount --bind "$1" /etc/hosts && exec "$2"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(hosts), str(program)]


def wait_for_port(host: str, port: int, what: str, deadline_s: float = 10):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        with socket.socket(family) as probe:
            if probe.connect_ex((host, port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"{what} is not listening on {host}:{port}")


def make_files(root: Path) -> dict:
    rng = random.Random(1928)  # fixed seed: the same bytes on every run
    files = {"small.bin": rng.randbytes(100_003), "big.bin": rng.randbytes(64 << 20)}
    for name, data in files.items():
        (root / name).write_bytes(data)
    (root / "page.html").write_text(f"<html><body><p>{PAGE_MARK}</p></body></html>\n")
    return {name: sha256(data) for name, data in files.items()}


def make_repository(root: Path) -> bytes:
    """A bare repository that both the dumb HTTP server and git daemon can serve."""
    content = b"relayed by the proxy\n" + bytes(range(256))
    source = root / "source"
    git = ["git", "-c", "user.name=interop", "-c", "user.email=interop@localhost", "-C", str(source)]
    source.mkdir()
    (source / "payload").write_bytes(content)
    subprocess.run(["git", "init", "-q", str(source)], check=True)
    subprocess.run([*git, "add", "payload"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "payload"], check=True)
    bare = root / "repo.git"
    subprocess.run(["git", "clone", "-q", "--bare", str(source), str(bare)], check=True)
    subprocess.run(["git", "-C", str(bare), "update-server-info"], check=True)
    (bare / "git-daemon-export-ok").touch()
    return content


def ssh_server_command(work: Path) -> list:
    """Dropbear in a mount namespace of its own where root's home is a scratch one with our key."""
    for tool in ["ssh-keygen", "dropbearkey", "dropbear"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed; it is needed for the SSH server")
    home = work / "ssh-home"
    (home / ".ssh").mkdir(mode=0o700, parents=True)
    home.chmod(0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(work / "ssh-key")], check=True)
    shutil.copy(work / "ssh-key.pub", home / ".ssh" / "authorized_keys")
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", str(work / "ssh-host-key")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = []
    for line in Path("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == "root":
            fields[5] = str(home)
        lines.append(":".join(fields) + "\n")
    passwd = work / "passwd"
    passwd.write_text("".join(lines))
    script = 'mount --bind "$1" /etc/passwd && shift && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(passwd),
            "dropbear", "-F", "-E", "-s", "-p", f"127.0.0.1:{SSH_PORT}", "-r", str(work / "ssh-host-key")]


def write_configs(work: Path):
    (work / "proxychains.conf").write_text(
        f"strict_chain\nproxy_dns\nremote_dns_subnet 224\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 {PROXY_PORT}\n"
    )
    # Dante's client offers only the methods a route names; fake resolution hands the host
    # name to the proxy instead of routing loopback destinations around it.
    (work / "dante-userpass.conf").write_text(
        "resolveprotocol: fake\nlogoutput: stderr\n"
        f"route {{ from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = {PROXY_PORT}\n"
        "  proxyprotocol: socks_v5\n  method: username }\n"
    )
    git_proxy = work / "git-proxy"
    git_proxy.write_text(f'#!/bin/sh\nexec nc -X 5 -x 127.0.0.1:{PROXY_PORT} "$1" "$2"\n')
    git_proxy.chmod(0o755)


# Checks: each returns None when the client did what it should, else what it did instead.
def body_is(expected: str):
    def check(run):
        if run.returncode != 0:
            return f"exit status {run.returncode}: {run.stderr.decode(errors='replace').strip()[-300:]}"
        got = sha256(run.stdout)
        return None if got == expected else f"body SHA-256 {got} ({len(run.stdout)} bytes)"
    return check


def http_body_is(expected: str):
    """For raw clients that print the whole HTTP response."""
    def check(run):
        head, _, body = run.stdout.partition(b"\r\n\r\n")
        if run.returncode != 0 or not head.startswith(b"HTTP/1.0 200"):
            return f"exit status {run.returncode}, response {head[:60]!r}"
        return None if sha256(body) == expected else f"body SHA-256 {sha256(body)}"
    return check


def pysocks_saw(bound: str, expected: str):
    def check(run):
        if run.returncode != 0:
            return f"exit status {run.returncode}: {run.stderr.decode(errors='replace').strip()[-300:]}"
        lines = run.stdout.decode().split()
        return None if lines == [bound, expected] else f"printed {lines}, wanted bound {bound}"
    return check


def fails_with(status: int, *stderr_says: str):
    """A clean client-side failure: the given exit status, the given complaints, no body."""
    def check(run):
        err = run.stderr.decode(errors="replace")
        if run.returncode != status:
            return f"exit status {run.returncode}, wanted {status}: {err.strip()[-300:]}"
        for text in stderr_says:
            if text not in err:
                return f"stderr lacks {text!r}: {err.strip()[-300:]}"
        return None if not run.stdout else f"printed {len(run.stdout)} bytes"
    return check


def prints(expected: bytes):
    def check(run):
        if run.returncode != 0:
            return f"exit status {run.returncode}: {run.stderr.decode(errors='replace').strip()[-300:]}"
        return None if run.stdout == expected else f"printed {run.stdout[:100]!r}"
    return check


def page_shows(mark: str):
    """A browser reports a failed load in the page it prints, not in its exit status."""
    def check(run):
        if run.returncode != 0:
            return f"exit status {run.returncode}"
        if mark.encode() in run.stdout:
            return None
        complaint = [l for l in run.stderr.decode(errors="replace").splitlines() if "net::" in l]
        return f"page lacks the mark: {complaint[-1:] or run.stdout[:100]}"
    return check


def file_is(path: Path, expected: bytes):
    def check(run):
        if run.returncode != 0:
            return f"exit status {run.returncode}: {run.stderr.decode(errors='replace').strip()[-300:]}"
        if not path.exists():
            return f"{path.name} missing after the clone"
        return None if path.read_bytes() == expected else f"{path.name} differs"
    return check


def rows(work: Path, sums: dict, payload: bytes) -> list:
    proxy = f"127.0.0.1:{PROXY_PORT}"
    url = lambda host, name: f"http://{host}:{HTTP_PORT}/{name}"
    curl = ["curl", "--silent", "--show-error", "--max-time", "15"]
    small, big = sums["small.bin"], sums["big.bin"]
    request = f"GET /small.bin HTTP/1.0\r\nHost: {V4_NAME}\r\n\r\n"
    pysocks = [DEBIAN_PYTHON, str(HERE / "pysocks_get.py"), str(PROXY_PORT)]
    proxychains = ["proxychains4", "-q", "-f", str(work / "proxychains.conf")]
    return [
        Row("curl --socks5, IPv4 address (type 1)", [*curl, "--socks5", proxy, url("127.0.0.1", "small.bin")],
            body_is(small)),
        Row("curl --socks5, name resolved by curl (type 1)",
            [*curl, "--socks5", proxy, url(CLIENT_V4_NAME, "small.bin")],
            body_is(small)),
        Row("curl --socks5-hostname, IPv4 name (type 3)",
            [*curl, "--socks5-hostname", proxy, url(V4_NAME, "small.bin")], body_is(small)),
        Row("curl --socks5-hostname, ::1-only name (reply type 4)",
            [*curl, "--socks5-hostname", proxy, url(V6_NAME, "small.bin")], body_is(small)),
        Row("curl --socks5-hostname, 64 MiB", [*curl, "--socks5-hostname", proxy, url(V4_NAME, "big.bin")],
            body_is(big), timeout=60),
        Row("curl --socks5, ::1-only name sent as IPv6 address (refused)",
            [*curl, "--socks5", proxy, url(CLIENT_V6_NAME, "small.bin")],
            fails_with(CURL_PROXY_FAILED, "curl: (97)")),
        Row("curl -x socks5h:// URL form", [*curl, "-x", f"socks5h://{proxy}", url(V6_NAME, "small.bin")],
            body_is(small)),
        Row("PySocks, remote name on ::1 (bound address is IPv6)",
            [*pysocks, V6_NAME, str(HTTP_PORT), "/small.bin", "remote"], pysocks_saw("::1", small)),
        Row("PySocks, locally resolved IPv4", [*pysocks, CLIENT_V4_NAME, str(HTTP_PORT), "/big.bin", "local"],
            pysocks_saw("127.0.0.1", big), timeout=60),
        Row("proxychains4 + plain curl, IPv4 name", [*proxychains, *curl, url(V4_NAME, "small.bin")],
            body_is(small)),
        Row("proxychains4 + plain curl, ::1-only name", [*proxychains, *curl, url(V6_NAME, "small.bin")],
            body_is(small)),
        Row("OpenBSD netcat -X 5 (the ssh ProxyCommand)",
            ["sh", "-c", f"printf '{request}' | nc -X 5 -x {proxy} {V4_NAME} {HTTP_PORT}"], http_body_is(small)),
        Row("Chromium headless, --proxy-server=socks5://, ::1-only name",
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             f"--user-data-dir={work / 'chromium'}", f"--proxy-server=socks5://{proxy}",
             "--dump-dom", url(V6_NAME, "page.html")], page_shows(PAGE_MARK), timeout=60),
        Row("ssh, ProxyCommand through OpenBSD netcat",
            ["ssh", "-F", "/dev/null", "-i", str(work / "ssh-key"), "-o", "IdentitiesOnly=yes",
             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "LogLevel=ERROR", "-o", f"ProxyCommand=nc -X 5 -x {proxy} %h %p", "-p", str(SSH_PORT),
             f"root@{V4_NAME}", "echo", "through the proxy"], prints(b"through the proxy\n"), timeout=30),
        Row("git clone over HTTP, http.proxy socks5h://",
            ["git", "-c", f"http.proxy=socks5h://{proxy}", "clone", "-q",
             f"http://{V4_NAME}:{HTTP_PORT}/repo.git", str(work / "clone-http")],
            file_is(work / "clone-http" / "payload", payload), timeout=30),
        Row("git clone git://, core.gitProxy through netcat",
            ["git", "-c", f"core.gitProxy={work / 'git-proxy'}", "clone", "-q",
             f"git://{V4_NAME}:{GIT_PORT}/repo.git", str(work / "clone-git")],
            file_is(work / "clone-git" / "payload", payload), timeout=30),
        Row("Dante socksify, username/password only (05 FF)",
            ["env", f"SOCKS_CONF={work / 'dante-userpass.conf'}", "SOCKS_USERNAME=interop",
             "SOCKS_PASSWORD=secret", "socksify", *curl, url(V4_NAME, "small.bin")],
            fails_with(CURL_CONNECT_FAILED, "offering proxy server #1 method: username",
                       "proxy server said we did not offer any acceptable authentication methods")),
        Row("curl --socks4 (connection closed)", [*curl, "--socks4", proxy, url("127.0.0.1", "small.bin")],
            fails_with(CURL_PROXY_FAILED, "curl: (97)")),
        Row("curl --socks4a (connection closed)", [*curl, "--socks4a", proxy, url(V4_NAME, "small.bin")],
            fails_with(CURL_PROXY_FAILED, "curl: (97)")),
        Row("curl --socks5 after the refusals", [*curl, "--socks5", proxy, url("127.0.0.1", "small.bin")],
            body_is(small)),
    ]


def client_env() -> dict:
    """No proxy settings of the caller's may steer the clients."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def run_row(row: Row) -> Optional[str]:
    if shutil.which(row.argv[0]) is None:
        return f"{row.argv[0]} is not installed"
    child = subprocess.Popen(row.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=client_env(), start_new_session=True)
    try:
        out, err = child.communicate(timeout=row.timeout)
    except subprocess.TimeoutExpired:
        kill_group(child)
        child.communicate()
        return f"still running after {row.timeout:.0f} s"
    kill_group(child)  # helpers it left running (a browser's, a ProxyCommand's)
    return row.check(subprocess.CompletedProcess(row.argv, child.returncode, out, err))


def kill_group(process: subprocess.Popen):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start(argv: list, what: str, **kwargs) -> subprocess.Popen:
    if shutil.which(argv[0]) is None:
        sys.exit(f"{argv[0]} is not installed; it is needed for {what}")
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = Path(sys.argv[1]).resolve()
    enter_namespace()
    work = Path(tempfile.mkdtemp(prefix="interop-"))
    helpers = []
    try:
        prepare_namespace(work)
        site = work / "site"
        site.mkdir()
        sums = make_files(site)
        payload = make_repository(site)
        write_configs(work)

        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        helpers.append(start([sys.executable, "-m", "http.server", "--bind", "::", "--directory", str(site),
                              str(HTTP_PORT)], "the HTTP server", **quiet))
        helpers.append(start(ssh_server_command(work), "the SSH server", **quiet))
        helpers.append(start(["git", "daemon", f"--base-path={site}", "--listen=127.0.0.1",
                              f"--port={GIT_PORT}", "--reuseaddr", str(site)], "the git daemon", **quiet))
        server_log = (work / "server.log").open("wb")
        server = start(proxy_command(work, program), "the proxy", stdout=subprocess.PIPE, stderr=server_log)
        helpers.append(server)
        start_line = server.stdout.readline()
        if start_line != b"127.0.0.1:1080 \n":
            sys.exit(f"start line {start_line!r}")
        for host, port, what in [("127.0.0.1", HTTP_PORT, "HTTP server"), ("::1", HTTP_PORT, "HTTP server"),
                                 ("127.0.0.1", GIT_PORT, "git daemon"), ("127.0.0.1", SSH_PORT, "SSH server"),
                                 ("127.0.0.1", PROXY_PORT, "proxy")]:
            wait_for_port(host, port, what)

        passed = failed = 0
        for row in rows(work, sums, payload):
            began = time.monotonic()
            problem = run_row(row)
            took = time.monotonic() - began
            if problem is None:
                passed += 1
                print(f"ok    {row.name} ({took:.1f} s)", flush=True)
            else:
                failed += 1
                print(f"FAIL  {row.name} ({took:.1f} s): {problem}", flush=True)

        # Connections are never logged, refused ones included, and no client may bring it down.
        if server.poll() is not None:
            failed += 1
            print(f"FAIL  the proxy exited with status {server.returncode}")
        log = (work / "server.log").read_bytes()
        if log:
            failed += 1
            print(f"FAIL  the proxy logged: {log[:300]!r}")
        print(f"{passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        for helper in helpers:
            kill_group(helper)  # git daemon and Dropbear serve each client from a child
            helper.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
