#!/usr/bin/python3
"""An HTTPS update server for tests, on 127.0.0.1 with a test-only certificate.

    update_server.py CERT KEY FOLDER

GET /v1/app/update/...: answers with FOLDER/answer (first line: the status; the rest: the body) and
appends the path to FOLDER/requests. Any other GET path: the file FOLDER/files/<name>, its request's
User-Agent appended to FOLDER/agents; when FOLDER/files/<name>.location exists, a redirect (302) to
the address it holds instead (none named when it is empty). Prints "port N" when it listens.
"""
import http.server
import os
import ssl
import sys

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/v1/app/update/"):
            with open(os.path.join(folder, "requests"), "a") as log:
                log.write(self.path + "\n")
            with open(os.path.join(folder, "answer"), "rb") as answer:
                status, _, body = answer.read().partition(b"\n")
            self.send_response(int(status))
            if int(status) != 204:
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if int(status) != 204:
                self.wfile.write(body)
            return
        name = os.path.basename(self.path)
        path = os.path.join(folder, "files", name)
        with open(os.path.join(folder, "agents"), "a") as log:
            log.write(self.headers.get("User-Agent", "(none)") + "\n")
        if name and os.path.isfile(path + ".location"):
            with open(path + ".location") as f:
                location = f.read().strip()
            self.send_response(302)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
