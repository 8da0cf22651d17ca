#!/usr/bin/python3
"""A stand-in session server for the client tests, on loopback only.

  session_server.py [--name NAME] [--code CODE] [--hash HASH] [--repeat-reply]

Binds a control port (TCP) and the session's datagram port (UDP) to the same
number on 127.0.0.1 and prints it as the first line of standard output. A
stream listener (TCP) takes the client's stream link; its port is the base
port plus the slot the server names (command "info").

The server answers Discovery with DiscoveryReply (name, code, hash; twice
with --repeat-reply), keeps the sequence numbers each client sent (the newest
33) and acknowledges them in the header of everything it sends, and records
every datagram it receives, decoded with struct "<4sIIIBBQIHH".

Control: one JSON object a line, answered by one JSON line.
  {"op": "info"}                  udp, tcpBase, slot, hash
  {"op": "slot", "slot": S}       the slot named to clients from now on
  {"op": "received", "since": N}  datagrams from N on: from, size, header
                                  fields, body (hex)
  {"op": "clients"}               the clients seen: [address, port, slot]
  {"op": "state", ...}            a new world state for client "to" (index,
                                  default 0): "set" {offset: hex} changes the
                                  fixed block, "sections" {index: hex} the
                                  sections; "base" the id to patch against
                                  (0: raw blocks), "shuffle", "drop" (groupIDs
                                  left out), "send" (false: only store it),
                                  "ack" (the header's ack, bits 0; default:
                                  what the server received).
                                  Answers id, block and form (hex: the fixed
                                  block and the section form) and fragments
  {"op": "resend", "id": I, ...}  sends stored state I again (same options)
  {"op": "datagram", ...}         a datagram to client "to": "type", "body"
                                  (hex), "sequence", "ack", "bits", "groupID",
                                  "groupSize", "slots", "magic"; "foreign"
                                  sends it from another socket
  {"op": "raw", "hex": H}         those bytes as one datagram (also "foreign")
  {"op": "stream", "hex": H, "chunks": [n...]}
                                  bytes on the stream link, cut into chunks
  {"op": "streamed"}              the bytes received on the stream link (hex)
  {"op": "relay", "on": B}        relay mode: a ProjectTransformation record
                                  (201) first in a client's ClientUpdate sets
                                  the server's state, which goes raw to every
                                  client at once
  {"op": "apply", "on": B}        apply mode: the records of every whole
                                  ClientUpdate that records.py models change
                                  the server's state (the block and sections
                                  answered as by "state"), which goes raw to
                                  every client at once; "applied" lists them
"""
import json
import os
import random
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bdelta  # noqa: E402
import records  # noqa: E402
import worldstate  # noqa: E402

HEADER = struct.Struct("<4sIIIBBQIHH")
MAX_DATAGRAM = 1400


def option(name, default=None):
    if name in sys.argv:
        i = sys.argv.index(name)
        return sys.argv[i + 1] if i + 1 < len(sys.argv) and not sys.argv[i + 1].startswith("--") else True
    return default


class Client:
    def __init__(self, address, slot):
        self.address = address
        self.slot = slot
        self.ack = 0
        self.kept = []

    def receive(self, sequence):
        self.ack = max(self.ack, sequence)
        self.kept = (self.kept + [sequence])[-33:]

    def bits(self):
        out = 0
        for s in self.kept:
            d = (self.ack - s - 1) & 0xFFFFFFFF
            if d <= 31:
                out |= 1 << d
        return out


class Server:
    def __init__(self):
        self.name = option("--name", "stand-in").encode()
        self.code = option("--code", "").encode()
        self.hash = option("--hash", worldstate.processor_hash()).encode()
        self.repeat = bool(option("--repeat-reply", False))
        for _ in range(50):
            self.control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.control.bind(("127.0.0.1", 0))
            port = self.control.getsockname()[1]
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.udp.bind(("127.0.0.1", port))
                break
            except OSError:
                self.control.close()
                self.udp.close()
        self.port = port
        self.control.listen(4)
        self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.foreign.bind(("127.0.0.1", 0))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.slot = 0
        self.clients = []
        self.received = []
        self.streamed = bytearray()
        self.links = []
        self.controls = {}
        self.sequence = 1
        self.relay = False
        self.apply = False
        self.applied = []
        self.block = bytearray(worldstate.pack_block(worldstate.default_values()))
        self.sections = worldstate.default_sections()
        self.states = {}
        self.next_id = 1

    # --- datagrams -------------------------------------------------------
    def client(self, address):
        for c in self.clients:
            if c.address == address:
                return c
        c = Client(address, self.slot)
        self.clients.append(c)
        return c

    def header(self, client, kind, group_id=0, group_size=1, sequence=None, ack=None, bits=None,
               slots=None, magic=b"vx01"):
        if sequence is None:
            sequence = self.sequence
            self.sequence += 1
        return HEADER.pack(magic, sequence, client.ack if ack is None else ack,
                           client.bits() if bits is None else bits, kind, 0, 0,
                           (1 << client.slot) if slots is None else slots, group_id, group_size)

    def on_datagram(self, data, address):
        entry = {"from": list(address), "size": len(data)}
        if len(data) >= HEADER.size:
            magic, seq, ack, bits, kind, retries, time, slots, gid, gsize = HEADER.unpack_from(data)
            entry.update(magic=magic.decode("latin-1"), sequence=seq, ack=ack, bits=bits, type=kind,
                         retries=retries, time=time, slots=slots, groupID=gid, groupSize=gsize,
                         body=data[HEADER.size:].hex())
            if magic == b"vx01" and kind == 101:
                reply = self.header(self.client(address), 102) + b"".join(
                    worldstate.pack_string(s) for s in (self.name, self.code, self.hash))
                for _ in range(2 if self.repeat else 1):
                    self.udp.sendto(reply, address)
            elif magic == b"vx01":
                c = self.client(address)
                c.receive(seq)
                if kind == 104 and self.relay and gsize == 1:
                    self.relay_records(data[HEADER.size:])
                if kind == 104 and self.apply and gsize == 1:
                    self.apply_records(data[HEADER.size:])
        self.received.append(entry)

    def relay_records(self, body):
        changed = False
        if len(body) >= 68 and struct.unpack_from("<I", body)[0] == 201:
            matrix = body[4:68]
            if any(matrix):
                self.block[4:68] = matrix
                changed = True
        if changed:
            for c in self.clients:
                self.send_state(c, self.new_state(), base=0)

    def apply_records(self, body):
        changed = False
        for kind, tokens, payload in records.split(body):
            if records.apply(self.block, self.sections, kind, tokens, payload):
                self.applied.append(kind)
                changed = True
        if changed:
            sid = self.new_state()
            for c in self.clients:
                self.send_state(c, sid, base=0)

    # --- world states ----------------------------------------------------
    def form(self, sections):
        offsets, stream = worldstate.join_sections(sections)
        return worldstate.pack_sections(offsets, stream)

    def new_state(self, changes=None, sections=None):
        for offset, data in (changes or {}).items():
            raw = bytes.fromhex(data)
            self.block[int(offset):int(offset) + len(raw)] = raw
        for index, data in (sections or {}).items():
            self.sections[int(index)] = bytes.fromhex(data)
        sid = self.next_id
        self.next_id += 1
        self.states[sid] = (bytes(self.block), self.form(self.sections))
        return sid

    def send_state(self, client, sid, base=0, shuffle=False, drop=(), sid_field=None, ack=None):
        block, form = self.states[sid]
        if base:
            old_block, old_form = self.states[base]
            fixed, sections = bdelta.diff(old_block, block), bdelta.diff(old_form, form)
        else:
            fixed, sections = block, form
        rest = struct.pack("<II", base, len(fixed)) + fixed + struct.pack("<I", len(sections)) + sections
        lead = struct.pack("<II", client.slot, sid if sid_field is None else sid_field)
        room = MAX_DATAGRAM - HEADER.size - len(lead)
        pieces = [rest[i:i + room] for i in range(0, len(rest), room)]
        sequence = self.sequence
        self.sequence += 1
        bits = None if ack is None else 0
        datagrams = [(i, self.header(client, 103, i, len(pieces), sequence=sequence, ack=ack, bits=bits) + lead + p)
                     for i, p in enumerate(pieces)]
        if shuffle:
            random.Random(sid).shuffle(datagrams)
        for i, d in datagrams:
            if i not in drop:
                self.udp.sendto(d, client.address)
        return len(pieces)

    # --- control ---------------------------------------------------------
    def target(self, command):
        return self.clients[int(command.get("to", 0))]

    def handle(self, command):
        op = command["op"]
        if op == "info":
            return {"udp": self.port, "tcpBase": self.listener.getsockname()[1] - self.slot,
                    "slot": self.slot, "hash": self.hash.decode()}
        if op == "slot":
            self.slot = int(command["slot"])
            return {"tcpBase": self.listener.getsockname()[1] - self.slot}
        if op == "received":
            return {"datagrams": self.received[int(command.get("since", 0)):]}
        if op == "clients":
            return {"clients": [[c.address[0], c.address[1], c.slot] for c in self.clients]}
        if op in ("state", "resend"):
            if op == "state":
                sid = self.new_state(command.get("set"), command.get("sections"))
            else:
                sid = int(command["id"])
            count = 0
            if command.get("send", True):
                count = self.send_state(self.target(command), sid, int(command.get("base", 0)),
                                        bool(command.get("shuffle")), set(command.get("drop", [])),
                                        ack=command.get("ack"))
            block, form = self.states[sid]
            return {"id": sid, "block": block.hex(), "form": form.hex(), "fragments": count}
        if op == "datagram":
            c = self.target(command)
            data = self.header(c, int(command.get("type", 100)), int(command.get("groupID", 0)),
                               int(command.get("groupSize", 1)), command.get("sequence"),
                               command.get("ack"), command.get("bits"), command.get("slots"),
                               command.get("magic", "vx01").encode()) + bytes.fromhex(command.get("body", ""))
            (self.foreign if command.get("foreign") else self.udp).sendto(data, c.address)
            return {"size": len(data)}
        if op == "raw":
            data = bytes.fromhex(command["hex"])
            (self.foreign if command.get("foreign") else self.udp).sendto(data, self.target(command).address)
            return {"size": len(data)}
        if op == "stream":
            data = bytes.fromhex(command["hex"])
            chunks = command.get("chunks") or [len(data)]
            at = 0
            for n in chunks:
                for link in self.links:
                    link.sendall(data[at:at + n])
                at += n
                select.select([], [], [], 0.02)  # lets the pieces arrive apart
            return {"links": len(self.links)}
        if op == "streamed":
            return {"hex": bytes(self.streamed).hex(), "links": len(self.links)}
        if op == "relay":
            self.relay = bool(command.get("on", True))
            return {}
        if op == "apply":
            self.apply = bool(command.get("on", True))
            return {}
        if op == "applied":
            return {"kinds": self.applied, "block": bytes(self.block).hex(),
                    "form": self.form(self.sections).hex()}
        return {"error": "unknown op " + op}

    def run(self):
        print(self.port, flush=True)
        while True:
            readers = [self.control, self.udp, self.listener] + list(self.controls) + self.links
            ready, _, _ = select.select(readers, [], [], 1.0)
            for r in ready:
                if r is self.control:
                    conn, _ = r.accept()
                    self.controls[conn] = b""
                elif r is self.listener:
                    conn, _ = r.accept()
                    self.links.append(conn)
                elif r is self.udp:
                    data, address = r.recvfrom(65536)
                    self.on_datagram(data, address)
                elif r in self.links:
                    data = r.recv(65536)
                    if not data:
                        self.links.remove(r)
                        r.close()
                    else:
                        self.streamed += data
                else:
                    data = r.recv(65536)
                    if not data:
                        del self.controls[r]
                        r.close()
                        continue
                    self.controls[r] += data
                    while b"\n" in self.controls[r]:
                        line, self.controls[r] = self.controls[r].split(b"\n", 1)
                        try:
                            answer = self.handle(json.loads(line))
                        except Exception as error:  # the test reads the reason
                            answer = {"error": repr(error)}
                        r.sendall(json.dumps(answer).encode() + b"\n")


if __name__ == "__main__":
    Server().run()
