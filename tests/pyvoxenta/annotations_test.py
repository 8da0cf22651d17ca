#!/usr/bin/python3
"""A project's annotations from Python: results that are maps and pairs
(meshes), onion series and point traces created and edited, the neuron trace
with its path search, proofreading and Sholl analysis; checked against the
project's own records, networkx and a Python recomputation.

Run by CTest with the build's python folder on PYTHONPATH, VX_DATA_ARCHIVE
naming data.qx and VX_XVFB_DISPLAY_FILE the virtual X server's display file.
"""
import csv
import glob
import json
import math
import os
import sys
import tempfile
import time
import unittest

import numpy as np
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, Application, convert, vx  # noqa: E402


def small_project(name):
    folder = tempfile.mkdtemp(dir=HOME)
    stack = (np.arange(16 * 20 * 24) % 200).astype(np.uint8).reshape(16, 20, 24)
    tifffile.imwrite(os.path.join(folder, name + ".tif"), stack)
    return convert(os.path.join(folder, name + ".tif"), folder, name)


class MapsAndPairs(unittest.TestCase):
    def test_mesh_results_arrive_as_dicts_and_tuples(self):
        project = vx.OpenProject(small_project("meshes"))
        experiment = project.GetCurrentExperiment()
        self.assertEqual(project.GetMeshNamesAndSizes(experiment), {})
        self.assertEqual(project.GetMeshColors(experiment), {})
        self.assertEqual(project.GetMeshIOItemizedProgress(), (0, 0))
        folder = tempfile.mkdtemp(dir=HOME)
        paths = []
        for name, faces in (("square.obj", "f 1 2 3\nf 1 3 4\n"), ("triangle.obj", "f 1 2 3\n")):
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "w") as f:
                f.write("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n" + faces)
        self.assertTrue(project.ImportMeshOBJs(experiment, "\n".join(paths)))
        seen = set()
        deadline = time.monotonic() + 30
        while project.GetMeshIOPercentage() < 100 and time.monotonic() < deadline:
            seen.add(project.GetMeshIOItemizedProgress())
            time.sleep(0.002)
        seen.add(project.GetMeshIOItemizedProgress())
        for started, count in seen:
            self.assertTrue(0 <= started <= count <= 2, seen)
        sizes = project.GetMeshNamesAndSizes(experiment)
        self.assertIsInstance(sizes, dict)
        self.assertEqual(sorted(sizes), ["square.obj", "triangle.obj"])
        for name, triangles in (("square.obj", 2), ("triangle.obj", 1)):
            self.assertIsInstance(sizes[name], tuple)
            self.assertEqual(sizes[name][1], triangles)
        self.assertTrue(project.SetMeshColor(experiment, "triangle.obj", 0x102030))
        colors = project.GetMeshColors(experiment)
        self.assertIsInstance(colors, dict)
        self.assertEqual(colors["triangle.obj"] & 0xFFFFFF, 0x102030)  # stored with an opaque alpha
        project.Close()


class Annotations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Application()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        self.volume = self.session.open(small_project("cells"))
        self.store = self.volume.GetProjectFile()
        self.experiment = self.store.GetCurrentExperiment()

    def tearDown(self):
        del self.volume, self.store
        self.session.close_project()

    def rows(self, export):
        path = os.path.join(tempfile.mkdtemp(dir=HOME), "out.csv")
        self.assertTrue(export(self.experiment, path))
        with open(path, newline="") as f:
            return [row for row in csv.reader(f) if row]

    def test_onion_series_are_created_recoloured_and_removed(self):
        onion = self.volume.GetOnionTrackingManager()
        onion.CreatePointSeries(2, (1.0, 2.0, 3.0), vx.GetOnionColorValue(0))
        onion.CreatePointSeries(4, (-1.0, 0.5, 2.0), vx.GetOnionColorValue(3))
        series = onion.GetSeries()
        self.assertEqual(sorted(series), [1, 2])
        self.assertEqual(series[1].m_framePositions, {2: (1.0, 2.0, 3.0)})
        self.assertEqual(series[2].m_color, (0, 240, 15))
        self.assertEqual(self.store.GetNumberOfOnionSeries(self.experiment), 2)

        onion.ChangeSeriesColor(vx.GetOnionColorValue(5), series[1].m_grabHandle)
        self.assertEqual(vx.GetOnionColorName(vx.GetOnionColorByValue(onion.GetSeries()[1].m_color)), "Blue")
        onion.RemovePointFromSeries(3, series[2].m_grabHandle)  # no point at frame 3: nothing changes
        self.assertEqual(sorted(onion.GetSeries()), [1, 2])
        handle = series[2].m_grabHandle
        onion.RemovePointFromSeries(4, handle)  # its only point: the series goes
        self.assertEqual(sorted(onion.GetSeries()), [1])
        self.assertFalse(handle.enabled)
        rows = self.rows(self.store.ExportOnionSeriesCSV)
        self.assertEqual(len(rows), 2, rows)  # the heading and series 1's point
        self.assertEqual(rows[1][:3], ["1", "Blue", "2"])
        onion.DeleteSeries(series[1].m_grabHandle)
        self.assertEqual(onion.GetSeries(), {})
        self.assertEqual(self.store.GetNumberOfOnionSeries(self.experiment), 0)

    def test_point_traces_take_and_give_points(self):
        traces = self.volume.GetPointTraceManager()
        red = vx.PointTraceManager.GetIDNameByColor("Red")
        traces.InsertPoint(red, 2, (1.0, 1.0, 1.0))
        traces.InsertPoint(red, 6, (5.0, 3.0, 1.0))
        traces.InsertPoint(9, 1, (0.0, 0.0, 0.0))  # no such colour: nothing
        all_traces = traces.GetTraces()
        self.assertEqual(len(all_traces), 7)
        self.assertEqual(all_traces[red].name, "Red")
        self.assertEqual(all_traces[red].pointMap, {2: (1.0, 1.0, 1.0), 6: (5.0, 3.0, 1.0)})
        self.assertEqual(traces.GetPositionAtFrame(red, 4), (False, (3.0, 2.0, 1.0)))
        self.assertEqual(traces.GetPositionAtFrame(red, 6), (True, (5.0, 3.0, 1.0)))
        nearest = traces.GetNearestPoint((5.0, 3.0, 1.5))
        self.assertEqual((nearest.frame, nearest.colorID), (6, red))
        rows = self.rows(self.store.ExportTraceCSV)
        self.assertEqual([row[:2] for row in rows[1:]], [["Red", "2"], ["Red", "6"]])
        traces.ErasePoint(red, 2)
        self.assertEqual(traces.GetTraces()[red].pointMap, {6: (5.0, 3.0, 1.0)})
        self.assertEqual([row[:2] for row in self.rows(self.store.ExportTraceCSV)[1:]], [["Red", "6"]])

    def test_path_search_makes_trace_points_along_the_shortest_path(self):
        import networkx
        trace = self.volume.GetSWCManager()
        rng = np.random.default_rng(11)
        nodes = rng.uniform(0.0, 10.0, (40, 3)).astype(np.float32).astype(float)
        for p in nodes:
            trace.InsertHelperNode(tuple(p))
        self.assertEqual(trace.GetHelperNodeCount(), 40)
        trace.SetHelperGraphRadius(3.0)
        graph = networkx.Graph()
        graph.add_nodes_from(range(len(nodes)))
        for a in range(len(nodes)):
            for b in range(a + 1, len(nodes)):
                d = float(np.linalg.norm(nodes[a] - nodes[b]))
                if d <= 3.0:
                    graph.add_edge(a, b, weight=d)
        self.assertEqual(trace.RecalculateHelperGraph(), 2 * graph.number_of_edges())
        start, goal = 0, max(networkx.node_connected_component(graph, 0),
                             key=lambda n: networkx.shortest_path_length(graph, 0, n, weight="weight"))
        self.assertNotEqual(goal, start)
        want = networkx.shortest_path(graph, start, goal, weight="weight")
        self.assertTrue(trace.ComputeShortestPath([start, goal], False))
        self.assertFalse(trace.IsTempTraceEmpty())
        trace.TempTracingToSWC(3)
        self.assertTrue(trace.IsTempTraceEmpty())
        got = [trace.GetVertex(i) for i in range(len(want))]  # the first trace points: ids 0 on
        self.assertEqual(self.store.GetNumberOfSkeletonNodes(self.experiment), len(want))
        for vertex, node in zip(got, want):
            np.testing.assert_allclose(vertex[1:], nodes[node], atol=1e-5)
        nearest = trace.GetNearestPoint(tuple(nodes[goal]))
        self.assertEqual(nearest.id, len(want) - 1)

    def test_proofreading_marks_visits_and_keeps_them_in_its_file(self):
        trace = self.volume.GetSWCManager()
        # A root, a fork and two arms of two vertices each.
        at = [(0, 0, 0), (0, 1, 0), (0, 2, 0), (-1, 3, 0), (-2, 4, 0), (1, 3, 0), (2, 4, 0)]
        ids = [trace.InsertPoint(p, 1.0, 3) for p in at]
        self.assertEqual(ids, list(range(7)))
        for child, parent in ((1, 0), (2, 1), (3, 2), (4, 3), (5, 2), (6, 5)):
            trace.InsertEdge(child, parent)
        self.assertTrue(trace.IsLeaf(4))
        self.assertFalse(trace.IsLeaf(2))
        trace.SetVisited(4)
        trace.SetVisited(6)
        self.assertEqual(trace.GetVisitedCount(), 0)  # first visits only make the entries
        trace.SetVisited(4)
        self.assertEqual(trace.GetVisitedCount(), 1)
        project = vx.BaseProject.ToVoxelProject(self.session.core.GetProject())
        trace.WriteJSON(project)
        path = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta",
                            vx.SWCManager.ProofreadFileName(project.GetProjectName()))
        with open(path) as f:
            self.assertEqual(json.load(f), {"visitedNodes": [{"id": 4}]})
        self.assertTrue(trace.UndoLastVisit(project))
        self.assertEqual(trace.GetVisitedCount(), 0)
        with open(path) as f:
            self.assertFalse(json.load(f)["visitedNodes"])

    def test_sholl_analysis_counts_crossings_as_python_does(self):
        trace = self.volume.GetSWCManager()
        points = [(0.0, 0.0, 0.0), (1.5, 0.0, 0.0), (2.5, 0.0, 0.0), (0.0, -2.2, 0.0), (9.0, 9.0, 9.0)]
        for p in points:
            trace.InsertPoint(p, 1.0, 3)
        edges = [(0, 1), (1, 2), (0, 3)]  # (parent, child); vertex 4 stands alone
        for parent, child in edges:
            trace.InsertEdge(child, parent)
        trace.SetShollOrigin(0)
        self.assertEqual(trace.GetShollOrigin().id, 0)
        trace.SetShollRadius(0.75)
        self.assertEqual(trace.GetShollSphereCount(), 4)
        documents = os.environ["XDG_DOCUMENTS_DIR"]
        before = set(glob.glob(os.path.join(documents, "**", "sholl_*.csv"), recursive=True))
        trace.ComputeShollAnalysis("um", None)
        made = set(glob.glob(os.path.join(documents, "**", "sholl_*.csv"), recursive=True)) - before
        self.assertEqual(len(made), 1)
        with open(made.pop(), newline="") as f:
            table = f.read()

        # Crossings of the edges of the centre's component with the spheres.
        pts = [np.array(p, np.float32) for p in points]
        step = np.float32(0.75)
        shell = [int(math.ceil(np.float32(np.linalg.norm(p - pts[0])) * (np.float32(1) / step))) for p in pts]
        count, length = {}, 0.0
        for parent, child in edges:
            length += float(np.float32(np.linalg.norm(pts[child] - pts[parent])))
            for n in range(max(min(shell[parent], shell[child]), 1), max(shell[parent], shell[child])):
                count[n] = count.get(n, 0) + 1
        want = "# Dendrite Length: %fum\r\n# Total Intersections: %d\r\n" % (length, sum(count.values()))
        want += "Sphere Number, Radius (um), Intersection Count\r\n"
        for n in range(1, 5):
            want += "%d, %.2f, %d\r\n" % (n, float(np.float32(n) * step), count.get(n, 0))
        self.assertEqual(table, want)


if __name__ == "__main__":
    unittest.main()
