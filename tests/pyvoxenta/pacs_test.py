#!/usr/bin/python3
"""The PACS search from a Python script, as a new user would run it: save one
server, search it and load a study into "TempDCM". DCMTK's dcmqrscp is the
PACS on 127.0.0.1 (free ports), the study is written by pydicom
(tests/oracles/dicom_fixtures.py) and sent with storescu.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402

ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")
STUDY = "1.2.826.0.1.3680043.8.498.8201"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, seconds=10):
    deadline = time.monotonic() + seconds
    wanted = ":%04X" % port
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            if any(line.split()[1].endswith(wanted) and line.split()[3] == "0A" for line in f.readlines()[1:]):
                return True
        time.sleep(0.01)
    return False


class PacsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(dir=HOME)
        table = os.path.join(folder, "studies.tsv")
        with open(table, "w") as f:
            f.write("PY1\tPython^Pat\t20250102\t%s\tAbdomen\tCT,SR\n" % STUDY)
        subprocess.run(["/usr/bin/python3", os.path.join(ORACLES, "dicom_fixtures.py"), "--studies",
                        os.path.join(folder, "s"), table], check=True)
        with open(os.path.join(folder, "s", "instances.txt")) as f:
            cls.instances = [line.split() for line in f if line.strip()]
        cls.store_port = free_port()
        cls.pacs_port = free_port()
        os.makedirs(os.path.join(folder, "db"))
        config = os.path.join(folder, "dcmqrscp.cfg")
        with open(config, "w") as f:
            f.write("NetworkTCPPort = %d\nMaxPDUSize = 16384\nMaxAssociations = 4\nHostTable BEGIN\n"
                    "voxenta = (PYVOXENTA, 127.0.0.1, %d)\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                    "AETable BEGIN\nPACS %s RW (200, 1024mb) ANY\nAETable END\n"
                    % (cls.pacs_port, cls.store_port, os.path.join(folder, "db")))
        cls.log = open(os.path.join(folder, "dcmqrscp.log"), "w")
        cls.pacs = subprocess.Popen(["dcmqrscp", "-c", config, str(cls.pacs_port)], stdout=cls.log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        assert listening(cls.pacs_port), "dcmqrscp did not start"
        subprocess.run(["storescu", "-aec", "PACS", "127.0.0.1", str(cls.pacs_port)]
                       + [i[2] for i in cls.instances], check=True)

    @classmethod
    def tearDownClass(cls):
        os.killpg(cls.pacs.pid, signal.SIGKILL)
        cls.pacs.wait()
        cls.log.close()

    def test_save_search_and_load(self):
        vx.ConfigManager.SetVariable("aeTitle", "PYVOXENTA")
        vx.ConfigManager.SetVariable("dicomStorePort", self.store_port)
        server = vx.DicomServerInfo()
        server.name, server.aeTitle, server.host, server.port = "Local", "PACS", "127.0.0.1", str(self.pacs_port)
        vx.DICOMQuery.SaveServers([server])
        servers = vx.DICOMQuery.LoadServers()
        self.assertEqual([(s.name, s.aeTitle, s.host, s.port) for s in servers],
                         [("Local", "PACS", "127.0.0.1", str(self.pacs_port))])

        search = vx.DicomEntry()
        search.name = "Python*"
        studies = vx.DICOMQuery().Query(servers[0], search)
        self.assertEqual([(e.name, e.id, e.studyDate, e.studyID, e.studyDescription) for e in studies],
                         [("Python^Pat", "PY1", "20250102", STUDY, "Abdomen")])

        vx.DICOMQuery().Load(servers[0], studies[0].id, studies[0].studyID)
        temp = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta", "TempDCM")
        # Files are named "<storage class>.<SOP Instance UID>".
        self.assertEqual(sorted(n.split(".", 1)[1] for n in os.listdir(temp)), sorted(i[1] for i in self.instances))

        # A bad port is refused: nothing raised, nothing emptied.
        server.port = "70000"
        self.assertEqual(len(vx.DICOMQuery().Query(server, vx.DicomEntry())), 0)
        vx.DICOMQuery().Load(server, "PY1", STUDY)
        self.assertEqual(len(os.listdir(temp)), len(self.instances))


if __name__ == "__main__":
    unittest.main()
