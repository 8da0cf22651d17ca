#!/usr/bin/python3
"""The yardsticks of tracing_bench, on the same data.

usage: tracing_peer.py <nodes.f64> <radius> <pairs.i64> <trace.f32> <edges.i64> <origin> <step> [repeats]

Prints the best of `repeats` runs, in milliseconds, of
  pairs:  cKDTree build plus query_pairs(radius) over the helper nodes;
  astar:  networkx.astar_path with the straight-line heuristic, the mean
          per search over the given node pairs (graph built beforehand);
  sholl:  numpy Sholl table of the trace: the centre's component (scipy
          labelling), edge lengths and crossings per sphere.
"""
import math
import sys
import time

import networkx as nx
import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree


def best_of(repeats, work):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, (time.perf_counter() - start) * 1000.0)
    return best


def main():
    nodes_path, radius, pairs_path, trace_path, edges_path, origin, step = sys.argv[1:8]
    repeats = int(sys.argv[8]) if len(sys.argv) > 8 else 3
    radius, origin, step = float(radius), int(origin), np.float32(step)
    nodes = np.fromfile(nodes_path, dtype=np.float64).reshape(-1, 3)
    print("pairs: %.3f" % best_of(repeats, lambda: cKDTree(nodes).query_pairs(radius)))

    graph = nx.Graph()
    graph.add_nodes_from(range(len(nodes)))
    for i, j in cKDTree(nodes).query_pairs(radius):
        graph.add_edge(i, j, weight=math.dist(nodes[i], nodes[j]))
    pairs = np.fromfile(pairs_path, dtype=np.int64).reshape(-1, 2)
    h = lambda a, b: math.dist(nodes[a], nodes[b])

    def searches():
        for s, t in pairs:
            try:
                nx.astar_path(graph, int(s), int(t), heuristic=h, weight="weight")
            except nx.NetworkXNoPath:
                pass
    print("astar: %.3f" % (best_of(1, searches) / len(pairs)))

    pts = np.fromfile(trace_path, dtype=np.float32).reshape(-1, 3)
    edges = np.fromfile(edges_path, dtype=np.int64).reshape(-1, 2)

    def sholl():
        # The centre's component by scipy's labelling; the member test is one lookup.
        n = len(pts)
        adjacency = csr_matrix((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])), shape=(n, n))
        labels = connected_components(adjacency, directed=False)[1]
        keep = labels[edges[:, 0]] == labels[origin]
        a, b = pts[edges[keep, 0]], pts[edges[keep, 1]]
        length = np.linalg.norm(b - a, axis=1).astype(np.float64).sum()
        d = np.linalg.norm(pts - pts[origin], axis=1)
        shell = np.ceil(d * (np.float32(1) / step)).astype(np.int64)
        sa, sb = shell[edges[keep, 0]], shell[edges[keep, 1]]
        lo, hi = np.maximum(np.minimum(sa, sb), 1), np.maximum(sa, sb)
        span = hi > lo
        count = int(shell.max()) + 2
        diff = np.bincount(lo[span], minlength=count) - np.bincount(hi[span], minlength=count)
        return length, np.cumsum(diff)
    print("sholl: %.3f" % best_of(repeats, sholl))


main()
