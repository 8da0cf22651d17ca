#!/usr/bin/python3
"""SWC text reader and writer of our own, independent of the C++ ones.

    swc.py check FILE EXPECTED   FILE must hold exactly the points of EXPECTED
                                 (lines "id type x y z radius parent" with exact
                                 values, %.17g): coordinates equal to 15
                                 significant digits, radius to 7, same parents,
                                 same order, no cycle of parents.
    swc.py forest FILE N SEED    writes an SWC forest of N points to FILE.
    swc.py export VX VY VZ DX DY DZ [ORIGIN UNITS FILE EXPECTED]...
                                 each FILE must be one exported component: the
                                 "#|" header with its type mapping, then one
                                 tree (networkx) numbered 1.. with parents
                                 before children. EXPECTED holds the trace's
                                 points in trace space (centre origin,
                                 physical units), one "x y z radius type" line
                                 each, then "edge I J" lines (0-based); the
                                 file's points must be numpy's conversion of
                                 them into the frame (voxel size VX VY VZ,
                                 dimensions DX DY DZ, ORIGIN 0 centre / 1
                                 corner, UNITS 0 voxels / 1 physical) and its
                                 edges the expected ones. Prints the mapping.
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


def to_frame(points, voxel, dims, origin, units):
    """Trace-space (centre, physical) points and radii into the frame, in float32."""
    import numpy as np
    voxel = np.array(voxel, dtype=np.float32)
    half = np.array(dims, dtype=np.float32) * np.float32(0.5)
    xyz = np.array([p[:3] for p in points], dtype=np.float32)
    radius = np.array([p[3] for p in points], dtype=np.float32)
    if units == 0:
        xyz = xyz / voxel
        if origin == 1:
            xyz = xyz + half
        radius = radius / ((voxel[0] + voxel[1] + voxel[2]) * np.float32(0.33333334))
    elif origin == 1:
        xyz = xyz + half * voxel
    return xyz, radius


def export(path, expected_path, voxel, dims, origin, units):
    import networkx as nx
    import numpy as np
    with open(path, 'rb') as f:
        text = f.read().decode('ascii')
    assert '\r' not in text, 'lines must end in "\\n" alone'
    lines = text.split('\n')
    header = []
    while lines and lines[0].startswith('#|'):
        header.append(lines.pop(0))
    assert header[:3] == ['#|', '#|  Exported from Voxenta:', '#|'], header
    assert header[3].startswith('#|    Project = ') and header[4].startswith('#|    Export Timestamp = '), header
    assert header[5:8] == ['#|', '#|  Type mapping:', '#| '] and header[-1] == '#|', header
    assert lines[0] == '', 'an empty line follows the header'
    _, points = read(path)
    numbers = [p[0] for p in points]
    assert numbers == list(range(1, len(points) + 1)), numbers
    assert points[0][6] == -1 and all(0 < p[6] < p[0] for p in points[1:]), 'parents before children'
    tree = nx.Graph()
    tree.add_nodes_from(numbers)
    tree.add_edges_from((p[6], p[0]) for p in points[1:])
    assert nx.is_tree(tree)

    want, want_edges = [], set()
    with open(expected_path) as f:
        for line in f:
            v = line.split()
            if v[0] == 'edge':
                want_edges.add(frozenset((int(v[1]), int(v[2]))))
            else:
                want.append((float(v[0]), float(v[1]), float(v[2]), float(v[3]), int(v[4])))
    assert len(want) == len(points), (len(want), len(points))
    xyz, radius = to_frame(want, voxel, dims, origin, units)
    got = np.array([p[2:5] for p in points], dtype=np.float64)
    match = {}
    for k, p in enumerate(points):
        d = np.abs(xyz.astype(np.float64) - got[k]).max(axis=1)
        i = int(np.argmin(d))
        assert d[i] <= 1e-6 * max(1.0, np.abs(got[k]).max()), ('position', p, xyz[i])
        assert abs(radius[i] - p[5]) <= 1e-6 * max(1.0, radius[i]), ('radius', p, radius[i])
        assert want[i][4] == p[1], ('type', p, want[i])
        assert i not in match.values(), 'two lines for one point'
        match[p[0]] = i
    got_edges = {frozenset((match[p[6]], match[p[0]])) for p in points[1:]}
    assert got_edges == want_edges, (sorted(map(sorted, got_edges)), sorted(map(sorted, want_edges)))
    for line in header[8:-1]:
        print('type', line[len('#|    '):])
    print('points', len(points))


if __name__ == '__main__':
    if sys.argv[1] == 'check':
        check(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'export':
        a = sys.argv
        voxel, dims = [float(x) for x in a[2:5]], [float(x) for x in a[5:8]]
        for k in range(8, len(a), 4):
            print('file', a[k + 2])
            export(a[k + 2], a[k + 3], voxel, dims, int(a[k]), int(a[k + 1]))
    elif sys.argv[1] == 'forest':
        forest(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit('unknown command ' + sys.argv[1])
