#!/usr/bin/python3
"""The examples host's slide-show commands: a folder of one user's
supplemental library exported as an archive (read with zipfile), imported
into another user's library, and the command lines it refuses.

    slides_test.py VOXENTA_CONVERT
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

CONVERT = None


def user():
    """A fresh HOME with its XDG folders, as the environment of a run."""
    home = tempfile.mkdtemp(prefix="slides-")
    atexit.register(shutil.rmtree, home, True)
    env = dict(os.environ)
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
        env[name] = os.path.join(home, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    return home, env, os.path.join(home, "data", "Voxenta", "supplemental")


def run(env, *args):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=60, env=env)


class Slides(unittest.TestCase):
    def test_export_then_import_elsewhere(self):
        home, env, library = user()
        os.makedirs(os.path.join(library, "deck", "sub"))
        for name, data in (("deck/a.vxc", b"card"), ("deck/sub/b.txt", b"notes")):
            with open(os.path.join(library, name), "wb") as f:
                f.write(data)
        destination = os.path.join(home, "Deck")
        done = run(env, "slides-export", "supplemental/deck", destination)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, destination + ".vxSlides\n")
        with zipfile.ZipFile(destination + ".vxSlides") as archive:
            self.assertEqual(sorted(archive.namelist()), ["a.vxc", "indices.json", "sub/", "sub/b.txt"])
            self.assertEqual(archive.namelist()[-1], "indices.json")
        # Never over an existing archive.
        self.assertEqual(run(env, "slides-export", "supplemental/deck", destination).returncode, 1)

        _, other_env, other_library = user()
        done = run(other_env, "slides-import", destination + ".vxSlides")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(done.stdout.split()), ["supplemental/Deck", "supplemental/Deck/a.vxc",
                                                       "supplemental/Deck/sub", "supplemental/Deck/sub/b.txt"])
        with open(os.path.join(other_library, "Deck", "sub", "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"notes")

    def test_refused_command_lines_and_archives(self):
        home, env, _ = user()
        self.assertEqual(run(env, "slides-export", "supplemental/deck").returncode, 2)
        self.assertEqual(run(env, "slides-import").returncode, 2)
        self.assertEqual(run(env, "slides-export", "../outside", os.path.join(home, "x")).returncode, 1)
        not_zip = os.path.join(home, "plain.vxSlides")
        with open(not_zip, "wb") as f:
            f.write(b"not an archive")
        done = run(env, "slides-import", not_zip)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not imported", done.stderr)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    unittest.main()
