#!/usr/bin/python3
"""One HTTP GET through the proxy with PySocks (Debian's python3-socks).

Usage: pysocks_get.py PROXY_PORT HOST PORT PATH [remote|local]
Prints the address the proxy reported as bound, then the SHA-256 of the body.
'remote' sends the host name to the proxy (address type 3), 'local' resolves it here first.
"""
import hashlib
import sys

import socks


def main():
    proxy_port, host, port, path, where = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    conn = socks.socksocket()
    conn.settimeout(20)
    conn.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port, rdns=(where == "remote"))
    conn.connect((host, port))
    bound = conn.get_proxy_sockname()
    conn.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
    response = bytearray()
    while chunk := conn.recv(65536):
        response += chunk
    conn.close()
    head, _, body = bytes(response).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200"):
        sys.exit(f"unexpected response: {head[:80]!r}")
    print(bound[0])
    print(hashlib.sha256(body).hexdigest())


if __name__ == "__main__":
    main()
