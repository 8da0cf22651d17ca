#!/usr/bin/python3
"""The examples host's look command: a project's render settings stored in
the shader-setting library, listed, and applied to another project; the
record file checked with struct, unknown names and projects refused.

    look_test.py VOXENTA_CONVERT
"""
import os
import struct
import subprocess
import sys
import unittest

import privatehome

CONVERT = None
HOME = None


def run(*args):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=120)


class Look(unittest.TestCase):
    def test_take_list_and_apply(self):
        projects = []
        for name in ("source", "target"):
            done = run("convert", "--empty", "8x8x8", os.path.join(HOME, "projects"), "--name", name)
            self.assertEqual(done.returncode, 0, done.stderr)
            projects.append(os.path.join(HOME, "projects", name, name + ".vxg"))
        source, target = projects
        done = run("look", "take", source, "bright")
        self.assertEqual((done.returncode, done.stdout), (0, 'stored look "bright"\n'), done.stderr)
        self.assertEqual(run("look", "list").stdout, "bright\n")
        records = os.path.join(HOME, "data", "Voxenta", "shaderSettings", "ShaderSettingRecords.bin")
        with open(records, "rb") as f:
            data = f.read()
        count, version, length = struct.unpack_from("<iIi", data)
        self.assertEqual((count, version, data[12:12 + length]), (1, 2, b"bright"))

        missing = run("look", "apply", target, "dim")
        self.assertEqual(missing.returncode, 1)
        self.assertIn('no look "dim" was applied', missing.stderr)
        done = run("look", "apply", target, "bright")
        self.assertEqual((done.returncode, done.stdout), (0, 'applied look "bright"\n'), done.stderr)
        self.assertEqual(run("look", "apply", os.path.join(HOME, "nothing.vxg"), "bright").returncode, 1)
        self.assertNotEqual(run("look", "take", source).returncode, 0)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    HOME = privatehome.make("voxenta-look-")
    unittest.main()
