#!/usr/bin/env python3
"""A server that speaks just enough of the PostgreSQL protocol to pass for an
old release: it takes any login without a password, reports the version given
on the command line (as the server_version parameter and to SHOW
server_version) and answers every other query with an error.

    fake_pg_server.py VERSION PORT_FILE

Listens on a free loopback port, writes that port to PORT_FILE once it
accepts connections, and serves until killed.
"""

import os
import socket
import struct
import sys
import threading

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104


def message(kind, payload=b""):
    return kind + struct.pack("!i", len(payload) + 4) + payload


def cstr(text):
    return text.encode() + b"\0"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn, version):
    try:
        # The start-up packet, after any encryption requests (refused).
        while True:
            length = struct.unpack("!i", read_exact(conn, 4))[0]
            body = read_exact(conn, length - 4)
            code = struct.unpack("!i", body[:4])[0]
            if code in (SSL_REQUEST, GSSENC_REQUEST):
                conn.sendall(b"N")
                continue
            break
        reply = message(b"R", struct.pack("!i", 0))
        for name, value in (("server_version", version), ("server_encoding", "UTF8"),
                            ("client_encoding", "UTF8"), ("DateStyle", "ISO, MDY"),
                            ("integer_datetimes", "on"), ("standard_conforming_strings", "on")):
            reply += message(b"S", cstr(name) + cstr(value))
        reply += message(b"K", struct.pack("!ii", 4242, 4242))
        reply += message(b"Z", b"I")
        conn.sendall(reply)
        while True:
            kind = read_exact(conn, 1)
            length = struct.unpack("!i", read_exact(conn, 4))[0]
            body = read_exact(conn, length - 4)
            if kind == b"X":
                return
            if kind != b"Q":
                conn.sendall(message(b"E", b"SERROR\0C0A000\0Munsupported message\0\0") + message(b"Z", b"I"))
                continue
            query = body.rstrip(b"\0").decode(errors="replace").strip().rstrip(";").strip().lower()
            if query == "show server_version":
                field = cstr("server_version") + struct.pack("!ihihih", 0, 0, 25, -1, -1, 0)
                reply = message(b"T", struct.pack("!h", 1) + field)
                reply += message(b"D", struct.pack("!hi", 1, len(version)) + version.encode())
                reply += message(b"C", cstr("SHOW"))
            else:
                reply = message(b"E", b"SERROR\0C42704\0M" + cstr("not served by this stand-in") + b"\0")
            conn.sendall(reply + message(b"Z", b"I"))
    except (EOFError, ConnectionError):
        pass
    finally:
        conn.close()


def main():
    version, port_file = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, version), daemon=True).start()


if __name__ == "__main__":
    main()
