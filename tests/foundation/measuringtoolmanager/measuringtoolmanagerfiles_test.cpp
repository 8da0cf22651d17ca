// Measurement files: exports read back with Python's csv and json, imports
// of files written here as text, and what bad files leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "foundation/measuringtoolmanager/measurementfixture.h"
#include "support/logcapture.h"

namespace {

using Frame = ProjectIO::CoordinateFrame;

// These tests run measurements through CSV and JSON files and compare three views of the result:
// the manager's lists in memory, a dump of the store, and what the Python reader sees. Managers
// are created with Load and let go again inside a test, so later checks see what reached the
// store. A frame with voxel size 2 or 0.5 gives file and stored values that differ from the
// physical positions by an easily traced factor. Failed imports are checked by comparing the text
// of the whole store before and after.
class MeasurementFilesTest : public vxtest::MeasurementTest {
 protected:
  std::string PathOf(const std::string& name) const { return Home() + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = PathOf(name);
    // Binary mode keeps "\r\n" and "\n" exactly as the test spells them. The temporary stream is
    // destroyed at the end of this statement, so the file is flushed and closed before the path is
    // handed on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  Json::Value ReadWithPython(const char* kind, const std::string& path) {
    const vxtest::ProcessResult result = vxtest::RunOracle("measurement_records.py", {kind, path});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  // Keeps the order of the list, so comparing the result checks the sequence as well as the
  // contents.
  static std::vector<std::string> Strings(const Json::Value& list) {
    std::vector<std::string> out;
    for (const Json::Value& v : list) out.push_back(v.asString());
    return out;
  }
  // Everything stored, as the oracle reads it.
  std::string Stored() { return MeasurementDump().toStyledString(); }
};

TEST_F(MeasurementFilesTest, ExportsInTheFramesConvention) {
  auto manager = Load(false);
  ASSERT_TRUE(manager->DumpCSV(PathOf("none.csv"), Frame()));
  ASSERT_TRUE(manager->DumpJSON(PathOf("none.json"), Frame()));
  const Json::Value noRows = ReadWithPython("csv", PathOf("none.csv"));
  // With nothing to export, the file still has its header row.
  ASSERT_EQ(noRows.size(), 1u);
  EXPECT_EQ(Strings(noRows[0]), (std::vector<std::string>{"x1", "y1", "z1", "...", "xn", "yn", "zn"}));
  const Json::Value none = ReadWithPython("json", PathOf("none.json"));
  EXPECT_TRUE(none["document"]["angles"].isNull());
  EXPECT_TRUE(none["document"]["measurements"].isNull());
  // In jsoncpp a missing member also reads as null. The key list shows that both names are in the
  // document, so the two nulls above were written as values.
  EXPECT_EQ(Strings(none["orders"][0]), (std::vector<std::string>{"angles", "measurements"}));

  manager->AddMeasurement({{0, 0, 0}, {3, 4, 0}}, {0, 5});
  // The middle point is the vertex: the arms run along x and y, which gives the 90 degrees
  // expected below. With the first point as vertex it would be 45.
  manager->AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  ASSERT_TRUE(manager->DumpCSV(PathOf("one.csv"), Frame()));
  const Json::Value rows = ReadWithPython("csv", PathOf("one.csv"));
  ASSERT_EQ(rows.size(), 2u);
  // Numbers have six decimals, and the empty last field comes from a comma after the last
  // coordinate. The import has to accept that comma too.
  EXPECT_EQ(Strings(rows[1]), (std::vector<std::string>{"0.000000", "0.000000", "0.000000", "3.000000", "4.000000",
                                                        "0.000000", ""}));

  Frame voxels(glm::vec3(2.0f), glm::vec3(10.0f));
  voxels.SetUnits(Frame::Voxels);
  ASSERT_TRUE(manager->DumpCSV(PathOf("voxels.csv"), voxels));
  // Row 0 is the header and fields 0 to 2 are the first anchor, so field 3 is the x of the second
  // one: 3 / 2 = 1.5.
  EXPECT_EQ(Strings(ReadWithPython("csv", PathOf("voxels.csv"))[1])[3], "1.500000");
  ASSERT_TRUE(manager->DumpJSON(PathOf("voxels.json"), voxels));
  const Json::Value read = ReadWithPython("json", PathOf("voxels.json"));
  const Json::Value& measurement = read["document"]["measurements"][0];
  EXPECT_EQ(measurement["anchors"][1]["x"].asFloat(), 1.5f);
  EXPECT_EQ(measurement["anchors"][1]["y"].asFloat(), 2.0f);
  // Lengths are converted like positions, 5 / 2 = 2.5, while the angle below keeps its value
  // because the scale is the same on each axis.
  EXPECT_EQ(measurement["length"].asFloat(), 2.5f);
  EXPECT_FLOAT_EQ(read["document"]["angles"][0]["angle"].asFloat(), 90.0f);
  // Members in name order, at every level.
  std::vector<std::vector<std::string>> orders;
  for (const Json::Value& order : read["orders"]) orders.push_back(Strings(order));
  for (const std::vector<std::string>& expected : std::vector<std::vector<std::string>>{
           {"x", "y", "z"}, {"anchors", "length"}, {"angle", "position", "ref1", "ref2"}, {"angles", "measurements"}}) {
    EXPECT_NE(std::find(orders.begin(), orders.end(), expected), orders.end()) << expected[0];
  }

  // A file that cannot be written is reported; an older one stays whole.
  vxtest::LogCapture log;
  EXPECT_FALSE(manager->DumpCSV(PathOf("missing/folder/m.csv"), Frame()));
  // The target is the folder itself, which cannot be opened as a file.
  EXPECT_FALSE(manager->DumpJSON(Home(), Frame()));
  EXPECT_EQ(log.Count("could not be written"), 2);
}

// The CSV import reads the frame the export wrote: a round trip in a voxel
// frame (voxel size 2), or one with the origin at the corner, gives back
// the positions, in memory, in the store and after reopening.
TEST_F(MeasurementFilesTest, CsvRoundTripInTheFramesConventionGivesBackThePositions) {
  m_db.PutVec3("voxelSize", glm::vec3(2.0f));
  auto manager = Load(false);
  const std::vector<glm::vec3> anchors = {{0, 0, 0}, {3, 4, 0}, {-6, 2.5f, 8}};
  manager->AddMeasurement(anchors, {0, 5});
  manager->AddMeasurement({{1, 1, 1}, {2, 2, 2}}, {0, 5});
  // A copy, because the managers are replaced below while these positions stay the reference for
  // both frames.
  const std::vector<MeasuringToolManager::Measurement> before = manager->GetMeasurements();

  Frame voxels(glm::vec3(2.0f), glm::vec3(10.0f));
  voxels.SetUnits(Frame::Voxels);
  Frame corner(glm::vec3(2.0f), glm::vec3(10.0f));
  corner.SetOrigin(Frame::BottomLeft);
  for (const Frame* frame : {&voxels, &corner}) {
    SCOPED_TRACE(frame == &voxels ? "voxels" : "corner");
    // The second pass exports what the first import stored, so the tolerance has to cover the
    // rounding to six decimals of both trips.
    manager = Load(false);
    ASSERT_TRUE(manager->DumpCSV(PathOf("trip.csv"), *frame));
    manager = Load(false);
    ASSERT_TRUE(manager->IngestCSV(PathOf("trip.csv"), *frame));
    // Two measurements were loaded before the import and two are there after it: the file replaces
    // the list and does not add to it.
    ASSERT_EQ(manager->GetMeasurements().size(), 2u);
    for (size_t m = 0; m < 2; ++m) {
      const std::vector<glm::vec3> expected = Positions(before[m]);
      const std::vector<glm::vec3> got = Positions(manager->GetMeasurements()[m]);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].x, expected[i].x, 1e-5f) << m << ":" << i;
        EXPECT_NEAR(got[i].y, expected[i].y, 1e-5f) << m << ":" << i;
        EXPECT_NEAR(got[i].z, expected[i].z, 1e-5f) << m << ":" << i;
      }
    }
    // The length is physical again, 5 for the 3-4 step, although the voxel file holds 1.5 and 2
    // for that anchor.
    EXPECT_FLOAT_EQ(manager->GetMeasurements()[0][1].segmentLength, 5.0f);
    manager.reset();
    const Json::Value dump = MeasurementDump();
    EXPECT_EQ(dump["counters"]["numberOfMeasurements"][1].asInt(), 2);
    EXPECT_NEAR(dump["distances"]["1::2"][0].asFloat(), 1.5f, 1e-5f);  // voxel units of x = 3
    EXPECT_NEAR(dump["distances"]["1::3"][2].asFloat(), 4.0f, 1e-5f);  // of z = 8
    manager = Load(false);
    ASSERT_EQ(manager->GetMeasurements().size(), 2u);
    EXPECT_NEAR(manager->GetMeasurements()[0][2].position.x, -6.0f, 1e-5f);
  }

  // A frame that cannot take the file's values (voxels so large that a
  // position overflows) imports nothing and leaves the store as it was.
  const std::string stored = Stored();
  manager = Load(false);
  // The largest float is about 3.4e38, so a file value of 4 voxels already overflows when
  // multiplied by 1e38. The file read here is the last one exported, in the corner frame.
  Frame huge(glm::vec3(1e38f), glm::vec3(10.0f));
  huge.SetUnits(Frame::Voxels);
  vxtest::LogCapture log;
  EXPECT_FALSE(manager->IngestCSV(PathOf("trip.csv"), huge));
  EXPECT_TRUE(log.Contains("cannot take")) << log.Text();
  manager.reset();
  EXPECT_EQ(Stored(), stored);
}

TEST_F(MeasurementFilesTest, CsvImportReadsTriplesAndSkipsWhatMakesNoPoint) {
  m_db.PutVec3("voxelSize", glm::vec3(0.5f));
  // A label left from an earlier measurement 1. It must not attach itself to the imported
  // measurement that gets the same number, so the label list is expected empty below.
  m_db.PutExperimentValue("measurementsLabelPos::1", glm::vec3(1, 2, 3));
  // The first line is skipped whatever it says. The rest covers a leading space, both line
  // endings, blank lines, the export's trailing comma and a fourth number, 10, that is left over
  // after one full triple.
  const std::string path = Write("in.csv",
                                 "anything\n"
                                 " 1,2,3,4,5,6\r\n"
                                 "\n"
                                 "0.000000,0.000000,0.000000,3.000000,4.000000,0.000000,\n"
                                 "7, 8, 9, 10\n"
                                 "\r\n");
  auto manager = Load(false);
  vxtest::LogCapture log;
  ASSERT_TRUE(manager->IngestCSV(path, Frame()));
  // Just the left-over 10 is reported; the blank lines pass silently.
  EXPECT_EQ(log.Count("make no point"), 1);
  ASSERT_EQ(manager->GetMeasurements().size(), 3u);
  const auto& first = manager->GetMeasurements()[0];
  EXPECT_EQ(Positions(first), (std::vector<glm::vec3>{{1, 2, 3}, {4, 5, 6}}));
  // The step from (1,2,3) to (4,5,6) is 3 on each axis: sqrt(9 + 9 + 9).
  EXPECT_FLOAT_EQ(first[1].segmentLength, std::sqrt(27.0f));
  EXPECT_EQ(manager->GetMeasurements()[1].size(), 2u);
  EXPECT_EQ(Positions(manager->GetMeasurements()[2]), (std::vector<glm::vec3>{{7, 8, 9}}));

  manager.reset();
  const Json::Value dump = MeasurementDump();
  EXPECT_EQ(dump["counters"]["numberOfMeasurements"][1].asInt(), 3);
  EXPECT_EQ(dump["labels"].size(), 0u);
  // z of the second anchor: 6 / 0.5 = 12.
  EXPECT_EQ(dump["distances"]["1::2"][2].asFloat(), 12.0f);  // voxel units
  EXPECT_EQ(Load()->GetMeasurements().size(), 2u);           // the one-point line loads as nothing

  // A value that is no number, or no file at all: nothing changes.
  const std::string before = Stored();
  // An empty field between numbers is refused, unlike the one after a trailing comma, and so is
  // "nan", which common float parsers accept. In the last text a complete triple comes before the
  // bad value, and it must not be kept either.
  for (const char* text : {"h\n1,2,x\n", "h\n1,,3\n", "h\n1,2,3,4,5,nan,\n"}) {
    manager = Load(false);
    EXPECT_FALSE(manager->IngestCSV(Write("bad.csv", text), Frame())) << text;
    EXPECT_EQ(manager->GetMeasurements().size(), 2u) << text;
  }
  manager = Load(false);
  vxtest::LogCapture missing;
  EXPECT_FALSE(manager->IngestCSV(PathOf("absent.csv"), Frame()));
  EXPECT_TRUE(missing.Contains("Path provided to MeasuringToolManager::IngestCSV could not be used to open file."));
  manager.reset();
  EXPECT_EQ(Stored(), before);
}

TEST_F(MeasurementFilesTest, JsonImportStoresFrameCoordinatesAndChecksTheDocumentFirst) {
  m_db.PutExperimentValue("measurementsLabelPos::1", glm::vec3(1, 2, 3));
  // The first measurement has no anchors and a length that fits nothing. The angle's reference
  // points leave out coordinates, which count as 0, and its stated value of 1 is wrong on purpose.
  const std::string path = Write("in.json", R"({
    "measurements": [
      {"anchors": [], "length": 99},
      {"anchors": [{"x": 2, "y": 0, "z": 0}, {"x": 2, "y": 6, "z": 8}]}
    ],
    "angles": [{"position": {"x": 0, "y": 0, "z": 0}, "ref1": {"x": 4}, "ref2": {"y": 2}, "angle": 1}]
  })");
  Frame physical(glm::vec3(2.0f), glm::vec3(10.0f));
  auto manager = Load(false);
  ASSERT_TRUE(manager->IngestJSON(path, physical));
  EXPECT_TRUE(manager->GetMeasurements().empty());  // the lists load with the next InjectDB
  manager.reset();
  const Json::Value dump = MeasurementDump();
  EXPECT_EQ(dump["counters"]["numberOfMeasurements"][1].asInt(), 2);
  // The empty measurement takes number 1 and is counted, but stores no anchors, so the keys start
  // at 2.
  EXPECT_EQ(dump["distances"].getMemberNames(), (std::vector<std::string>{"2::1", "2::2"}));
  // Stored units: the frame's physical units divided by the voxel size.
  const float anchor[] = {1, 3, 4, 5, 5};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(dump["distances"]["2::2"][i].asFloat(), anchor[i]) << i;
  // Three position values come first, so index 3 is the x of ref1: 4 / 2 = 2. Index 9 follows the
  // three points and holds the angle worked out from them, not the 1 in the file.
  EXPECT_FLOAT_EQ(dump["angles"]["1"][3].asFloat(), 2.0f);
  EXPECT_FLOAT_EQ(dump["angles"]["1"][9].asFloat(), 90.0f);
  EXPECT_EQ(dump["labels"].size(), 0u);
  ASSERT_EQ(Load()->GetMeasurements().size(), 1u);

  const std::string before = Stored();
  // Each text comes with a part of the message it must log. A number given as a string is not
  // converted, and the case with a valid measurement list before a bad angle shows that a fault in
  // the later list also stops the import.
  const struct {
    const char* text;
    const char* log;
  } bad[] = {
      {"", "Error parsing json file"},
      {"{\"measurements\": ", "Error parsing json file"},
      {"[1, 2]", "is no list"},
      {R"({"measurements": 5})", "is no list"},
      {R"({"measurements": [{"anchors": [{"x": "1"}]}]})", "no point"},
      {R"({"measurements": [{"anchors": {"x": 1}}]})", "no anchor list"},
      {R"({"measurements": [], "angles": [{"position": [1, 2, 3]}]})", "no point"},
      {R"({"angles": [7]})", "no object"},
  };
  for (const auto& c : bad) {
    manager = Load(false);
    vxtest::LogCapture log;
    EXPECT_FALSE(manager->IngestJSON(Write("bad.json", c.text), Frame())) << c.text;
    EXPECT_TRUE(log.Contains(c.log)) << c.text << "\n" << log.Text();
  }
  manager.reset();
  // One comparison after all the cases is enough, since a change made by one of them would still
  // show here.
  EXPECT_EQ(Stored(), before);
}

}  // namespace
