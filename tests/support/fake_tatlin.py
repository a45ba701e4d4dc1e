#!/usr/bin/env python3
"""A fake of a Tatlin storage's REST API for the tests, with state.

    fake_tatlin.py CONFIG_JSON [--tls CERT KEY] [--client-ca CA]

CONFIG_JSON: {"users": {"login": "password"}, "volumes": [volume records as the
list answers them, hosts/ports included], "snapshot_ready_after": N,
"clone_ready_after": N (list requests until "ready"; -1: never),
"snapshots": [{"id", "volume", "state", "_ready_after"}] (existing ones),
"clone_wwid_naa": bool, "echo": bool (the paths /echo and /slow, which
answers after 12 s, answer any method with its header lines and body),
"on_present": [argv], "on_delete": [argv]}.
The hooks run when a clone is first presented / deleted, with FAKE_CLONE_ID,
FAKE_CLONE_WWID and FAKE_ORIGIN_ID in the environment.

Prints {"port": N} on standard output, then answers one JSON line for each
command line read from standard input:
  {"cmd": "fail", "method": M, "path": P, "status": S, "body": B, "times": N}
                                         (P a shell pattern, with or without the query)
  {"cmd": "expire_tokens", "after": N}   tokens die after N more requests
  {"cmd": "set", ...}                    replaces config values
  {"cmd": "log"} / {"cmd": "clear_log"} / {"cmd": "state"} / {"cmd": "violations"}
Every request is checked against the client's request table (method, path,
headers as sent, exact body); anything else is a violation, answered 400.
"""
import fnmatch
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()
config = {}
volumes = []       # dicts as answered, plus "_origin" for clones, "_polls"
snapshots = []     # {"id", "volume", "state", "_polls"}
tokens = set()
expire_after = None
failures = []
log = []
violations = []
counter = [0]


def next_id(prefix):
    counter[0] += 1
    return "%s%d" % (prefix, counter[0])


def public(record):
    return {k: v for k, v in record.items() if not k.startswith("_")}


def text(s):
    return json.dumps(s)[1:-1]


def run_hook(name, clone):
    argv = config.get(name)
    if not argv:
        return True
    env = dict(os.environ, FAKE_CLONE_ID=clone["id"], FAKE_CLONE_WWID=clone["_wwid"],
               FAKE_ORIGIN_ID=clone["_origin"])
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        violations.append("hook %s failed: %s" % (name, done.stdout.decode(errors="replace")))
        return False
    return True


class Refused(Exception):
    def __init__(self, status, message, violation=True):
        super().__init__(message)
        self.status = status
        self.violation = violation


def age(records, key):
    for r in records:
        limit = r.get("_ready_after", config.get(key, 0))
        r["_polls"] += 1
        if limit >= 0 and r["_polls"] >= limit:
            r["state"] = "ready"


def find(records, ident):
    for r in records:
        if r["id"] == ident:
            return r
    return None


def expect_body(body, expected):
    if body != expected:
        raise Refused(400, "body %r, expected %r" % (body, expected))


def login(body):
    try:
        data = json.loads(body)
    except ValueError:
        raise Refused(400, "login body is not JSON: %r" % body)
    if not isinstance(data, dict) or list(data) != ["username", "password"]:
        raise Refused(400, "login body members: %r" % body)
    expect_body(body, json.dumps(data, separators=(",", ":")))
    if config["users"].get(data["username"]) != data["password"]:
        raise Refused(401, "wrong credentials", violation=False)
    token = next_id("tok-")
    tokens.add(token)
    return 200, {"token": token}


def list_volumes(query):
    if query:
        raise Refused(400, "query on the volume list")
    age([v for v in volumes if "_origin" in v], "clone_ready_after")
    return 200, [public(v) for v in volumes]


def list_snapshots(query):
    m = re.fullmatch(r"volume=([^&]+)", query or "")
    if not m or find(volumes, m.group(1)) is None:
        raise Refused(400, "snapshot list query %r" % query)
    mine = [s for s in snapshots if s["volume"] == m.group(1)]
    age(mine, "snapshot_ready_after")
    return 200, [public(s) for s in mine]


def create_snapshot(body):
    m = re.fullmatch(r'\{ "comment" : "Kelvara snapshot", "volume" : "(.*)"\}', body, re.S)
    if not m:
        raise Refused(400, "snapshot body %r" % body)
    origin = find(volumes, m.group(1))
    if origin is None or "_origin" in origin:
        raise Refused(400, "snapshot of an unknown volume %r" % m.group(1))
    snap = {"id": next_id("snap-"), "volume": origin["id"], "state": "creating", "_polls": 0}
    snapshots.append(snap)
    return 200, {"id": snap["id"], "state": snap["state"]}


def create_clone(body):
    m = re.fullmatch(r'\{"alertThreshold": 1, "baseSnapshot": "(.*)", "name": "(.*)-kelvara-clone", '
                     r'"readCache":"(.*)", "writeCache":"(.*)" \}', body, re.S)
    if not m:
        raise Refused(400, "clone body %r" % body)
    snap_id, name, read_cache, write_cache = m.groups()
    snap = find(snapshots, snap_id)
    if snap is None or snap["state"] != "ready" or name != snap_id:
        raise Refused(400, "clone of snapshot %r that is not ready or misnamed" % snap_id)
    origin = find(volumes, snap["volume"])
    if (read_cache, write_cache) != (origin["readCache"], origin["writeCache"]):
        raise Refused(400, "clone caches differ from the origin's")
    counter[0] += 1
    wwid = "6145290%025x" % (0xc10e000 + counter[0])
    clone = {"id": next_id("vol-clone-"), "name": name + "-kelvara-clone",
             "wwid": ("naa." + wwid) if config.get("clone_wwid_naa") else wwid,
             "addressing": "indirect", "readCache": read_cache, "writeCache": write_cache,
             "state": "creating", "hosts": [], "ports": [], "_origin": origin["id"],
             "_snapshot": snap_id, "_wwid": wwid, "_polls": 0, "_presented": False}
    volumes.append(clone)
    return 200, {"id": clone["id"]}


def present(ident, member, body):
    clone = find(volumes, ident)
    if clone is None or "_origin" not in clone or clone["state"] != "ready":
        raise Refused(400, "add-%s for %r, not a ready clone" % (member, ident))
    try:
        names = json.loads(body)[member]
    except (ValueError, KeyError, TypeError):
        raise Refused(400, "add-%s body %r" % (member, body))
    expect_body(body, '{"%s":[ %s]}' % (member, ",".join('"%s"' % text(n) for n in names)))
    origin = find(volumes, clone["_origin"])
    if names != origin[member] or not names:
        raise Refused(400, "clone presented to %r, the origin to %r" % (names, origin[member]))
    clone[member] = names
    if not clone["_presented"]:
        clone["_presented"] = True
        if not run_hook("on_present", clone):
            raise Refused(500, "present hook failed", violation=False)
    return 204, None


def delete_volume(ident):
    clone = find(volumes, ident)
    if clone is None:
        raise Refused(404, "no volume %r" % ident, violation=False)
    if "_origin" not in clone:
        raise Refused(403, "deleting the origin volume %r" % ident)
    if clone["_presented"]:
        run_hook("on_delete", clone)
    volumes.remove(clone)
    return 204, None


def delete_snapshot(ident):
    snap = find(snapshots, ident)
    if snap is None:
        raise Refused(404, "no snapshot %r" % ident, violation=False)
    if any(v.get("_snapshot") == ident for v in volumes):
        raise Refused(409, "snapshot %r still has a clone" % ident)
    snapshots.remove(snap)
    return 204, None


ROUTES = [
    ("POST", r"/api/v1/login", lambda m, q, b: login(b)),
    ("GET", r"/api/v1/volumes", lambda m, q, b: list_volumes(q)),
    ("GET", r"/api/v1/volume-snapshots", lambda m, q, b: list_snapshots(q)),
    ("POST", r"/api/v1/volume-snapshots", lambda m, q, b: create_snapshot(b)),
    ("POST", r"/api/v1/volumes", lambda m, q, b: create_clone(b)),
    ("POST", r"/api/v1/volumes/([^/]+)/add-hosts", lambda m, q, b: present(m.group(1), "hosts", b)),
    ("POST", r"/api/v1/volumes/([^/]+)/add-ports", lambda m, q, b: present(m.group(1), "ports", b)),
    ("DELETE", r"/api/v1/volumes/([^/]+)", lambda m, q, b: delete_volume(m.group(1))),
    ("DELETE", r"/api/v1/volume-snapshots/([^/]+)", lambda m, q, b: delete_snapshot(m.group(1))),
]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def parse_request(self):
        # Keep the header lines as sent, to check their exact form.
        self.raw_headers = []
        original = self.rfile
        handler = self

        class Tee:
            def readline(self, *args):
                line = original.readline(*args)
                handler.raw_headers.append(line.decode("latin-1").rstrip("\r\n"))
                return line

            def __getattr__(self, name):
                return getattr(original, name)

        self.rfile = Tee()
        try:
            return super().parse_request()
        finally:
            self.rfile = original

    def raw_header(self, name):
        found = [h for h in self.raw_headers if h.lower().startswith(name.lower() + ":")]
        return found

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", errors="replace")
        path, _, query = self.path.partition("?")
        if config.get("echo") and path == "/slow":
            time.sleep(12)
        entry = {"method": self.command, "path": self.path, "body": body}
        with lock:
            log.append(entry)
            status, answer = self.dispatch(path, query, body)
            entry["status"] = status
        data = b"" if answer is None else (answer if isinstance(answer, bytes) else json.dumps(answer).encode())
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def dispatch(self, path, query, body):
        global expire_after
        if config.get("echo") and path in ("/echo", "/slow"):
            return 200, {"method": self.command, "headers": self.raw_headers[:-1], "body": body}
        try:
            for method, pattern, action in ROUTES:
                m = re.fullmatch(pattern, path)
                if m and method == self.command:
                    break
            else:
                raise Refused(404, "unexpected request %s %s" % (self.command, self.path))
            is_login = path == "/api/v1/login"
            content_type = self.raw_header("Content-Type")
            wanted = "Content-Type: application/json" if is_login else "Content-Type:application/json"
            if content_type != [wanted]:
                raise Refused(400, "header %r, expected %r" % (content_type, wanted))
            authorization = self.raw_header("Authorization")
            if is_login:
                if authorization:
                    raise Refused(400, "login with an Authorization header")
            else:
                if len(authorization) != 1 or not authorization[0].startswith("Authorization: Bearer "):
                    raise Refused(400, "Authorization header %r" % authorization)
                if authorization[0][len("Authorization: Bearer "):] not in tokens:
                    raise Refused(401, "token expired or unknown", violation=False)
                if expire_after is not None:
                    if expire_after == 0:
                        tokens.clear()
                        expire_after = None
                        raise Refused(401, "token expired", violation=False)
                    expire_after -= 1
            if self.command in ("GET", "DELETE") and body:
                raise Refused(400, "%s with a body" % self.command)
            for f in failures:
                if (f["method"] == self.command and f["times"] > 0
                        and (fnmatch.fnmatchcase(path, f["path"]) or fnmatch.fnmatchcase(self.path, f["path"]))):
                    f["times"] -= 1
                    return f["status"], f.get("body", "").encode()
            return action(m, query, body)
        except Refused as refused:
            if refused.violation:
                violations.append("%s %s: %s" % (self.command, self.path, refused))
            return refused.status, {"error": str(refused)}

    do_GET = do_POST = do_DELETE = do_PATCH = do_PUT = serve


def command(line):
    global expire_after
    c = json.loads(line)
    with lock:
        if c["cmd"] == "fail":
            failures.append({"method": c["method"], "path": c["path"], "status": c["status"],
                             "body": c.get("body", ""), "times": c.get("times", 1)})
        elif c["cmd"] == "expire_tokens":
            expire_after = c.get("after", 0)
        elif c["cmd"] == "set":
            config.update({k: v for k, v in c.items() if k != "cmd"})
        elif c["cmd"] == "log":
            return {"log": log}
        elif c["cmd"] == "clear_log":
            log.clear()
        elif c["cmd"] == "state":
            return {"volumes": [public(v) for v in volumes], "snapshots": [public(s) for s in snapshots]}
        elif c["cmd"] == "violations":
            return {"violations": violations}
        else:
            return {"error": "unknown command"}
    return {"ok": True}


def main():
    args = sys.argv[1:]
    with open(args[0]) as f:
        config.update(json.load(f))
    for v in config.get("volumes", []):
        volumes.append(dict(v))
    for s in config.get("snapshots", []):
        snapshots.append(dict(s, _polls=0))
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if "--tls" in args:
        i = args.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[i + 1], args[i + 2])
        if "--client-ca" in args:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args[args.index("--client-ca") + 1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(command(line)), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
