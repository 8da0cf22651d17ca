#!/usr/bin/python3
"""SWC text reader and writer of our own, independent of the C++ ones.

    swc.py check FILE EXPECTED   FILE must hold exactly the points of EXPECTED
                                 (lines "id type x y z radius parent" with exact
                                 values, %.17g): coordinates equal to 15
                                 significant digits, radius to 7, same parents,
                                 same order, no cycle of parents.
    swc.py forest FILE N SEED    writes an SWC forest of N points to FILE.
"""
import random
import sys


def read(path):
    """(meta lines, [(id, type, x, y, z, radius, parent)]) of an SWC file."""
    meta, points = [], []
    with open(path, 'rb') as f:
        text = f.read().decode('ascii')
    for line in text.replace('\r\n', '\n').replace('\r', '\n').split('\n'):
        body, hash_, comment = line.partition('#')
        fields = body.split()
        if fields:
            assert len(fields) == 7, 'bad point line: %r' % line
            points.append((int(fields[0], 10), int(fields[1], 10), float(fields[2]), float(fields[3]),
                           float(fields[4]), float(fields[5]), int(fields[6], 10)))
        if hash_:
            meta.append(comment)
    return meta, points


def check(path, expected_path):
    _, points = read(path)
    expected = []
    with open(expected_path) as f:
        for line in f:
            v = line.split()
            expected.append((int(v[0]), int(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5]), int(v[6])))
    assert len(points) == len(expected), (len(points), len(expected))
    for got, want in zip(points, expected):
        assert got[0] == want[0] and got[1] == want[1], (got, want)
        for i in (2, 3, 4):
            assert got[i] == float('%.15g' % want[i]), (i, got, want)
        assert '%.7g' % got[5] == '%.7g' % want[5], (got, want)
        assert got[6] == want[6], ('parent', got, want)
    parent = {p[0]: p[6] for p in points}
    for start in parent:
        seen, node = set(), start
        while node in parent and parent[node] != -1:
            assert node not in seen, 'cycle of parents through %d' % node
            seen.add(node)
            node = parent[node]
    print('points', len(points))


def forest(path, n, seed):
    rng = random.Random(seed)
    with open(path, 'w') as f:
        f.write('# forest of %d points\n' % n)
        for i in range(1, n + 1):
            parent = -1 if i == 1 or rng.random() < 0.01 else rng.randint(max(1, i - 50), i - 1)
            f.write('%d %d %.15g %.15g %.15g %.7g %d\n' % (
                i, rng.randint(0, 7), rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4), rng.uniform(-1e3, 1e3),
                rng.uniform(0.1, 5.0), parent))


if __name__ == '__main__':
    if sys.argv[1] == 'check':
        check(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'forest':
        forest(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit('unknown command ' + sys.argv[1])
