#!/usr/bin/python3
"""Loopback stand-in for the cloud's instance and command services.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output.

  cloud_server.py --log FILE [--cred KEY:SECRET[:TOKEN]]... [--expired KEY]...
                  [--mode MODE] [--cert FILE --key FILE]

Every request's signature is checked with botocore's own SigV4 signer from
the credentials given for its key id (and the session token must be the one
given); a request that fails the check gets 403 SignatureDoesNotMatch.
Requests of a key named by --expired then get the error ExpiredToken. Each
request is appended to FILE as one JSON line {"method", "path", "key",
"signed", "params" (the form fields), "json" (a JSON body), "target"}.

Instance service (form-encoded Action): DescribeInstances answers by MODE:
"normal" two reservations of three instances, "paged" the same six over
three pages, "none" no instance, "malformed" cut-off XML, "html" a text/html
page, "huge" a 100 MB answer, "many" ten million instances in one page,
"hang" never answers. StartInstances and StopInstances accept any id but
"i-bad" (InvalidInstanceID.NotFound). Command service (X-Amz-Target
AmazonSSM.SendCommand): accepted unless the instance is "i-bad"
(InvalidInstanceId). Anything else is answered 200 "ok" once signed.

Storage service (paths under /voxenta.user.data/, signed as "s3"): objects
are kept in a private temporary folder (beside FILE when given). ListObjectsV2 (pages of 1000,
continuation tokens), GetObject, PutObject, DeleteObject (NoSuchKey for a
missing key) and multipart upload (create, parts, complete, abort). Bodies of
PUTs stream into files as they arrive; an uploaded part stays a file of its
own and a completed upload is the list of its parts' files, as a real store
joins parts without copying them. Completion checks the listed parts and
their ETags (InvalidPart, InvalidPartOrder). With --log the body's SHA-256
is compared with the X-Amz-Content-SHA256 header of a signed request (400
XAmzContentSHA256Mismatch when they differ).
MODE "badsize" lists one more object of a size beyond 64 bits, "cut" cuts
listings off in the middle. --seed PREFIX:N stores N one-byte objects PREFIX0000 ...; --fail N answers the
first N object GETs and PUTs with 500 InternalError; --fail-part N answers
the first PUT of part number N with 500 InternalError; --stall-part N holds
the first PUT of part number N unanswered for 30 s (a transfer caught in the
middle); --unsigned PATH accepts
unsigned requests below PATH (a yardstick for benchmarks only). Log lines of
storage requests carry "time" (seconds).
"""
import atexit
import os
import shutil
import signal
import tempfile
import hashlib
import itertools
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, parse_qsl
from xml.etree import ElementTree

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from serving import serve


def options(name):
    return [sys.argv[i + 1] for i, arg in enumerate(sys.argv) if arg == name]


LOG = options("--log")[0] if options("--log") else None
MODE = (options("--mode") or ["normal"])[0]
CREDS = {}
for text in options("--cred"):
    parts = text.split(":")
    CREDS[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else None)
EXPIRED = set(options("--expired"))
# Beside the log when there is one, so a killed server leaves nothing behind
# outside its caller's folder.
STORE = tempfile.mkdtemp(prefix="cloudstore-", dir=os.path.dirname(os.path.abspath(LOG)) if LOG else None)
atexit.register(shutil.rmtree, STORE, True)
signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
OBJECTS = {}  # key -> [files in STORE], the object's bytes in order
UPLOADS = {}  # upload id -> (key, {part number: (file, etag)})
UPLOAD_IDS = itertools.count(1)
FAILS = [int((options("--fail") or ["0"])[0])]
FAIL_PARTS = set(int(n) for n in options("--fail-part"))
STALL_PARTS = set(int(n) for n in options("--stall-part"))
BUCKET = "/voxenta.user.data"
UNSIGNED = (options("--unsigned") or [None])[0]


def remove_files(names):
    for name in names:
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def set_object(key, names):
    """Under LOCK: the object is now these files; its earlier ones go."""
    remove_files(name for name in OBJECTS.get(key, []) if name not in names)
    OBJECTS[key] = names


def new_file():
    fd, name = tempfile.mkstemp(dir=STORE)
    return os.fdopen(fd, "wb", buffering=0), name


def put_object(key, data):
    f, name = new_file()
    with f:
        f.write(data)
    set_object(key, [name])


def object_size(key):
    return sum(os.path.getsize(name) for name in OBJECTS[key])


for text in options("--seed"):
    prefix, count = text.rsplit(":", 1)
    for i in range(int(count)):
        put_object("%s%04d" % (prefix, i), b"x")
LOCK = threading.Lock()
STATES = ["running", "stopped", "pending", "stopping", "running", "terminated"]


def instance_xml(index):
    return ("<item><instanceId>i-%05d</instanceId><instanceState><code>16</code><name>%s</name>"
            "</instanceState><tagSet/></item>" % (index, STATES[index % len(STATES)]))


def reservations_xml(first, groups):
    out = "<reservationSet>"
    index = first
    for size in groups:
        out += "<item><reservationId>r-%d</reservationId><instancesSet>" % index
        for _ in range(size):
            out += instance_xml(index)
            index += 1
        out += "</instancesSet></item>"
    return out + "</reservationSet>"


def check_signature(handler, body):
    """(key, None) when the signature holds, else (key, reason)."""
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return None, "no signature"
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key, day, region, service, terminal = fields["Credential"].split("/")
    if key not in CREDS:
        return key, "unknown key"
    secret, token = CREDS[key]
    amz_date = handler.headers.get("X-Amz-Date", "")
    if terminal != "aws4_request" or amz_date[:8] != day:
        return key, "bad scope"
    signed = fields["SignedHeaders"].split(";")
    if "host" not in signed or "x-amz-date" not in signed:
        return key, "host or date not signed"
    if token is not None and (handler.headers.get("X-Amz-Security-Token") != token
                              or "x-amz-security-token" not in signed):
        return key, "session token missing or wrong"
    headers = {name: ",".join(handler.headers.get_all(name) or []) for name in signed}
    # The query is decoded and encoded again by botocore, so a value the
    # client left unencoded ("+" for a plus) does not pass.
    path, _, query = handler.path.partition("?")
    request = AWSRequest(method=handler.command, url="http://" + handler.headers["Host"] + path,
                         headers=headers, data=body, params=parse_qsl(query, keep_blank_values=True))
    request.context["timestamp"] = amz_date
    signer = (S3SigV4Auth if service == "s3" else SigV4Auth)(Credentials(key, secret, token), service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if expected != fields["Signature"]:
        return key, "signature does not match"
    return key, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def error(self, code, name, message, as_json):
        if as_json:
            self.send(code, json.dumps({"__type": name + "Exception" if name == "ExpiredToken" else name,
                                        "message": message}), "application/x-amz-json-1.1")
        else:
            self.send(code, "<Response><Errors><Error><Code>%s</Code><Message>%s</Message></Error></Errors>"
                            "<RequestID>req-1</RequestID></Response>" % (name, message), "text/xml;charset=UTF-8")

    def stream(self, head, item, count, tail):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml;charset=UTF-8")
        self.send_header("Content-Length", str(len(head) + len(item) * count + len(tail)))
        self.end_headers()
        try:
            self.wfile.write(head)
            block = item * 10000
            for _ in range(count // 10000):
                self.wfile.write(block)
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def stream_body(self, length):
        """Writes the body into a new file of the store; (file name, SHA-256
        hex or None when not logging)."""
        digest = hashlib.sha256() if LOG else None
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        f, name = new_file()
        try:
            with f:
                left = length
                while left > 0:
                    n = self.rfile.readinto(view[:min(left, len(buffer))])
                    if not n:
                        raise ConnectionError("the body was cut short")
                    f.write(view[:n])
                    if digest:
                        digest.update(view[:n])
                    left -= n
        except BaseException:
            remove_files([name])
            raise
        return name, digest.hexdigest() if digest else None

    def handle_request(self):
        self.body_file = None
        try:
            self.handle_request_body()
        finally:
            if self.body_file:  # not taken into the store
                remove_files([self.body_file])

    def handle_request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.command == "PUT" and self.path.startswith(BUCKET + "/") and length:
            try:
                self.body_file, body_hash = self.stream_body(length)
            except ConnectionError:
                self.close_connection = True
                return None
            with open(self.body_file, "rb") as f:
                key, failure = check_signature(self, f)
            body = b""
        else:
            body = self.rfile.read(length) if length else b""
            body_hash = hashlib.sha256(body).hexdigest() if LOG else None
            key, failure = check_signature(self, body)
        claimed = self.headers.get("X-Amz-Content-SHA256")
        mismatch = (failure is None and body_hash is not None and claimed not in (None, "UNSIGNED-PAYLOAD")
                    and claimed != body_hash)
        if failure == "no signature" and UNSIGNED and self.path.startswith(UNSIGNED):
            failure = None  # the benchmark's curl yardstick
        target = self.headers.get("X-Amz-Target")
        form = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True) \
            if "x-www-form-urlencoded" in (self.headers.get("Content-Type") or "") else {}
        document = json.loads(body) if target else None
        if LOG:
            with LOCK, open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "key": key,
                                    "signed": failure is None, "reason": failure, "params": form,
                                    "json": document, "target": target,
                                    "sha256": body_hash, "time": time.time()}) + "\n")
        if failure:
            return self.error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match "
                              "the signature you provided (%s)" % failure, bool(target))
        if mismatch:
            return self.s3error(400, "XAmzContentSHA256Mismatch",
                                "The provided 'x-amz-content-sha256' header does not match what was computed.")
        if key in EXPIRED:
            return self.error(400, "ExpiredToken", "The security token included in the request is expired",
                              bool(target))
        if self.path.startswith(BUCKET):
            return self.storage(body)
        if target == "AmazonSSM.SendCommand":
            if document["InstanceIds"] == ["i-bad"]:
                return self.error(400, "InvalidInstanceId", "Instances [i-bad] not in a valid state", True)
            return self.send(200, json.dumps({"Command": {"CommandId": "cmd-1", "Status": "Pending"}}),
                             "application/x-amz-json-1.1")
        action = (form.get("Action") or [""])[0]
        if action == "DescribeInstances":
            return self.describe(form)
        if action in ("StartInstances", "StopInstances"):
            instance = (form.get("InstanceId.1") or [""])[0]
            if instance == "i-bad":
                return self.error(400, "InvalidInstanceID.NotFound",
                                  "The instance ID 'i-bad' does not exist", False)
            return self.send(200, "<%sResponse><requestId>req-1</requestId><instancesSet/></%sResponse>"
                             % (action, action), "text/xml;charset=UTF-8")
        self.send(200, "ok", "text/plain")

    def describe(self, form):
        head = "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
        tail = "</DescribeInstancesResponse>"
        if MODE == "hang":
            time.sleep(3600)
        elif MODE == "none":
            self.send(200, head + "<reservationSet/>" + tail, "text/xml;charset=UTF-8")
        elif MODE == "malformed":
            self.send(200, head + "<reservationSet><item><instancesSet>", "text/xml;charset=UTF-8")
        elif MODE == "html":
            self.send(200, "<html><body>" + reservations_xml(0, [3, 3]) + "</body></html>", "text/html")
        elif MODE == "huge":
            self.stream(head.encode(), b"<!-- padding padding padding padding padding padding padding -->\n",
                        100 * 1024 * 1024 // 65, tail.encode())
        elif MODE == "many":
            self.stream((head + "<reservationSet><item><instancesSet>").encode(),
                        b"<item><instanceId>i-1</instanceId></item>", 10000000,
                        ("</instancesSet></item></reservationSet>" + tail).encode())
        elif MODE == "paged":
            token = (form.get("NextToken") or [""])[0]
            page = {"": 0, "page-2": 1, "page-3": 2}[token]
            groups = [[3], [2], [1]][page]
            nxt = ["<nextToken>page-2</nextToken>", "<nextToken>page-3</nextToken>", ""][page]
            self.send(200, head + reservations_xml([0, 3, 5][page], groups) + nxt + tail, "text/xml;charset=UTF-8")
        else:
            self.send(200, head + reservations_xml(0, [3, 3]) + tail, "text/xml;charset=UTF-8")

    def storage(self, body):
        from urllib.parse import unquote, urlparse
        url = urlparse(self.path)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        key = unquote(url.path[len(BUCKET) + 1:])
        xml = "application/xml"
        if self.command == "PUT" and "uploadId" in query and query.get("partNumber", "").isdigit():
            number = int(query["partNumber"])
            with LOCK:
                stall = number in STALL_PARTS
                STALL_PARTS.discard(number)
            if stall:  # outside the lock: the other requests go on meanwhile
                time.sleep(30)
                return self.s3error(500, "InternalError", "We encountered an internal error")
        with LOCK:
            if key and self.command in ("GET", "PUT") and "uploadId" not in query and FAILS[0] > 0:
                FAILS[0] -= 1
                return self.s3error(500, "InternalError", "We encountered an internal error")
            if not key and self.command == "GET":
                prefix = query.get("prefix", "")
                keys = sorted(k for k in OBJECTS if k.startswith(prefix))
                start = int(query.get("continuation-token") or 0)
                page = keys[start:start + 1000]
                more = start + 1000 < len(keys)
                out = "<ListBucketResult><Name>voxenta.user.data</Name><KeyCount>%d</KeyCount>" % len(page)
                for k in page:
                    out += "<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (
                        k.replace("&", "&amp;").replace("<", "&lt;"), object_size(k))
                if MODE == "badsize":
                    out += "<Contents><Key>%shuge</Key><Size>99999999999999999999</Size></Contents>" % prefix
                if MODE == "cut":
                    return self.send(200, out[:len(out) // 2], xml)
                out += "<IsTruncated>%s</IsTruncated>" % ("true" if more else "false")
                if more:
                    out += "<NextContinuationToken>%d</NextContinuationToken>" % (start + 1000)
                return self.send(200, out + "</ListBucketResult>", xml)
            if self.command == "POST" and "uploads" in query:
                upload = "up-%d" % next(UPLOAD_IDS)
                UPLOADS[upload] = (key, {})
                return self.send(200, "<InitiateMultipartUploadResult><UploadId>%s</UploadId>"
                                 "</InitiateMultipartUploadResult>" % upload, xml)
            if "uploadId" in query:
                upload = UPLOADS.get(query["uploadId"])
                if upload is None or upload[0] != key:
                    return self.s3error(404, "NoSuchUpload", "The specified upload does not exist")
                parts = upload[1]
                if self.command == "PUT":
                    number = int(query["partNumber"])
                    if number in FAIL_PARTS:
                        FAIL_PARTS.discard(number)
                        return self.s3error(500, "InternalError", "We encountered an internal error")
                    name = self.take_body()
                    etag = secrets.token_hex(16)
                    if number in parts:
                        remove_files([parts[number][0]])
                    parts[number] = (name, etag)
                    self.send_response(200)
                    self.send_header("ETag", '"%s"' % etag)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                if self.command == "DELETE":
                    remove_files(name for name, _ in parts.values())
                    del UPLOADS[query["uploadId"]]
                    self.send_response(204)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                try:
                    listed = [(int(part.findtext("PartNumber")), (part.findtext("ETag") or "").strip('"'))
                              for part in ElementTree.fromstring(body).iter("Part")]
                except (ElementTree.ParseError, TypeError, ValueError):
                    return self.s3error(400, "MalformedXML", "The XML you provided was not well-formed")
                if not listed:
                    return self.s3error(400, "MalformedXML", "The XML you provided was not well-formed")
                if [n for n, _ in listed] != sorted(set(n for n, _ in listed)):
                    return self.s3error(400, "InvalidPartOrder", "The list of parts was not in ascending order")
                if any(n not in parts or parts[n][1] != etag for n, etag in listed):
                    return self.s3error(400, "InvalidPart", "One or more of the specified parts could not be found")
                names = [parts[n][0] for n, _ in listed]
                remove_files(name for name, _ in parts.values() if name not in names)
                set_object(key, names)
                del UPLOADS[query["uploadId"]]
                return self.send(200, "<CompleteMultipartUploadResult><Key>%s</Key>"
                                 "</CompleteMultipartUploadResult>" % key, xml)
            if self.command == "PUT":
                name = self.take_body()
                if name:
                    set_object(key, [name])
                else:
                    put_object(key, body)
                return self.send(200, "", "text/plain")
            if key not in OBJECTS:
                return self.s3error(404, "NoSuchKey", "The specified key does not exist.")
            if self.command == "DELETE":
                remove_files(OBJECTS.pop(key))
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            # Opened under the lock: a later PUT of the key does not change what is sent.
            files = [open(name, "rb") for name in OBJECTS[key]]
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(sum(os.fstat(f.fileno()).st_size for f in files)))
            self.end_headers()
            for f in files:
                shutil.copyfileobj(f, self.wfile, 1 << 20)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            for f in files:
                f.close()
        return None

    def take_body(self):
        """The file the body streamed into, now the store's; None when the
        body was read into memory."""
        name, self.body_file = self.body_file, None
        return name

    def s3error(self, code, name, message):
        self.send(code, "<Error><Code>%s</Code><Message>%s</Message></Error>" % (name, message), "application/xml")

    do_GET = handle_request
    do_POST = handle_request
    do_DELETE = handle_request
    do_PUT = handle_request


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
serve(server, (options("--cert") or [None])[0], (options("--key") or [None])[0])
