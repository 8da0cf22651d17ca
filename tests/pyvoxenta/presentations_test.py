#!/usr/bin/python3
"""Presentations and learning modules from Python: the modules of an XML
file with the loader's error lines, a version-3 file written by the oracle
(tests/oracles/presentation.py) read to its titles, and a presentation
written by the module that the oracle decodes.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import atexit
import os
import shutil
import sys
import tempfile
import unittest

HOME = tempfile.mkdtemp(prefix="pyvoxenta-presentations-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles"))
import presentation as oracle  # noqa: E402
import _pyvoxenta as vx  # noqa: E402

MODULES = """<LearningModule name="Anatomy">
  <MultipleChoiceExercise prompt="Which organ?" answer="heart" points="0x10">
    <option value="heart"/><option value="lung"/>
  </MultipleChoiceExercise>
  <ControllerExercise prompt="Pull" explanation="Trigger"><button value="Trigger" action="untouch"/></ControllerExercise>
  <Riddle/>
</LearningModule>
<LearningModule name="Empty"/>
"""


def load(path):
    record = vx.PresentationFile()
    vx.LoadPresentationFile(vx.FileSystem.OpenFile(path, vx.IFile.FILE_READ, vx.Location.WorkingDir), record)
    return record


class LearningModules(unittest.TestCase):
    def test_fixture_modules(self):
        path = os.path.join(HOME, "modules.xml")
        with open(path, "w") as f:
            f.write(MODULES)
        loader = vx.LearningModuleLoader(None)
        modules = list(loader.LoadFromXML(path))
        self.assertEqual([m.GetName() for m in modules], ["Anatomy", "Empty"])
        exercises = list(modules[0].GetExercises())
        self.assertEqual([e.type for e in exercises], [vx.LearningModule.MultipleChoiceExerciseType,
                                                       vx.LearningModule.ControllerExerciseType])
        self.assertEqual(exercises[0].exercise.GetPrompt(), "Which organ?")
        self.assertEqual(exercises[0].exercise.GetPoints(), 16)
        self.assertFalse(exercises[0].exercise.RequiresVR())
        results = exercises[1].exercise.GetResults()
        self.assertEqual((results.explanation, results.possiblePoints), ("N/A", 1))
        self.assertEqual(loader.GetErrorMessage(), "  Riddle is not a recognized exercise type\n")
        self.assertEqual(list(modules[1].GetExercises()), [])
        self.assertEqual((vx.k_learningModuleVersion, vx.k_mutipleChoiceExerciseVersion), (1, 1))


class Presentations(unittest.TestCase):
    def test_version_3_file_read(self):
        path = os.path.join(HOME, "fixture.vxp")
        with open(path, "wb") as f:
            f.write(oracle.pack(oracle.fixture(3)))
        record = load(path)
        self.assertEqual(record.header.formatVersion, 3)
        self.assertEqual(record.header.title, "Brain tour \u00b5m")
        self.assertEqual(record.header.author, "A. Author")
        self.assertEqual([n.narrationName for n in record.narrations], ["Intro", "Outro"])
        self.assertEqual([m.GetName() for m in record.learningModules], ["Quiz", ""])
        self.assertEqual(list(record.presentationOrder), [0, 1, 0, 1])

    def test_damaged_file_raises(self):
        path = os.path.join(HOME, "cut.vxp")
        with open(path, "wb") as f:
            f.write(oracle.pack(oracle.fixture(3))[:100])
        with self.assertRaisesRegex(RuntimeError, "IO Error"):
            load(path)

    def test_written_file_decodes_in_the_oracle(self):
        module = vx.LearningModule("Quiz")
        info = vx.LearningModuleExerciseInfo()
        info.type = vx.LearningModule.MultipleChoiceExerciseType
        info.exercise = vx.MultipleChoiceExercise(None, "Which?", "", 2, vx.StringVector(["a", "b"]), "b")
        module.AddExercise(info)
        project = vx.NarrationProject()
        project.name = "brain"
        vx.WritePresentationFile("From Python", "me", "text", 5, vx.NarrationProjectVector([project]),
                                 vx.SupplementaryFileVector(), vx.IntVector([1]), vx.PresentationNarrationVector(),
                                 vx.LearningModuleVector([module]))
        path = vx.PresentationFilePath("From Python")
        with open(path, "rb") as f:
            data = f.read()
        record, end = oracle.unpack(data)
        self.assertEqual(end, len(data))
        self.assertEqual((record["version"], record["minBuild"], record["title"]), (3, 5, b"From Python"))
        self.assertEqual(record["projects"], [(b"brain", b"", b"")])
        self.assertEqual(record["modules"][0][2][0]["options"], [b"a", b"b"])


if __name__ == "__main__":
    unittest.main()
