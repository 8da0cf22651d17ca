#!/usr/bin/python3
"""The examples host's molecule-fetch and molecule-cache commands: a
structure fetched by ID from the loopback HTTPS archive stand-in
(tests/oracles/structure_archive.py) and a local file, each cached under the
upper-case ID and read back by tests/oracles/molecule_record.py; an ID that
is not 4 to 12 letters and digits makes no request.

    molecule_test.py VOXENTA_CONVERT
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CONVERT = None
HERE = os.path.dirname(os.path.abspath(__file__))
ORACLES = os.path.join(HERE, "..", "oracles")
DEFAULTS = os.path.join(HERE, "..", "..", "data", "DefaultVarConfig.xml")


def oracle(*args):
    return subprocess.run(["/usr/bin/python3", *args], capture_output=True, text=True, timeout=60, check=True).stdout


def setting(text, name, value):
    pattern = '<string name="%s" value="[^"]*" />' % name
    assert re.search(pattern, text), name
    return re.sub(pattern, '<string name="%s" value="%s" />' % (name, value), text)


class Molecule(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="molecule-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp"),
                          ("XDG_DOCUMENTS_DIR", "documents")):
            self.env[name] = os.path.join(self.home, sub)
            os.makedirs(self.env[name], mode=0o700, exist_ok=True)
        oracle(os.path.join(ORACLES, "mmcif_fixture.py"), "write", self.home)
        served = os.path.join(self.home, "served")
        os.makedirs(served)
        shutil.copy(os.path.join(self.home, "plain.cif"), os.path.join(served, "1ABC.cif"))
        cert, key = os.path.join(self.home, "cert.pem"), os.path.join(self.home, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.log = os.path.join(self.home, "requests.log")
        open(self.log, "w").close()
        self.archive = subprocess.Popen(["/usr/bin/python3", os.path.join(ORACLES, "structure_archive.py"), served,
                                         "--log", self.log, "--cert", cert, "--key", key],
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.archive.stdout.close)
        self.addCleanup(self.archive.wait)
        self.addCleanup(self.archive.kill)
        port = int(self.archive.stdout.readline())
        with open(DEFAULTS) as f:
            config = f.read()
        config = setting(config, "httpCaFile", cert)
        config = setting(config, "moleculeDownloadBaseAddress", "https://127.0.0.1:%d/download/" % port)
        self.cache = os.path.join(self.env["XDG_DATA_HOME"], "Voxenta")
        os.makedirs(self.cache)
        with open(os.path.join(self.cache, "config.xml"), "w") as f:
            f.write(config)

    def run_convert(self, *args):
        return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=60, env=self.env)

    def atoms(self, record):
        text = oracle(os.path.join(ORACLES, "molecule_record.py"), "read", record)
        return sum(1 for line in text.splitlines() if line.startswith("atom "))

    def test_fetch_and_cache_under_the_upper_case_id(self):
        done = self.run_convert("molecule-fetch", "1abc")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        record = os.path.join(self.cache, "1ABC.bin")
        self.assertEqual(done.stdout.strip(), "cached " + record)
        with open(self.log) as f:
            self.assertEqual(f.read().split(), ["/download/1ABC.pdb", "/download/1ABC.cif"])
        self.assertGreater(self.atoms(record), 0)
        self.assertTrue(os.path.isfile(os.path.join(self.env["XDG_DOCUMENTS_DIR"], "Voxenta", "1ABC.cif")))

        local = os.path.join(self.home, "2xyz.pdb")
        shutil.copy(os.path.join(self.home, "fixture.pdb"), local)
        done = self.run_convert("molecule-cache", local)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.strip(), "cached " + os.path.join(self.cache, "2XYZ.bin"))
        self.assertEqual(self.atoms(os.path.join(self.cache, "2XYZ.bin")), self.atoms(record))

    def test_refused_ids_make_no_request(self):
        for bad in ("../x", "a/b", "x" * 200, "1ab\u00e9"):
            done = self.run_convert("molecule-fetch", bad)
            self.assertEqual(done.returncode, 1, bad)
        with open(self.log) as f:
            self.assertEqual(f.read(), "")
        self.assertEqual(sorted(os.listdir(self.cache)), ["config.xml"])


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    unittest.main()
