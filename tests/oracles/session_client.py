#!/usr/bin/python3
"""A session client emulator for the multiplayer server tests, on loopback.

Written from docs/session_packets.md: datagrams are the magic "vx01", a
30-byte little-endian header and a body; stream messages are a u64 length
(its own eight bytes included) and one change record.

  session_client.py SCENARIO UDP_PORT TCP_PORTS [ARG...]

TCP_PORTS lists the server's 32 stream ports, comma-separated. Each
scenario prints key=value lines (and "error=..." with exit status 1 when the
server does not answer as expected):

  table       discovery, first keep-alive, fragments sent 2, 0, 1, a new
              group dropping the open group of its type only, a stream chunk
              holding a keep-alive and a message, and the 32nd client
  deltas      message layout, voice messages, acknowledgements by keep-alive
              and by a type-104 datagram, deltas against the acknowledged
              state (checked against another client's full state), and block
              2 grown by 5000 and 5001 bytes
  share       two clients: a head transform and a name travel from the first
              to the second; an image of ARG[0] bytes sent on the first's
              stream link reaches the second once, and a third client joining
              later gets it too
  bad         a burst of hostile datagrams and stream bytes, then one keep-alive
              that must still be answered
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bdelta  # noqa: E402

HEADER = struct.Struct("<4sIIIBBQIHH")  # magic and the 30-byte header
KEEP_ALIVE, DISCOVERY, DISCOVERY_REPLY, WORLD_STATE, CLIENT_UPDATE = 100, 101, 102, 103, 104
HEAD_TRANSFORM, USER_GEOMETRY, USER_NAMES, USER_AFFILIATIONS = 204, 505, 510, 511
USER_AUDIO, SUPPLEMENTAL_IMAGE = 400, 700
MAX_DATAGRAM = 1400
FRAGMENT_ROOM = MAX_DATAGRAM - 38
SECTIONS = 29


def datagram(kind, body=b"", sequence=0, ack=0, bits=0, group_id=0, group_size=1):
    return HEADER.pack(b"vx01", sequence, ack, bits, kind, 0, int(time.time()), 0, group_id, group_size) + body


def record(kind, payload):
    return struct.pack("<I", kind) + payload


def string(data):
    return struct.pack("<i", len(data)) + data


def user_string(kind, text, slot=0):
    return record(kind, struct.pack("<I", slot) + string(text))


def pattern(n, seed):
    return bytes((i * 31 + seed) % 251 for i in range(n))


def stream_message(rec):
    return struct.pack("<Q", len(rec) + 8) + rec


def sections(block2):
    """The 29 sections of a serialised large-record store."""
    (count,) = struct.unpack_from("<Q", block2, 0)
    offsets = list(struct.unpack_from("<%dQ" % count, block2, 8))
    (size,) = struct.unpack_from("<Q", block2, 8 + 8 * count)
    stream = block2[16 + 8 * count:16 + 8 * count + size]
    offsets += [size] * (SECTIONS - count)
    ends = offsets[1:] + [size]
    return [stream[a:b] for a, b in zip(offsets, ends)]


def string_list(section):
    (count,) = struct.unpack_from("<i", section, 0)
    at, items = 4, []
    for _ in range(count):
        (n,) = struct.unpack_from("<i", section, at)
        items.append(section[at + 4:at + 4 + n])
        at += 4 + n
    return items


class Message:
    """One type-103 message, joined from its datagrams."""

    def __init__(self):
        self.parts = {}  # groupID -> (sequence, size, bytes after slot and state id)
        self.size = None
        self.slot = None
        self.state = None
        self.arrival = None

    def complete(self):
        return self.size is not None and len(self.parts) == self.size

    def body(self):
        return b"".join(self.parts[i][2] for i in range(self.size))

    def blocks(self):
        """(base id, part 1, part 2)."""
        body = self.body()
        base, n1 = struct.unpack_from("<II", body, 0)
        part1 = body[8:8 + n1]
        (n2,) = struct.unpack_from("<I", body, 8 + n1)
        part2 = body[12 + n1:12 + n1 + n2]
        return base, part1, part2


class Client:
    def __init__(self, udp_port, tcp_ports):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 23)
        except OSError:
            pass
        self.sock.bind(("127.0.0.1", 0))
        self.server = ("127.0.0.1", udp_port)
        self.tcp_ports = tcp_ports
        self.sequence = 0
        self.messages = {}  # state id -> Message
        self.audio = {}  # (sequence, slot) -> {groupID: size}
        self.keepalive_replies = []  # headers
        self.others = []  # (header, body)
        self.slot = None
        self.states = {}  # state id -> (block1, block2), reconstructed
        self.stream = None

    def send(self, kind, body=b"", **fields):
        if "sequence" not in fields:
            fields["sequence"] = self.sequence
            self.sequence += 1
        self.sock.sendto(datagram(kind, body, **fields), self.server)

    def send_fragments(self, rec, order=None, sequence=None, ack=0, keep=None):
        """The record cut into fragments under one sequence, sent in order."""
        kind, rest = rec[:4], rec[4:]
        pieces = [rest[i:i + FRAGMENT_ROOM] for i in range(0, len(rest), FRAGMENT_ROOM)] or [b""]
        if sequence is None:
            sequence = self.sequence
            self.sequence += 1
        order = order if order is not None else range(len(pieces))
        for i in order:
            if keep is not None and i not in keep:
                continue
            self.sock.sendto(datagram(CLIENT_UPDATE, kind + pieces[i], sequence=sequence, ack=ack, group_id=i,
                                      group_size=len(pieces)), self.server)
        return sequence

    def pump(self, seconds):
        """Reads what arrives for that long."""
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65536)
            except (socket.timeout, BlockingIOError):
                return
            self.take(data)

    def take(self, data):
        if len(data) < HEADER.size or data[:4] != b"vx01":
            return
        header = HEADER.unpack_from(data, 0)
        _, sequence, _, _, kind, _, _, slots, group_id, group_size = header
        body = data[HEADER.size:]
        if kind == WORLD_STATE:
            slot, state = struct.unpack_from("<II", body, 0)
            self.slot = slot
            message = self.messages.setdefault(state, Message())
            message.size, message.slot, message.state = group_size, slot, state
            message.parts[group_id] = (sequence, len(data), body[8:])
            if message.complete() and message.arrival is None:
                message.arrival = time.time()
                self.reconstruct(message)
        elif kind == CLIENT_UPDATE:
            kind400, slot = struct.unpack_from("<II", body, 0)
            if kind400 == USER_AUDIO:
                self.audio.setdefault((sequence, slot), {})[group_id] = len(data)
        elif kind == KEEP_ALIVE:
            self.keepalive_replies.append(header)
        else:
            self.others.append((header, body))

    def reconstruct(self, message):
        base, part1, part2 = message.blocks()
        if base == 0:
            self.states[message.state] = (part1, part2)
            return
        if base not in self.states:
            return
        old1, old2 = self.states[base]
        r1, new1 = bdelta.apply(old1, part1)
        r2, new2 = bdelta.apply(old2, part2)
        if r1 == 0 and r2 == 0:
            self.states[message.state] = (new1, new2)

    def last_sequence(self, state):
        message = self.messages[state]
        return message.parts[message.size - 1][0]

    def complete_states(self):
        return sorted(s for s, m in self.messages.items() if m.complete())

    def join(self, wait=0.5):
        self.send(KEEP_ALIVE)
        end = time.time() + 3
        while time.time() < end and (self.slot is None or not self.complete_states()):
            self.pump(0.05)
        self.pump(wait)
        if self.slot is None:
            fail("no world state reached a new client")

    def connect_stream(self):
        self.stream = socket.create_connection(("127.0.0.1", self.tcp_ports[self.slot]), timeout=5)
        return self.stream


def fail(text):
    print("error=%s" % text, flush=True)
    sys.exit(1)


def read_images(sock, seconds):
    """Supplemental-image messages read from a stream link for that long:
    [(name, size, bytes)]."""
    data = bytearray()
    images = []
    end = time.time() + seconds
    sock.settimeout(0.1)
    while time.time() < end:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            chunk = b""
        if chunk:
            data += chunk
        while len(data) >= 8:
            (total,) = struct.unpack_from("<Q", data, 0)
            if total == 0:
                del data[:8]
                continue
            if len(data) < total:
                break
            message = bytes(data[:total])
            del data[:total]
            (kind,) = struct.unpack_from("<I", message, 8)
            if kind != SUPPLEMENTAL_IMAGE:
                continue
            (n,) = struct.unpack_from("<i", message, 12)
            name = message[16:16 + n]
            (size,) = struct.unpack_from("<Q", message, 16 + n)
            images.append((name, size, message[24 + n:24 + n + size]))
    return images


# ---- scenarios ----

def table(udp, tcp):
    # Discovery: exactly one reply, no client made.
    finder = Client(udp, tcp)
    finder.send(DISCOVERY, sequence=0)
    finder.pump(0.5)
    replies = [(h, b) for h, b in finder.others if h[4] == DISCOVERY_REPLY]
    print("discovery_replies=%d" % len(replies))
    if replies:
        header, body = replies[0]
        strings, at = [], 0
        for _ in range(3):
            (n,) = struct.unpack_from("<i", body, at)
            strings.append(body[at + 4:at + 4 + n].decode())
            at += 4 + n
        print("discovery_group_size=%d" % header[9])
        print("discovery_name=%s" % strings[0])
        print("discovery_code=%s" % strings[1])
        print("discovery_hash=%s" % strings[2])
        print("discovery_rest=%d" % (len(body) - at))
    # The first keep-alive of a new address.
    a = Client(udp, tcp)
    a.join()
    first = a.keepalive_replies[0] if a.keepalive_replies else None
    print("keepalive_reply_sequence=%d" % (first[1] if first else -1))
    print("keepalive_reply_slots=%d" % (first[7] if first else -1))
    print("slot=%d" % a.slot)
    # Fragments in the order 2, 0, 1: the record says slot 0, the server binds it.
    name = pattern(3000, 1)
    a.send_fragments(user_string(USER_NAMES, name), order=[2, 0, 1])
    a.pump(0.2)
    # A new group of one type drops the open group of that type only.
    lost = pattern(2000, 2)
    kept = pattern(2000, 3)
    other = pattern(2000, 4)
    first_names = a.send_fragments(user_string(USER_NAMES, lost), keep=[0])
    affiliation = a.send_fragments(user_string(USER_AFFILIATIONS, kept), keep=[0])
    a.send_fragments(user_string(USER_NAMES, other), keep=[0])
    a.send_fragments(user_string(USER_AFFILIATIONS, kept), sequence=affiliation, keep=[1])
    a.send_fragments(user_string(USER_NAMES, lost), sequence=first_names, keep=[1])
    a.pump(0.2)
    # A stream chunk: a keep-alive, then a whole message, in one send.
    link = a.connect_stream()
    a.pump(0.2)
    link.sendall(bytes(8) + stream_message(user_string(USER_GEOMETRY, b"geometry from the stream link")))
    a.pump(0.3)
    # 31 more clients: 30 take the slots left, the last is refused.
    crowd = [Client(udp, tcp) for _ in range(31)]
    for c in crowd:
        c.send(KEEP_ALIVE)
    time.sleep(0.5)
    answered = 0
    for c in crowd:
        c.sock.settimeout(0.05)
        try:
            while True:
                data, _ = c.sock.recvfrom(65536)
                if HEADER.unpack_from(data, 0)[4] == KEEP_ALIVE:
                    answered += 1
                    break
        except (socket.timeout, BlockingIOError):
            pass
    print("crowd_answered=%d" % answered)
    link.close()


def deltas(udp, tcp):
    a = Client(udp, tcp)
    b = Client(udp, tcp)
    a.join(0)
    b.join(0)
    a.pump(0.3)
    b.pump(0.3)
    # Layout of every message: one group size, groupIDs 0.., consecutive
    # sequences, every datagram full but the last.
    sizes = {}
    for c in (a, b):
        for message in c.messages.values():
            if not message.complete():
                continue
            parts = [message.parts[i] for i in range(message.size)]
            seqs = [p[0] for p in parts]
            if seqs != list(range(seqs[0], seqs[0] + len(seqs))):
                fail("sequences %s of state %d are not consecutive" % (seqs, message.state))
            if any(p[1] != MAX_DATAGRAM for p in parts[:-1]) or parts[-1][1] > MAX_DATAGRAM:
                fail("datagram sizes %s of state %d" % ([p[1] for p in parts], message.state))
            sizes[message.size] = sizes.get(message.size, 0) + 1
    print("layouts=%s" % ",".join("%d" % n for n in sorted(sizes)))
    # Voice: one message per slot in use and slot 0, 1400, 1400 and 46 bytes.
    ticks = {}
    for (sequence, slot), parts in a.audio.items():
        ticks.setdefault(sequence, {})[slot] = [parts[i] for i in sorted(parts)]
    full = [t for t in ticks.values() if sorted(t) == [0, 1, 2]]
    print("audio_ticks_with_slots_0_1_2=%d" % len(full))
    print("audio_sizes=%s" % ",".join(str(n) for n in full[-1][1]) if full else "audio_sizes=")

    # A keep-alive acknowledgement retires the message but records nothing.
    state = a.complete_states()[-1]
    a.send(KEEP_ALIVE, ack=a.last_sequence(state))
    mark = time.time()
    a.pump(0.3)
    later = [m for s, m in a.messages.items() if m.complete() and m.arrival > mark + 0.05]
    print("after_keepalive_ack_bases=%s" % ",".join(sorted({str(m.blocks()[0]) for m in later})))

    # A type-104 datagram acknowledges a state, with block 2 grown by 5000.
    def acknowledge_and_grow(growth, text_before):
        state = max(s for s in a.complete_states() if s in a.states)
        old2 = a.states[state][1]
        geometry = pattern(len(text_before) + growth, 9)
        a.send_fragments(user_string(USER_GEOMETRY, geometry), ack=a.last_sequence(state))
        grown = []
        deadline = time.time() + 8
        while not grown and time.time() < deadline:
            a.pump(0.1)
            b.pump(0.02)
            grown = [m for s, m in sorted(a.messages.items()) if s > state and m.complete() and
                     s in a.states and len(a.states[s][1]) == len(old2) + growth]
        if not grown:
            fail("no message with block 2 grown by %d after the acknowledgement" % growth)
        message = grown[0]
        base = message.blocks()[0]
        # The other client's full state of the same id, once it has arrived
        # whole (a datagram lost on the way loses that one state only).
        deadline = time.time() + 8
        while time.time() < deadline and not any(s >= message.state and s in b.states for s in b.messages):
            b.pump(0.1)
        match = -1
        if message.state in b.states:
            match = int(b.states[message.state] == a.states[message.state])
        else:
            later = [s for s in sorted(b.states) if s > message.state and s in a.states]
            if later:
                match = int(b.states[later[0]] == a.states[later[0]])
        return state, base, match, geometry

    state, base, match, geometry = acknowledge_and_grow(5000, b"")
    print("grow5000_acknowledged=%d" % state)
    print("grow5000_base=%d" % base)
    print("grow5000_matches_full=%d" % match)
    state, base, match, _ = acknowledge_and_grow(5001, geometry)
    print("grow5001_base=%d" % base)
    print("grow5001_matches_full=%d" % match)


def share(udp, tcp, image_size):
    a = Client(udp, tcp)
    b = Client(udp, tcp)
    a.join(0)
    b.join(0)
    head = struct.pack("<16f", *[float(i) + 0.5 for i in range(16)])
    a.send(CLIENT_UPDATE, record(HEAD_TRANSFORM, struct.pack("<I", 0) + head) +
           user_string(USER_NAMES, b"Ada from slot one"))
    # The newest state the second client holds once one has the head in it.
    deadline = time.time() + 8
    while True:
        a.pump(0.02)
        b.pump(0.1)
        newest = max(s for s in b.states)
        block1, block2 = b.states[newest]
        if block1[360:424] == head or time.time() > deadline:
            break
    print("head_at_360=%d" % int(block1[360:424] == head))
    print("name_in_slot_%d=%s" % (a.slot, string_list(sections(block2)[11])[a.slot].decode()))
    link_a = a.connect_stream()
    link_b = b.connect_stream()
    image = pattern(image_size, 7)
    name = b"shared-picture.png"
    link_a.sendall(stream_message(record(SUPPLEMENTAL_IMAGE, string(name) + struct.pack("<Q", len(image)) + image)))
    got_b = read_images(link_b, 2.5)
    a.send(KEEP_ALIVE)
    b.send(KEEP_ALIVE)
    print("images_b=%d" % len(got_b))
    print("image_b_intact=%d" % int(bool(got_b) and got_b[0][0] == name and got_b[0][2] == image))
    c = Client(udp, tcp)
    c.join(0)
    link_c = c.connect_stream()
    got_c = read_images(link_c, 2.5)
    print("slot_c=%d" % c.slot)
    print("images_c=%d" % len(got_c))
    print("image_c_intact=%d" % int(bool(got_c) and got_c[0][2] == image))
    for link in (link_a, link_b, link_c):
        link.close()


def bad(udp, tcp):
    a = Client(udp, tcp)
    a.join(0)
    s = a.sock
    hostile = [
        b"vx0", b"xx01" + bytes(40), b"vx01" + bytes(10),
        datagram(CLIENT_UPDATE, struct.pack("<I", 9999) + bytes(50)),  # unknown record
        datagram(CLIENT_UPDATE, struct.pack("<I", USER_NAMES) + struct.pack("<Ii", 0, 1 << 30)),  # cut record
        datagram(CLIENT_UPDATE, struct.pack("<I", USER_NAMES) + bytes(20), group_id=0, group_size=0),
        datagram(CLIENT_UPDATE, struct.pack("<I", USER_NAMES) + bytes(20), group_id=5, group_size=65535),
        datagram(CLIENT_UPDATE, struct.pack("<I", USER_NAMES) + bytes(20), group_id=9, group_size=3),
        datagram(CLIENT_UPDATE, struct.pack("<I", 9999) + bytes(20), group_id=0, group_size=3),
    ]
    for _ in range(50):
        for d in hostile:
            s.sendto(d, a.server)
    link = a.connect_stream()
    for size in (11, 1 << 40, 0):
        link.sendall(struct.pack("<Q", size) + bytes(16))
    link.close()
    a.pump(0.3)
    before = len(a.keepalive_replies)
    a.send(KEEP_ALIVE)
    a.pump(0.5)
    print("answered_after=%d" % (len(a.keepalive_replies) - before))


def main():
    scenario, udp = sys.argv[1], int(sys.argv[2])
    tcp = [int(p) for p in sys.argv[3].split(",")]
    if scenario == "table":
        table(udp, tcp)
    elif scenario == "deltas":
        deltas(udp, tcp)
    elif scenario == "share":
        share(udp, tcp, int(sys.argv[4]))
    elif scenario == "bad":
        bad(udp, tcp)
    else:
        fail("unknown scenario %s" % scenario)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
