#!/usr/bin/python3
"""A loopback S3-style server for tests.

It checks each PUT the way the service does: the presigned query (algorithm, credential, date,
expiry, signed headers), the canonical request rebuilt from the raw request line (the path decoded
and encoded again, as the service computes it), the query and the Host header, the HMAC-SHA256
signing chain with its own copy of the secret, a Content-Length equal to the bytes received, and
no Authorization or X-Amz- header. The signature is checked twice: by the code below and by
botocore's query-string signer (Debian's python3-botocore), so that a fault shared by the program's
signer and this peer cannot pass. Good objects are stored under --store/objects/<bucket>/<key>
and served back by GET at the same address; anything else gets 403 with an S3-style XML error (a
refused signature with the service's full-size body, the request it signed in hexadecimal).

Other routes for tests:
  /__hang...            reads the request head and never answers (bounded to 10 minutes)
  POST /__answer/<code> answers that status with the request's body as its body
  GET /__redirect/<n>/<path> redirects (302) to /__redirect/<n-1>/<path>, and at 0 to /<path>
  GET /__bytes/<n>      answers 200 with n bytes
With --cert and --key it speaks https. With --sink, PUT bodies are drained and dropped and 200 is answered without checks (benchmarks).

Prints "PORT <n>" on its first line once it listens on 127.0.0.1.
"""
import argparse
import datetime
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def quote(text, safe):
    return urllib.parse.quote(text, safe=safe)


def signing_key(secret, date, region):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    k = hmac.new(k, region.encode(), hashlib.sha256).digest()
    k = hmac.new(k, b"s3", hashlib.sha256).digest()
    return hmac.new(k, b"aws4_request", hashlib.sha256).digest()


def reference_signature(scheme, host, canonical_path, params, access, secret, region):
    """botocore's signature of the presigned PUT at this path, at the request's own time."""
    auth = S3SigV4QueryAuth(Credentials(access, secret), "s3", region, expires=int(params["X-Amz-Expires"]))
    request = AWSRequest(method="PUT", url="%s://%s%s" % (scheme, host, canonical_path))
    request.context["timestamp"] = params["X-Amz-Date"]
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    return auth.signature(auth.string_to_sign(request, canonical), request)


def spaced_hex(text):
    return " ".join("%02x" % b for b in text.encode())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def deny(self, code, message, extra=""):
        # The body is read first, so that the client sees the answer rather than a reset connection.
        if not self.body_read and self.headers.get("Content-Length", "0").isdigit():
            self.read_body(keep=False)
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>%s'
            "<RequestId>4442587FB7D0A2F9</RequestId><HostId>%s</HostId></Error>"
            % (code, message, extra, "Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==")
        ).encode()
        self.close_connection = True
        self.reply(403, body)

    body_read = False

    def read_body(self, keep=True):
        self.body_read = True
        length = self.headers.get("Content-Length")
        if length is None:
            return None
        remaining = int(length)
        chunks = []
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
            if keep and not self.server.sink:
                chunks.append(chunk)
        if remaining:
            return None
        return b"".join(chunks)

    def hang(self):
        self.close_connection = True
        time.sleep(600)

    def do_POST(self):
        if self.path.startswith("/__hang"):
            return self.hang()
        if self.path.startswith("/__answer/"):
            status = int(self.path.split("/")[2])
            body = self.read_body() or b""
            return self.reply(status, body, "text/plain")
        self.reply(404)

    def do_GET(self):
        if self.path.startswith("/__hang"):
            return self.hang()
        if self.path.startswith("/__redirect/"):
            count, _, rest = self.path[len("/__redirect/") :].partition("/")
            left = int(count)
            self.send_response(302)
            self.send_header("Location", "/__redirect/%d/%s" % (left - 1, rest) if left > 0 else "/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/__bytes/"):
            try:
                self.reply(200, b"k" * int(self.path[len("/__bytes/") :]), "application/octet-stream")
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client stopped reading, as a test may
            return
        # A stored object, at its public address: /<bucket>/<key>, the path percent-decoded once.
        raw_path = self.path.partition("?")[0]
        objects = os.path.join(self.server.store, "objects")
        target = os.path.normpath(os.path.join(objects, urllib.parse.unquote(raw_path).lstrip("/")))
        if target.startswith(objects + os.sep) and not target.endswith(".content-type") and os.path.isfile(target):
            with open(target, "rb") as f:
                body = f.read()
            return self.reply(200, body, "application/octet-stream")
        self.reply(
            404,
            b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchKey</Code>'
            b"<Message>The specified key does not exist.</Message></Error>",
        )

    def do_PUT(self):
        if self.path.startswith("/__hang") or "/__hang/" in self.path:
            return self.hang()
        if self.server.sink:
            self.read_body()
            return self.reply(200)
        raw_path, _, raw_query = self.path.partition("?")
        host = self.headers.get("Host", "")
        record = {"path": raw_path, "host": host, "headers": [[k, v] for k, v in self.headers.items()]}
        with open(os.path.join(self.server.store, "last_request.json"), "w") as f:
            json.dump(record, f)

        for name in self.headers.keys():
            if name.lower() == "authorization" or name.lower().startswith("x-amz-"):
                return self.deny("InvalidArgument", "Only one auth mechanism allowed")
        params = {}
        for pair in raw_query.split("&") if raw_query else []:
            name, _, value = pair.partition("=")
            params[urllib.parse.unquote(name)] = urllib.parse.unquote(value)
        for needed in (
            "X-Amz-Algorithm",
            "X-Amz-Credential",
            "X-Amz-Date",
            "X-Amz-Expires",
            "X-Amz-SignedHeaders",
            "X-Amz-Signature",
        ):
            if needed not in params:
                return self.deny("AccessDenied", "Query-string authentication requires " + needed)
        if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
            return self.deny("AuthorizationQueryParametersError", "Unsupported algorithm")
        if params["X-Amz-SignedHeaders"] != "host":
            return self.deny("AuthorizationQueryParametersError", "Only host is signed here")
        parts = params["X-Amz-Credential"].split("/")
        if len(parts) != 5 or parts[3] != "s3" or parts[4] != "aws4_request":
            return self.deny("AuthorizationQueryParametersError", "Malformed credential")
        access, date, region = parts[0], parts[1], parts[2]
        if access != self.server.access_key:
            return self.deny("InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        if region != self.server.region:
            return self.deny("AuthorizationQueryParametersError", "Wrong region")
        stamp = params["X-Amz-Date"]
        try:
            when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
            expires = int(params["X-Amz-Expires"])
        except ValueError:
            return self.deny("AuthorizationQueryParametersError", "Malformed date or expiry")
        if stamp[:8] != date or not (1 <= expires <= 604800):
            return self.deny("AuthorizationQueryParametersError", "Date or expiry out of range")
        now = datetime.datetime.now(datetime.timezone.utc)
        if now > when + datetime.timedelta(seconds=expires):
            return self.deny("AccessDenied", "Request has expired")
        if when > now + datetime.timedelta(minutes=15):
            return self.deny("AccessDenied", "Request is not valid yet")

        # The canonical request, rebuilt: the path decoded and encoded once more segment by
        # segment, the query without the signature sorted by encoded name.
        canonical_path = quote(urllib.parse.unquote(raw_path), "/-_.~")
        query = sorted((quote(k, "-_.~"), quote(v, "-_.~")) for k, v in params.items() if k != "X-Amz-Signature")
        canonical_query = "&".join("%s=%s" % kv for kv in query)
        canonical = "\n".join(
            ["PUT", canonical_path, canonical_query, "host:" + host.strip(), "", "host", "UNSIGNED-PAYLOAD"]
        )
        scope = "%s/%s/s3/aws4_request" % (date, region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        expected = hmac.new(signing_key(self.server.secret, date, region), to_sign.encode(), hashlib.sha256).hexdigest()
        scheme = "https" if self.server.tls else "http"
        reference = reference_signature(
            scheme, host.strip(), canonical_path, params, access, self.server.secret, region
        )
        if not (
            hmac.compare_digest(expected, params["X-Amz-Signature"])
            and hmac.compare_digest(reference, params["X-Amz-Signature"])
        ):
            # The service's answer, in full: the request it signed follows the message, in hexadecimal too.
            extra = (
                "<AWSAccessKeyId>%s</AWSAccessKeyId><StringToSign>%s</StringToSign>"
                "<SignatureProvided>%s</SignatureProvided><StringToSignBytes>%s</StringToSignBytes>"
                "<CanonicalRequest>%s</CanonicalRequest><CanonicalRequestBytes>%s</CanonicalRequestBytes>"
                % (
                    access,
                    to_sign,
                    params["X-Amz-Signature"],
                    spaced_hex(to_sign),
                    canonical.replace("&", "&amp;"),
                    spaced_hex(canonical),
                )
            )
            return self.deny(
                "SignatureDoesNotMatch",
                "The request signature we calculated does not match the "
                "signature you provided. Check your key and signing method.",
                extra,
            )

        body = self.read_body()
        if body is None:
            return self.deny(
                "IncompleteBody",
                "You did not provide the number of bytes specified by the " "Content-Length HTTP header",
            )
        # The bucket: in front of the host name (virtual-hosted) or the first path segment.
        host_name = host.rsplit(":", 1)[0]
        decoded = urllib.parse.unquote(raw_path)
        if host_name.endswith(".localhost"):
            bucket, key = host_name[: -len(".localhost")], decoded.lstrip("/")
        else:
            bucket, _, key = decoded.lstrip("/").partition("/")
        target = os.path.normpath(os.path.join(self.server.store, "objects", bucket, key))
        if not target.startswith(os.path.join(self.server.store, "objects") + os.sep):
            return self.deny("InvalidArgument", "Bad key")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(body)
        with open(target + ".content-type", "w") as f:
            f.write(self.headers.get("Content-Type", ""))
        self.send_response(200)
        self.send_header("ETag", '"%s"' % hashlib.md5(body).hexdigest())
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--access-key", default="AKIDEXAMPLE")
    parser.add_argument("--secret", default="secret")
    parser.add_argument("--region", default="auto")
    parser.add_argument("--store", default=".")
    parser.add_argument("--sink", action="store_true")
    parser.add_argument("--cert", help="serve https with this certificate chain (PEM)")
    parser.add_argument("--key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.access_key, server.secret, server.region = args.access_key, args.secret, args.region
    server.store, server.sink, server.tls = args.store, args.sink, bool(args.cert)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
