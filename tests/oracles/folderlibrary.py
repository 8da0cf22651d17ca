#!/usr/bin/python3
"""A model of the folder-and-index libraries, written from their description
alone: files and folders below a library folder, each with a display
position among the entries of its own folder, kept in a JSON array of
{"index", "path"} ordered by path component by component (null when empty).

The model keeps its index map in a state file and steps one operation at a
time, reading the disk as it stands before the library under test makes the
same change (so listings are the ones the library sees).

usage: folderlibrary.py tree ROOT             makes the fixture tree below ROOT/narration
       folderlibrary.py scan ROOT STATE       first run: positions from the listings
       folderlibrary.py step ROOT STATE OP    applies one operation (JSON list) to STATE
       folderlibrary.py index STATE           prints the index file the state should give
Operations: ["update", new, old, path], ["move", from, to, new], ["rename", from, to],
["remove", path], ["mkdir", path], ["create", name] (a new narration, first in its folder).
"""
import json
import os
import sys

FOLDER = "narration"


def listing(root, folder):
    try:
        return os.listdir(os.path.join(root, folder))  # readdir order, unsorted
    except FileNotFoundError:
        return []


def is_folder(root, entry):
    full = os.path.join(root, entry)
    return os.path.isdir(full) and not os.path.islink(full)


def parent(entry):
    return entry.rsplit("/", 1)[0]


def scan(root, folder, state):
    for i, name in enumerate(listing(root, folder)):
        entry = folder + "/" + name
        state["map"][entry] = i
        if is_folder(root, entry):
            scan(root, entry, state)
        else:
            state["files"].append(entry)


def collect(root, folder, out):
    for name in sorted(listing(root, folder), reverse=True):
        entry = folder + "/" + name
        out.append(entry)
        if is_folder(root, entry):
            collect(root, entry, out)


def update(root, state, new, old, entry):
    m = state["map"]
    if new == old:
        return
    m[entry] = new
    for name in listing(root, parent(entry)):
        sib = parent(entry) + "/" + name
        if sib == entry:
            continue
        u = m.setdefault(sib, 0)
        if new <= u < old:
            m[sib] = u + 1
        elif old < u <= new:
            m[sib] = u - 1


def step(root, state, op):
    m = state["map"]
    kind = op[0]
    if kind == "update":
        update(root, state, op[1], op[2], op[3])
    elif kind == "move":
        a, b, new = op[1], op[2], op[3]
        cur = m[b]
        for name in listing(root, parent(a)):
            sib = parent(a) + "/" + name
            if sib == a:
                continue
            if m.setdefault(sib, 0) > cur:
                m[sib] -= 1
        for name in listing(root, parent(b)):
            sib = parent(b) + "/" + name
            if sib != b and sib in m and m[sib] >= new:
                m[sib] += 1
        m[b] = new
    elif kind == "rename":
        a, b = op[1], op[2]
        inside = []
        if is_folder(root, a):
            collect(root, a, inside)
        for old in inside + [a]:
            new = b + old[len(a):]
            if old in m:
                m[new] = m.pop(old)
            if old in state["files"]:
                state["files"].remove(old)
                state["files"].append(new)
    elif kind == "remove":
        e = op[1]
        if e not in m:
            return
        gone = m.pop(e)
        for name in listing(root, parent(e)):
            sib = parent(e) + "/" + name
            if sib == e:
                continue
            if m.setdefault(sib, 0) > gone:
                m[sib] -= 1
        inside = []
        if is_folder(root, e):
            collect(root, e, inside)
        for old in inside + [e]:
            m.pop(old, None)
            if old in state["files"]:
                state["files"].remove(old)
    elif kind == "mkdir":
        m[op[1]] = len(listing(root, parent(op[1])))
    elif kind == "create":
        taken = {f.rsplit("/", 1)[1] for f in state["files"]}
        name, k = op[1] + ".vxn", 2
        while name in taken or os.path.lexists(os.path.join(root, FOLDER, name)):
            name, k = "%s%d.vxn" % (op[1], k), k + 1
        entry = FOLDER + "/" + name
        count = len(listing(root, FOLDER)) + 1  # counted after the write
        m[entry] = count
        update(root, state, 0, count, entry)
        state["files"].append(entry)
    else:
        raise SystemExit("unknown operation %r" % kind)


def index(state):
    items = sorted(state["map"].items(), key=lambda kv: kv[0].split("/"))
    if not items:
        return None
    return [{"index": i, "path": p} for p, i in items]


def tree(root):
    base = os.path.join(root, FOLDER)
    for folder in ["", "trips", "trips/old", "empty"]:
        os.makedirs(os.path.join(base, folder), exist_ok=True)
    for name in ["Intro.vxn", "Tour.vxn", "trips/Alps.vxn", "trips/Bay.vxn", "trips/Coast.vxn", "trips/old/Talk.vxn",
                 "notes.txt"]:
        with open(os.path.join(base, name), "wb") as f:
            f.write(b"x")


def main(argv):
    if argv[1] == "tree":
        tree(argv[2])
        return
    if argv[1] == "index":
        print(json.dumps(index(json.load(open(argv[2])))))
        return
    root, path = argv[2], argv[3]
    if argv[1] == "scan":
        state = {"map": {}, "files": []}
        scan(root, FOLDER, state)
    else:
        state = json.load(open(path))
        step(root, state, json.loads(argv[4]))
    with open(path, "w") as f:
        json.dump(state, f)
    print(json.dumps(index(state)))


if __name__ == "__main__":
    main(sys.argv)
