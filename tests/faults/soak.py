#!/usr/bin/env python3
"""Soak of the real server-linux in a network namespace of its own: a churn of short sessions,
then bulk data both ways with SHA-256 checked at both ends. Afterwards the server must hold the
sockets it held at start (its listener), no more pipes than its per-thread pools keep, and a
resident memory within 10% of what it had after the reference number of sessions."""
import argparse
import asyncio
import ctypes
import fcntl
import hashlib
import os
import random
import socket
import struct
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
PORT = 1080
PING = 32
CHUNK = 1 << 20
POOLED_PIPES_PER_THREAD = 4


def private_network():
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("soak: cannot make a network namespace: " + os.strerror(ctypes.get_errno()))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def descriptors(pid):
    kinds = {"socket": 0, "pipe": 0, "total": 0}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        kinds["total"] += 1
        for kind in ("socket", "pipe"):
            kinds[kind] += target.startswith(kind + ":")
    return kinds


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def request(port):
    return bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + port.to_bytes(2, "big")


async def open_session(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    writer.write(request(port))
    reply = await reader.readexactly(12)
    if reply[:3] != bytes([5, 0, 5]) or reply[3] != 0:
        raise RuntimeError(f"refused: {reply.hex()}")
    return reader, writer


async def echo_ping(reader, writer):
    try:
        writer.write(await reader.readexactly(PING))
        await writer.drain()
    finally:
        writer.close()


async def short_session(port, seed):
    reader, writer = await open_session(port)
    ping = random.Random(seed).randbytes(PING)
    writer.write(ping)
    back = await reader.readexactly(PING)
    end = await reader.read(1)  # the destination closes, so the proxy closes
    writer.close()
    if back != ping or end:
        raise RuntimeError("a short session lost or changed bytes")


async def churn(port, count, parallel, first):
    next_seed = first
    async def worker():
        nonlocal next_seed
        while next_seed < first + count:
            seed, next_seed = next_seed, next_seed + 1
            await short_session(port, seed)
    await asyncio.gather(*(worker() for _ in range(parallel)))


def stream(seed, total):
    """Deterministic pseudo-random chunks of `total` bytes, each unlike the others."""
    block = random.Random(seed).randbytes(CHUNK)
    for i in range(total // CHUNK):
        yield i.to_bytes(8, "big") + block[8:]


async def send_hashed(writer, seed, total):
    """Writes the `seed` stream of `total` bytes; returns the digest of what it wrote."""
    sent = hashlib.sha256()
    for chunk in stream(seed, total):
        sent.update(chunk)
        writer.write(chunk)
        await writer.drain()
    return sent.hexdigest()


async def bulk(total):
    """`total` bytes each way at once; returns whether both digests match."""
    digests = {}
    done = asyncio.Event()

    async def destination(reader, writer):
        received = hashlib.sha256()
        async def receive():
            left = total
            while left:
                data = await reader.read(min(left, CHUNK))
                if not data:
                    raise RuntimeError("upload cut short")
                received.update(data)
                left -= len(data)
        async def send():
            digests["download sent"] = await send_hashed(writer, 2, total)
        await asyncio.gather(receive(), send())
        digests["upload received"] = received.hexdigest()
        writer.close()
        done.set()

    server = await asyncio.start_server(destination, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    reader, writer = await open_session(port)

    async def upload():
        digests["upload sent"] = await send_hashed(writer, 1, total)

    async def download():
        received = hashlib.sha256()
        count = 0
        while data := await reader.read(CHUNK):
            received.update(data)
            count += len(data)
        digests["download received"] = received.hexdigest()
        return count

    _, count = await asyncio.gather(upload(), download())
    await done.wait()
    writer.close()
    server.close()
    return (count == total and digests["upload sent"] == digests["upload received"]
            and digests["download sent"] == digests["download received"])


async def settled(pid):
    """The descriptors once the server has made its workers and closed the readiness probe: the
    listener opens before the workers start."""
    last = descriptors(pid)
    for _ in range(100):
        await asyncio.sleep(0.1)
        now = descriptors(pid)
        if now == last and now["socket"] == 1:
            return now
        last = now
    return last


async def soak(args, pid):
    destination = await asyncio.start_server(echo_ping, "127.0.0.1", 0)
    port = destination.sockets[0].getsockname()[1]
    start = await settled(pid)
    began = time.monotonic()
    await churn(port, args.reference_after, args.parallel, 0)
    reference = resident_kib(pid)
    await churn(port, args.sessions - args.reference_after, args.parallel, args.reference_after)
    churned = time.monotonic()
    intact = await bulk(args.bytes)
    moved = time.monotonic()
    destination.close()

    # The server closes its side of the last sessions a moment after the clients see the end.
    for _ in range(100):
        end = descriptors(pid)
        if end["socket"] == start["socket"]:
            break
        await asyncio.sleep(0.05)
    final = resident_kib(pid)
    pipe_bound = start["pipe"] + 2 * POOLED_PIPES_PER_THREAD * os.cpu_count()
    print(f"soak: {args.sessions} sessions in {churned - began:.1f} s, "
          f"{args.bytes >> 20} MiB each way in {moved - churned:.1f} s, digests "
          f"{'equal' if intact else 'DIFFERENT'}; descriptors {start} at start, {end} after; "
          f"resident {reference} KiB after {args.reference_after} sessions, {final} KiB after all")
    failures = []
    if not intact:
        failures.append("bulk data changed")
    if end["socket"] != start["socket"]:
        failures.append("sockets leaked")
    if end["pipe"] > pipe_bound or end["total"] - end["pipe"] != start["total"] - start["pipe"]:
        failures.append("descriptors leaked")
    if args.memory_check and final > reference * 1.1:
        failures.append("resident memory grew by more than 10%")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", nargs="+",
                        help="the program, or a command that runs it (e.g. -- qemu-aarch64-static "
                        "-L /usr/aarch64-linux-gnu build/arm64/server-linux)")
    parser.add_argument("--sessions", type=int, default=100_000)
    parser.add_argument("--reference-after", type=int, default=10_000)
    parser.add_argument("--bytes", type=int, default=1 << 30)
    parser.add_argument("--parallel", type=int, default=16)
    parser.add_argument("--no-memory-check", dest="memory_check", action="store_false",
                        help="for servers built with a sanitizer, whose memory grows by design")
    args = parser.parse_args()

    private_network()
    server = subprocess.Popen(args.server, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        server.stdout.readline()
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PORT)).close()
                break
            except ConnectionRefusedError:
                time.sleep(0.05)
        failures = asyncio.run(soak(args, server.pid))
        if server.poll() is not None:
            failures.append(f"the server exited with {server.returncode}")
    finally:
        server.kill()
        server.wait()
    if failures:
        sys.exit("soak: " + "; ".join(failures))


if __name__ == "__main__":
    main()
