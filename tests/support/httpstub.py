#!/usr/bin/python3
"""An HTTP service for the tests of the external services: a JSON queue store kept in memory
(/qe/store, /qe/next, /qe/remove, /qe/queuesize) and, on any other path, "{}".

Steered by arguments (PATH is the request path without its query):
  --status PATH=CODE   answer CODE (with a short text body)
  --delay PATH=SECS    wait before answering
  --close PATH         close the connection without an answer
  --body PATH=HEX      answer these bytes with status 200
  --fail PATH=N        answer the first N requests to PATH with 500, then as usual
  --big PATH=N         answer an entry of exactly N bytes (a long MESSAGE) with status 200
  --record FILE        append every request to FILE (see below)

It listens on 127.0.0.1, port 0, and prints "PORT <n>" once it does.

Every request is recorded as it was understood by Python's own decoders, never by the system's:
  REQ <method> <path>
  ARG <name> <hex of the Latin-1 bytes of the decoded query value>
  BODY ok | BODY invalid
  M <member path> s:<hex of the Latin-1 bytes> | i:<integer> | u:<hex of UTF-8> | o:<other JSON>
  END
"""
import argparse
import json
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer


def pairs(values, convert):
    out = {}
    for v in values or []:
        path, _, rest = v.partition("=")
        out[path] = convert(rest)
    return out


parser = argparse.ArgumentParser()
parser.add_argument("--status", action="append")
parser.add_argument("--delay", action="append")
parser.add_argument("--close", action="append")
parser.add_argument("--body", action="append")
parser.add_argument("--fail", action="append")
parser.add_argument("--big", action="append")
parser.add_argument("--record")
opts = parser.parse_args()
STATUS = pairs(opts.status, int)
DELAY = pairs(opts.delay, float)
CLOSE = set(opts.close or [])
BODY = pairs(opts.body, bytes.fromhex)
FAIL = pairs(opts.fail, int)
BIG = pairs(opts.big, int)


def big(n):
    head, tail = b'{"ID": "1", "MESSAGE": "', b'"}'
    return head + b"x" * (n - len(head) - len(tail)) + tail

lock = threading.Lock()
entries = []  # [id, connector, qe, fetched]


def flatten(value, path, lines):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(v, f"{path}.{k}" if path else k, lines)
    elif isinstance(value, str):
        try:
            lines.append(f"M {path} s:{value.encode('latin-1').hex()}")
        except UnicodeEncodeError:
            lines.append(f"M {path} u:{value.encode('utf-8').hex()}")
    elif isinstance(value, int) and not isinstance(value, bool):
        lines.append(f"M {path} i:{value}")
    else:
        lines.append(f"M {path} o:{json.dumps(value)}")


def record(method, path, query, body):
    if not opts.record:
        return None
    lines = [f"REQ {method} {path}"]
    for name, values in urllib.parse.parse_qs(query, encoding="latin-1").items():
        for v in values:
            lines.append(f"ARG {name} {v.encode('latin-1').hex()}")
    parsed = None
    if body is not None:
        try:
            parsed = json.loads(body.decode("utf-8"))
            lines.append("BODY ok")
            flatten(parsed, "", lines)
        except ValueError:
            lines.append("BODY invalid")
    lines.append("END")
    with lock, open(opts.record, "a", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return parsed


def store(path, parsed, query):
    """The queue store: (status, body) for the path, or None for any other path."""
    with lock:
        if path == "/qe/store":
            qe, connector = parsed["qe"], parsed["connector"]
            entries[:] = [e for e in entries if e[0] != qe.get("ID")]
            entries.append([qe.get("ID"), connector, qe, False])
            return 200, b"{}"
        if path == "/qe/next":
            for e in entries:
                if e[1] == parsed["connector"] and not e[3]:
                    e[3] = True
                    return 200, json.dumps(e[2], ensure_ascii=False).encode("utf-8")
            return 200, b"{}"
        if path == "/qe/remove":
            entries[:] = [e for e in entries if e[0] != parsed["qeid"]]
            return 200, b"{}"
        if path == "/qe/queuesize":
            name = urllib.parse.parse_qs(query, encoding="latin-1").get("connector", [""])[0]
            return 200, str(sum(1 for e in entries if e[1] == name and not e[3])).encode()
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, method):
        path, _, query = self.path.partition("?")
        body = None
        if method == "POST":
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parsed = record(method, path, query, body)
        if path in DELAY:
            time.sleep(DELAY[path])
        if path in CLOSE:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        with lock:
            failing = FAIL.get(path, 0) > 0
            if failing:
                FAIL[path] -= 1
        if failing:
            status, out = 500, b"failing"
        elif path in STATUS:
            status, out = STATUS[path], b"status as told"
        elif path in BODY:
            status, out = 200, BODY[path]
        elif path in BIG:
            status, out = 200, big(BIG[path])
        else:
            if parsed is None and body is not None:
                status, out = 400, b"not JSON"
            else:
                try:
                    status, out = store(path, parsed, query) or (200, b"{}")
                except (KeyError, TypeError):
                    status, out = 400, b"bad request"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
