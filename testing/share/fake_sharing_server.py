#!/usr/bin/python3
"""A loopback sharing server for tests.

It checks what the real server checks, on its own: the bearer account key; the device headers
x-kivo-device (43 characters of unpadded URL-safe base64), x-kivo-timestamp (within 300 s of now)
and x-kivo-signature (86 characters), an Ed25519 signature over the KIVO-SIG-V1 text it rebuilds
from the raw request path and the body it received, by a device it knows. Failures are answered
401 {"error":{"code":"DEVICE_...","message":...}} (or UNAUTHORIZED for the key).

Every request is logged as one JSON line to <store>/requests.jsonl (method, path, headers, body as
latin-1 text, whether it was signed). Uploaded files go to <store>/uploads/<clip id>.

--mode chooses how clips are processed:
  share        the completion answer carries the share link
  ready:N      the completion answers no link; the N-th poll answers READY with a link
  ready-empty  the first poll answers READY with an empty link
  ready-nourl  the first poll answers READY without a link
  failed       the first poll answers FAILED
  gone         the first poll answers 404
  processing   polls always answer PROCESSING
  no-clip-id, no-upload-url, dot-clip-id, file-url
                the upload-url answer is incomplete or hostile
  sink         upload bodies are drained and dropped (benchmarks)
--routes FILE names a JSON list of scripted answers, read again for every request and tried before
the routes above: {"method", "path", "status", "body" (a JSON value), "raw" (a text body), "auth"
("none": no key or signature checked; else both as usual), "delay" (seconds before answering), "echo"
("text": the request line, headers and body as the whole answer; "json": the same as the text of
"echo" beside the keys of "body")}.
GET /v1/health answers 200 without any check unless a scripted answer says otherwise.
Prints "PORT <n>" on its first line once it listens on 127.0.0.1.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

B64 = re.compile(r"^[A-Za-z0-9_-]+$")


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self, keep=True):
        length = int(self.headers.get("Content-Length", "0"))
        chunks = []
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 20))
            if not chunk:
                break
            length -= len(chunk)
            if keep:
                chunks.append(chunk)
        return b"".join(chunks), length == 0

    def log_request_line(self, body, signed):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "signed": signed,
        }
        with self.server.lock:
            with open(os.path.join(self.server.store, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def device_error(self, code, message):
        self.send_json(401, {"error": {"code": code, "message": message}})

    # Checks the device headers; answers the error sent, or None when the request may go on.
    def check_signature(self, body, required):
        device = self.headers.get("x-kivo-device")
        stamp = self.headers.get("x-kivo-timestamp")
        signature = self.headers.get("x-kivo-signature")
        if device is None and stamp is None and signature is None:
            if required:
                self.device_error("DEVICE_SIGNATURE_REQUIRED", "This request must be signed by a device.")
                return "missing"
            return None
        if not device or len(device) != 43 or not B64.match(device):
            self.device_error("DEVICE_KEY_MALFORMED", "The device key is malformed.")
            return "device"
        if not signature or len(signature) != 86 or not B64.match(signature):
            self.device_error("DEVICE_SIGNATURE_MALFORMED", "The signature is malformed.")
            return "signature"
        if not stamp or not stamp.isdigit() or abs(int(stamp) - time.time()) > 300:
            self.device_error("DEVICE_TIMESTAMP_SKEW", "The request time is too far from the server's.")
            return "time"
        text = "\n".join(["KIVO-SIG-V1", self.command.upper(), self.path, stamp, hashlib.sha256(body).hexdigest()])
        try:
            Ed25519PublicKey.from_public_bytes(b64decode(device)).verify(b64decode(signature), text.encode())
        except (InvalidSignature, ValueError):
            self.device_error("DEVICE_SIGNATURE_INVALID", "The device signature does not match.")
            return "invalid"
        if self.server.devices and device not in self.server.devices:
            self.device_error("DEVICE_UNKNOWN", "This device is not registered.")
            return "unknown"
        return None

    def check_bearer(self):
        if self.headers.get("Authorization") != "Bearer " + self.server.api_key:
            self.send_json(401, {"error": {"code": "UNAUTHORIZED", "message": "Invalid Kivo key."}})
            return False
        return True

    def scripted_route(self):
        if not self.server.routes:
            return None
        try:
            with open(self.server.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            return None
        for route in routes:
            if route.get("method", "GET") == self.command and route.get("path") == self.path:
                return route
        return None

    def handle_any(self):
        path = self.path
        mode = self.server.mode
        if path.startswith("/upload/"):
            body, whole = self.read_body(keep=mode != "sink")
            self.log_request_line(b"", False)
            if not whole:
                return self.send_json(400, {"error": {"code": "INCOMPLETE", "message": "Short body."}})
            if mode != "sink":
                os.makedirs(os.path.join(self.server.store, "uploads"), exist_ok=True)
                name = path[len("/upload/") :].replace("/", "_")
                with open(os.path.join(self.server.store, "uploads", name), "wb") as f:
                    f.write(body)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body, _ = self.read_body()
        signed = self.headers.get("x-kivo-signature") is not None
        self.log_request_line(body, signed)
        route = self.scripted_route()
        if route is not None:
            if route.get("auth") != "none":
                if not self.check_bearer():
                    return
                if self.check_signature(body, required=self.server.require_signature):
                    return
            time.sleep(float(route.get("delay", 0)))
            if route.get("echo"):
                # A server that answers with what it was sent: the request line, every header and
                # the body, as text ("text") or in a JSON object under "echo" next to "body".
                head = "%s %s %s\r\n%s\r\n" % (self.command, self.path, self.request_version, self.headers)
                echoed = head + body.decode("latin-1")
                if route["echo"] == "text":
                    data = echoed.encode()
                else:
                    data = json.dumps(dict(route.get("body") or {}, echo=echoed)).encode()
            elif "raw" in route:
                data = route["raw"].encode()
            elif "body" in route:
                data = json.dumps(route["body"]).encode()
            else:
                data = b""
            self.send_response(int(route.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if path == "/v1/health" and self.command == "GET":
            return self.send_json(200, {"status": "ok"})
        if path in ("/v1/auth/device", "/v1/auth/register"):
            if self.check_signature(body, required=True):
                return
            return self.send_json(200, {"api_key": "issued-key"})
        if not self.check_bearer():
            return
        if self.check_signature(body, required=self.server.require_signature):
            return
        if path == "/v1/me" and self.command == "GET":
            return self.send_json(200, {"data": {"username": "tester"}})
        if path == "/v1/clips/upload-url" and self.command == "POST":
            port = self.server.server_address[1]
            data = {"clip_id": "clip 1/a", "upload_url": "http://127.0.0.1:%d/upload/clip-1" % port}
            if mode == "no-clip-id":
                del data["clip_id"]
            if mode == "dot-clip-id":
                data["clip_id"] = ".."
            if mode == "no-upload-url":
                del data["upload_url"]
            if mode == "file-url":
                data["upload_url"] = "file://" + os.path.join(self.server.store, "written-by-client")
            return self.send_json(200, {"data": data})
        m = re.match(r"^/v1/clips/([^/]+)(/complete)?$", path)
        if m and m.group(2) and self.command == "POST":
            if mode in ("share", "sink"):
                return self.send_json(200, {"data": {"share_url": "https://share.example/c/1"}})
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if m and self.command == "GET":
            with self.server.lock:
                self.server.polls += 1
                polls = self.server.polls
            if mode.startswith("ready:"):
                if polls >= int(mode.split(":")[1]):
                    return self.send_json(200, {"data": {"status": "READY", "share_url": "https://share.example/c/2"}})
                return self.send_json(200, {"data": {"status": "ready" if polls == 1 else "PROCESSING"}})
            if mode == "ready-empty":
                return self.send_json(200, {"data": {"status": "READY", "share_url": ""}})
            if mode == "ready-nourl":
                return self.send_json(200, {"data": {"status": "READY"}})
            if mode == "failed":
                return self.send_json(200, {"data": {"status": "FAILED"}})
            if mode == "gone":
                return self.send_json(404, {"error": {"code": "DEVICE_NOT_READ", "message": "not read"}})
            return self.send_json(200, {"data": {"status": "PROCESSING"}})
        self.send_json(404, {"error": {"code": "NOT_FOUND", "message": "No such endpoint."}})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--api-key", default="account-key")
    parser.add_argument("--device", action="append", default=[])
    parser.add_argument("--require-signature", action="store_true")
    parser.add_argument("--mode", default="share")
    parser.add_argument("--store", default=".")
    parser.add_argument("--routes", default="")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.api_key, server.devices, server.mode, server.store = args.api_key, set(args.device), args.mode, args.store
    server.require_signature = args.require_signature
    server.routes = args.routes
    server.lock, server.polls = threading.Lock(), 0
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
