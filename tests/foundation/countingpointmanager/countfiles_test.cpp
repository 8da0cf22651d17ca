// Count files: exports read back with Python's csv and json modules, imports
// of files the csv module wrote, marker rows of another viewer, and bad
// files that must change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "projectfileio/coordinateframe.h"
#include "support/logcapture.h"

namespace {

using ColorPoint = CountingPointManager::ColorPoint;
using Frame = ProjectIO::CoordinateFrame;

// Binary mode keeps line ends as written, so exports compare byte for byte. A file that cannot be
// opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the database and m_frame the same voxel size, so project units and voxels convert alike on
// both sides. The frame's volume is 100 voxels wide, which puts its corner 50 voxels from the
// centre on each axis.
class CountFilesTest : public vxtest::AnnotationTest {
 protected:
  void SetUp() override {
    AnnotationTest::SetUp();
    m_db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
    m_frame = Frame(glm::vec3(0.5f, 0.5f, 2.0f), glm::vec3(100, 100, 100));
  }
  // Loads a manager from the current m_db without injecting a Core. Call it again after Reopen,
  // which replaces the accessor.
  std::unique_ptr<CountingPointManager> Load() {
    auto manager = std::make_unique<CountingPointManager>();
    manager->InjectDB(m_db);
    return manager;
  }
  std::string Path(const std::string& name) const { return Home() + "/" + name; }
  // Takes file names, not paths, and leaves the database open because the oracle reads nothing but
  // the two exports.
  Json::Value ReadBack(const std::string& csv, const std::string& json) {
    const vxtest::ProcessResult result = vxtest::RunOracle("count_records.py", {"files", Path(csv), Path(json)});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  Frame m_frame;
};

TEST_F(CountFilesTest, ExportsListPointsAndTheProofreadingStatistics) {
  auto manager = Load();
  manager->InsertPoint({1, 2, 4}, 3);
  manager->InsertPoint({-0.5f, 0, 8}, 0);
  m_frame.SetOrigin(Frame::BottomLeft);
  m_frame.SetUnits(Frame::Voxels);
  ASSERT_TRUE(manager->DumpCSV(Path("a.csv"), m_frame));
  ASSERT_TRUE(manager->DumpJSON(Path("a.json"), m_frame));

  Json::Value files = ReadBack("a.csv", "a.json");
  ASSERT_EQ(files["rows"].size(), 3u);
  EXPECT_EQ(files["rows"][0], Parse(R"(["color","x","y","z"])"));
  // Centred project units to corner voxels: (1, 2, 4) / (0.5, 0.5, 2) + 50.
  EXPECT_EQ(files["rows"][1], Parse(R"(["Green","52.000000","54.000000","52.000000"])"));
  EXPECT_EQ(files["rows"][2][0].asString(), "Red");
  // Checks the order in which keys were written: the last list belongs to the root object, the
  // first to an entry of countingList. Json::Value sorts its members, so the parsed object could
  // not show this.
  EXPECT_EQ(files["order"][files["order"].size() - 1], Parse(R"(["countingList","countingPoints"])"));
  EXPECT_EQ(files["order"][0], Parse(R"(["color","count"])"));
  const Json::Value& list = files["json"]["countingList"];
  // Colours without points are listed too, with count 0; the eraser, id 7, is not.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[3], Parse(R"({"color":"Green","count":1})"));
  EXPECT_EQ(list[6], Parse(R"({"color":"Violet","count":0})"));
  // The second point, (-0.5, 0, 8), becomes -1 + 50, 0 + 50 and 4 + 50. JSON holds the coordinates
  // as numbers where the CSV has text with six decimals.
  EXPECT_EQ(files["json"]["countingPoints"][1], Parse(R"({"color":"Red","x":49.0,"y":50.0,"z":54.0})"));
  EXPECT_EQ(files["comment"].asString(), "");

  // A proofread count opens both files with its statistics.
  Annotation::ProofSession session;
  session.regionsProofed = 2;
  session.regionCount = 27;
  session.additions = 4;
  session.deletions = 1;
  session.originalCount = 2697;
  session.finalCount = 2700;
  session.predictedTotal = 2700.0f;
  session.totalSeconds = 12.5f;
  session.percentProofed = 7.5f;
  session.mean = 100.0f;
  session.standardDeviation = 10.0f;
  session.samplingError = 29.75f;
  // The record goes straight into the database and the manager is not reloaded, so the next export
  // has to look it up there.
  m_db.PutProofSession("default::proofSession", session);
  ASSERT_TRUE(manager->DumpCSV(Path("b.csv"), m_frame));
  ASSERT_TRUE(manager->DumpJSON(Path("b.json"), m_frame));
  // Two figures are derived from samplingError: the printed error is 2 * 29.75 = 59.5, and the
  // margin of the prediction is 27 regions * 29.75 = 803.25. Underscores mark where a line's
  // comment lead goes.
  const std::string statistics =
      "2 of 27 Regions Proofed\n"
      "_Percent of Volume Proofed: 7.500000\n"
      "_False Positives (Deletions): 1\n"
      "_False Negatives (Additions): 4\n"
      "_Sample Mean: 100.000000\n"
      "_Sample Standard Deviation: 10.000000\n"
      "_Sampling Error: 59.500000\n"
      "_Original Count: 2697\n"
      "_Final Count: 2700\n"
      "_2700.000000 +/- 803.250000 points predicted at a 95 percent confidence level\n"
      "_Proofread Time (s): 12.500000\n";
  // Puts the lead before the first line and in place of each underscore. The search resumes at the
  // replaced spot, so a lead that itself contains an underscore would loop forever.
  auto with = [&](const std::string& lead) {
    std::string text = lead + statistics;
    for (size_t at = text.find('_'); at != std::string::npos; at = text.find('_', at)) text.replace(at, 1, lead);
    return text;
  };
  const std::string csv = ReadText(Path("b.csv"));
  // Everything before the column header must be the statistics block, so a stray line in front of
  // the header fails as well.
  EXPECT_EQ(csv.substr(0, csv.find("color,x,y,z")), "/###\n# Proofreading Statistics\n" + with("# ") + "###\n");
  files = ReadBack("b.csv", "b.json");
  EXPECT_EQ(files["comment"].asString(), "/**\n* Proofreading Statistics\n" + with("* ") + "**/\n");
  EXPECT_EQ(files["json"]["countingPoints"].size(), 2u);

  // Exports repeat exactly and leave the points where they were.
  ASSERT_TRUE(manager->DumpCSV(Path("c.csv"), m_frame));
  ASSERT_TRUE(manager->DumpJSON(Path("c.json"), m_frame));
  EXPECT_EQ(ReadText(Path("c.csv")), csv);
  EXPECT_EQ(ReadText(Path("c.json")), ReadText(Path("b.json")));
  EXPECT_EQ(manager->GetCountPointList()[0].position, glm::vec3(1, 2, 4));

  // A path that cannot be written: both exports say so.
  EXPECT_FALSE(manager->DumpCSV(Path("missing/x.csv"), m_frame));
  EXPECT_FALSE(manager->DumpJSON(Path("missing/x.json"), m_frame));
}

TEST_F(CountFilesTest, ImportsReplaceEveryStoredPointAndTheSession) {
  auto manager = Load();
  for (int i = 0; i < 5; ++i) manager->InsertPoint({float(i), 1, 2}, i);
  manager->SetAutoCountColor(1);
  // The temporary point joins the count when it is cleared with true: five inserted points and
  // this one make the six that the counter shows after the import.
  manager->InsertTempPoints({{3, 3, 3}}, glm::vec3(-50), glm::vec3(50));
  manager->ClearTempPoints(true);
  m_frame.SetOrigin(Frame::BottomLeft);
  ASSERT_TRUE(manager->DumpCSV(Path("count.csv"), m_frame));
  const std::vector<ColorPoint> before = manager->GetCountPointList();

  // Round trip, with the statistics block skipped and ids 0 to n-1.
  m_db.PutProofSession("default::proofSession", Annotation::ProofSession{.regionCount = 1, .totalSeconds = 3.0f});
  ASSERT_TRUE(manager->DumpCSV(Path("proofed.csv"), m_frame));
  // The source file carries the statistics of the session stored just above. A successful import
  // drops that session, since it described the points being replaced.
  ASSERT_TRUE(manager->IngestCSV(Path("proofed.csv"), m_frame));
  std::string value;
  EXPECT_FALSE(m_db.Get("default::proofSession", value));
  EXPECT_EQ(m_db.GetExperimentInt("countUniqueID", -7), 6);
  // Reloads from the database, so the comparison covers what the import stored and not what the
  // manager held in memory.
  manager->InjectDB(m_db);
  const std::vector<ColorPoint> after = manager->GetCountPointList();
  ASSERT_EQ(after.size(), before.size());
  // Records load in the text order of their keys. That matches the row order for the single-digit
  // ids here; from eleven points on, "10" would sort before "2".
  for (size_t i = 0; i < after.size(); ++i) {
    // The import numbers rows from 0, whereas a manager on an empty store starts at -1, so ids
    // differ from those in before and the rows are matched by position.
    EXPECT_EQ(after[i].uniqueID, int(i));
    EXPECT_EQ(after[i].color, before[i].color);
    // Positions passed through decimal text and a shift of origin, so they are compared with a
    // tolerance; the ids and colours must match exactly.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(after[i].position[a], before[i].position[a], 1e-4f);
  }

  // The rows the csv module wrote: a number or a name as colour, only rows
  // of four fields, comment and header rows skipped; CR LF, a lone CR and a
  // run of commas.
  ASSERT_ORACLE_OK(vxtest::RunOracle("count_records.py", {"write-rows", Path("rows.csv")}));
  // With voxel size 1 and an empty volume the frame neither scales nor shifts, so the file's
  // numbers are stored as voxels. Loading then applies the database's voxel size: (1, 2, 3) comes
  // back as (0.5, 1, 6).
  ASSERT_TRUE(manager->IngestCSV(Path("rows.csv"), Frame(glm::vec3(1.0f), glm::vec3(0.0f))));
  manager->InjectDB(m_db);
  const struct {
    int color;
    glm::vec3 position;  // project units: voxels times (0.5, 0.5, 2)
  } rows[] = {{3, {0.75f, 1.25f, 7}}, {3, {0.5f, 1, 6}}, {6, {-500, 0.125f, 14}}, {1, {4, 4.5f, 20}}};
  const std::vector<ColorPoint> imported = manager->GetCountPointList();
  ASSERT_EQ(imported.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(imported[i].color, rows[i].color) << i;
    EXPECT_EQ(imported[i].position, rows[i].position) << i;
  }
  EXPECT_EQ(manager->GetCountMap()[3], 2);
  EXPECT_EQ(manager->GetTotalCount(), 4);

  // Another viewer's markers: voxels from the corner, y downwards, red.
  ASSERT_ORACLE_OK(vxtest::RunOracle("count_records.py", {"write-markers", Path("markers.csv")}));
  ASSERT_TRUE(manager->IngestCSVFromVaa3D(Path("markers.csv"), glm::vec3(100)));
  const Json::Value dump = Dump();
  ASSERT_EQ(dump["points"].size(), 2u);  // the other rows are gone
  // These are the stored values, in voxels from the centre of the 100-voxel volume, so its corner
  // is -50 on each axis. In project units the first x would be -20.
  const float want[2][3] = {{-40, 30, -20}, {-50, -50, -50}};
  for (int i = 0; i < 2; ++i) {
    const Json::Value& p = dump["points"][std::to_string(i)];
    for (int a = 0; a < 3; ++a) EXPECT_EQ(p[a].asFloat(), want[i][a]);
    EXPECT_EQ(p[3].asInt(), 0);
  }
  // Dump leaves the database closed, and the Load below needs it open.
  Reopen();

  // JSON: the names or numbers of the colours, absent coordinates 0.
  std::ofstream(Path("in.json")) << "// made elsewhere\n{\"countingList\": 5, \"countingPoints\": ["
                                    "{\"color\": \"2\", \"x\": 1, \"y\": 2, \"z\": 4},"
                                    "{\"color\": \"Blue\", \"y\": 2}]}";
  manager = Load();
  // The volume size is zero, so there is no corner shift and (1, 2, 4) returns unchanged.
  ASSERT_TRUE(manager->IngestJSON(Path("in.json"), Frame(glm::vec3(0.5f, 0.5f, 2.0f), glm::vec3(0.0f))));
  manager->InjectDB(m_db);
  ASSERT_EQ(manager->GetTotalCount(), 2);
  EXPECT_EQ(manager->GetCountPointList()[0].position, glm::vec3(1, 2, 4));
  EXPECT_EQ(manager->GetCountPointList()[1].color, 5);
}

// The store starts with a point, its counter and a session, so an import that clears old records
// before it has checked the whole file would show up in the final comparison.
TEST_F(CountFilesTest, MalformedFilesChangeNothing) {
  auto manager = Load();
  manager->InsertPoint({1, 2, 3}, 4);
  m_db.PutProofSession("default::proofSession", Annotation::ProofSession{.regionCount = 3});
  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  manager = Load();

  enum Kind { kCsv, kMarker, kJson };
  const struct {
    Kind kind;
    const char* text;
    const char* log;
  } cases[] = {
      {kCsv, "color,x,y,z\n1,2,3,4\n2,2,x3,4\n", "Line 3"},
      {kCsv, "color,x,y,z\r\n1,2,3,1e50\n", "Line 2"},
      {kCsv, "h\n99999999999,1,2,3\n", "out of range"},
      {kCsv, "h\nPurple,1,2,3\n", "no colour"},
      {kCsv, "", "empty"},
      {kCsv, "\r\n\n\r", "empty"},
      {kMarker, "1,2,3,4\n\r5,6,,7,8\rx,1,2,3\n", "Line 4"},
      {kJson, "{\"countingPoints\": [", "Error parsing json file"},
      {kJson, "{\"countingPoints\": {\"color\": \"Red\"}}", "no list"},
      {kJson, "{\"countingPoints\": [{\"color\": 3, \"x\": 1}]}", "colour is no text"},
      {kJson, "{\"countingPoints\": [{\"color\": \"Red\", \"x\": \"1\"}]}", "x is no number"},
      {kJson, "[1, 2]", "no list"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("bad");
    // Binary mode preserves the CR and LF bytes under test, and truncation removes the previous
    // case's text from the shared file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    // A new capture for each case keeps an earlier message from satisfying this one.
    vxtest::LogCapture log;
    // Starts true so that a kind without an import branch fails the check below.
    bool ok = true;
    if (c.kind == kCsv) ok = manager->IngestCSV(path, m_frame);
    if (c.kind == kMarker) ok = manager->IngestCSVFromVaa3D(path, glm::vec3(10));
    if (c.kind == kJson) ok = manager->IngestJSON(path, m_frame);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_TRUE(log.Contains(c.log)) << c.text << "\n" << log.Text();
  }
  EXPECT_FALSE(manager->IngestCSV(Path("none.csv"), m_frame));
  EXPECT_EQ(manager->GetTotalCount(), 1);
  // The manager goes before the snapshot, so whatever its destruction might write is part of the
  // comparison.
  manager.reset();
  Close();
  EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);
}

}  // namespace
