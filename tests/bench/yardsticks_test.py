#!/usr/bin/python3
"""A benchmark that names its yardsticks refuses to measure without them:
with the Python modules its source names, every program and the peers'
scripts hidden, it prints one line "yardstick missing: ..." and exits
non-zero before it measures anything.

    yardsticks_test.py BENCH_PROGRAM BENCH_SOURCE
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
SOURCE = None


class Yardsticks(unittest.TestCase):
    def test_a_missing_yardstick_is_named_in_one_line(self):
        with open(SOURCE) as f:
            modules = re.findall(r'kPythonModule, "(\w+)"', f.read())
        with tempfile.TemporaryDirectory() as shadow:
            # A module of the same name first on Python's path hides the real one.
            for module in modules:
                with open(os.path.join(shadow, module + ".py"), "w") as f:
                    f.write("raise ImportError('hidden by the test')\n")
            env = dict(os.environ, PATH=os.path.join(shadow, "no-programs"), PYTHONPATH=shadow,
                       VX_BENCH_YARDSTICKS=os.path.join(shadow, "no-peers"), HOME=shadow)
            done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=50)
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 1, done.stdout)
        self.assertRegex(lines[0], r"^yardstick missing: (Python module|program|script) \S+ \(.+\)$")
        self.assertEqual(done.stderr, "")


if __name__ == "__main__":
    PROGRAM, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
