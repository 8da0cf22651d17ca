#!/usr/bin/python3
"""Loads a HOC morphology file into NEURON (python3-neuron) and writes what
NEURON made of it as JSON.

    hoc_neuron.py FILE OUT LIST...   OUT gets {"sections": [{"name", "points"
                                     ([x, y, z, diam] per 3-D point), "parent"
                                     (name or null), "parent_x", "x0"}],
                                     "lists": {LIST: [section names]}}
"""
import json
import os
import sys

os.environ.setdefault('NEURON_MODULE_OPTIONS', '-nogui')
from neuron import h  # noqa: E402


def main(path, out, lists):
    assert h.load_file(path) == 1, 'NEURON could not load ' + path
    sections = []
    for sec in h.allsec():
        parent = sec.parentseg()
        sections.append({
            'name': sec.name(),
            'points': [[sec.x3d(i), sec.y3d(i), sec.z3d(i), sec.diam3d(i)] for i in range(int(sec.n3d()))],
            'parent': parent.sec.name() if parent is not None else None,
            'parent_x': parent.x if parent is not None else None,
            'x0': sec.orientation(),
        })
    members = {name: [sec.name() for sec in getattr(h, name)] for name in lists}
    with open(out, 'w') as f:
        json.dump({'sections': sections, 'lists': members}, f)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
