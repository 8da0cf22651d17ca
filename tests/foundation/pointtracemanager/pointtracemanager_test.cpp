// Point traces: the stored records (read back by the plyvel/struct oracle),
// the frame queries, the CSV and JSON files (Python's csv and json), and the
// drawing on real projects of several frames and of one.
#include "foundation/pointtracemanager/pointtracemanager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/annotationrecords/frameprojectfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/coordinateframe.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"

namespace {

using Frame = ProjectIO::CoordinateFrame;
using PointMap = PointTraceManager::Trace::PointMap;

// Colour ids are indexes into GetTraces(), which holds seven traces, so valid ids run from 0 to 6.
// The tests use 7 and -1 as ids on either side of that range.
constexpr int kRed = 0, kOrange = 1, kYellow = 2, kGreen = 3, kBlue = 5;

// The manager's records are checked from outside: a Python script reads the same database, so a
// mistake shared by the manager's writer and reader cannot hide. LevelDB lets one process at a
// time open a database, hence the Close() and Reopen() pairs around each read. A manager loaded
// before such a pair is given m_db again with InjectDB before it next works on the records.
class PointTraceTest : public vxtest::AnnotationTest {
 protected:
  // Tests that need a voxel size other than the default put it in the database before calling
  // this.
  std::unique_ptr<PointTraceManager> Load() {
    auto manager = std::make_unique<PointTraceManager>();
    manager->InjectDB(m_db);
    return manager;
  }
  // A failing script is reported without ending the test, and whatever it printed is still parsed,
  // so later expectations may fail as a consequence.
  Json::Value Oracle(const std::vector<std::string>& args) {
    const vxtest::ProcessResult result = vxtest::RunOracle("trace_records.py", args);
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  // What the store holds for the experiment, read with the database closed.
  Json::Value Stored(const std::string& experiment = "default") {
    Close();
    Json::Value dump = Oracle({"dump", m_dbPath, experiment});
    Reopen();
    return dump;
  }
  // The whole database as raw keys and values. Comparing two of these maps shows that a step
  // wrote, changed and deleted nothing, in any experiment. Keys are looked up in hex.
  std::map<std::string, std::string> RawStore() {
    Close();
    auto raw = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
    Reopen();
    return raw;
  }
  std::string File(const std::string& name) const { return Home() + "/" + name; }
  // Passing the expected text through the same parser and writer as the actual value removes
  // differences in spacing and member order. Integers and reals stay distinct, so frames are
  // written as 10 and coordinates as 0.0.
  static std::string Styled(const std::string& json) { return Parse(json).toStyledString(); }
  // The position in the result is the colour id. Comparing it with a vector of seven maps
  // therefore checks the number of traces as well as their points.
  static std::vector<PointMap> Points(const PointTraceManager& manager) {
    std::vector<PointMap> points;
    for (const auto& trace : manager.GetTraces()) points.push_back(trace.pointMap);
    return points;
  }
};

TEST_F(PointTraceTest, EditsStoreTracesInVoxelUnitsAscendingByFrame) {
  // With voxels of size 2 a stored coordinate is half the project coordinate: the point {2, 4, 6}
  // must appear in the record as 1, 2, 3.
  m_db.PutVec3("voxelSize", {2, 2, 2});
  auto manager = Load();
  ASSERT_EQ(manager->GetTraces().size(), 7u);
  EXPECT_EQ(manager->GetTraces()[6].name, "Violet");
  // Frame 20 goes in before frame 10, so the ascending order in the record cannot come from the
  // order of insertion.
  manager->InsertPoint(kRed, 20, {2, 4, 6});
  manager->InsertPoint(kRed, 10, {0, 0, 2});
  manager->InsertPoint(kRed, 30, {8, 8, 8});
  manager->ErasePoint(kRed, 30);
  manager->ErasePoint(kBlue, 5);  // no point there: the record is written all the same
  // Ids outside 0 to 6 must be ignored by both calls. The dump below would show any record they
  // left behind.
  for (const int id : {7, -1}) {
    manager->InsertPoint(id, 1, {1, 1, 1});
    manager->ErasePoint(id, 10);
  }
  // Only traces that were edited have a record. Red lacks the erased frame 30, Blue is present
  // with no points, and the five untouched colours are absent.
  EXPECT_EQ(Stored()["tracking"].toStyledString(),
            Styled(R"({"Red":{"name":"Red","points":[[10,0.0,0.0,1.0],[20,1.0,2.0,3.0]]},
                       "Blue":{"name":"Blue","points":[]}})"));
  EXPECT_EQ(RawStore().count(vxtest::Hex("default::tracking::Red")), 1u);

  // Cleared in memory only: loading brings the points back in project units.
  const std::vector<PointMap> before = Points(*manager);
  manager->ClearAllTrace();
  EXPECT_TRUE(manager->GetTraces()[kRed].pointMap.empty());
  manager->InjectDB(m_db);
  // Exact comparison of floats works here because halving and doubling these values loses nothing.
  EXPECT_EQ(Points(*manager), before);
  EXPECT_EQ(before[kRed], (PointMap{{10, {0, 0, 2}}, {20, {2, 4, 6}}}));

  // Demo mode writes nothing.
  const auto store = RawStore();
  manager->InjectDB(m_db);
  // Set after the injection, so the traces are loaded as usual and just the two edits below run in
  // demo mode. The inserted point still shows up in memory while the database stays byte for byte
  // the same.
  ConfigManager::SetVariable("demoMode", true);
  manager->InsertPoint(kOrange, 1, {1, 2, 3});
  manager->ErasePoint(kRed, 10);
  EXPECT_EQ(manager->GetTraces()[kOrange].pointMap.size(), 1u);
  EXPECT_EQ(RawStore(), store);
}

TEST_F(PointTraceTest, OlderRecordsMigrateOnceAndDamagedOrUnnamedRecordsAreSkipped) {
  Close();
  EXPECT_ORACLE_OK(vxtest::RunOracle("trace_records.py", {"write-records", m_dbPath, "default"}));
  Reopen();
  m_db.PutVec3("voxelSize", {2, 2, 2});
  ConfigManager::SetVariable("demoMode", true);  // the migration writes all the same
  // The capture has to exist before Load(), because the messages counted below are logged while
  // the records are loaded.
  vxtest::LogCapture log;
  auto manager = Load();
  EXPECT_EQ(log.Count("names no trace"), 2) << log.Text();  // the older "Magenta", the stored "Eraser"
  EXPECT_EQ(log.Count("is unreadable"), 1) << log.Text();   // Blue counts past its bytes
  std::vector<PointMap> expected(7);
  // The older record holds 1, 2, 3 in voxel units, which the voxel size of 2 turns into 2, 4, 6.
  // Every other trace stays empty, including Blue, whose record cannot be read.
  expected[kRed] = {{3, {2, 4, 6}}};
  EXPECT_EQ(Points(*manager), expected);
  const Json::Value stored = Stored();
  EXPECT_EQ(stored["tracking"]["Red"].toStyledString(),
            Styled(R"({"name":"Red","points":[[3,1.0,2.0,3.0]]})"));
  EXPECT_EQ(stored["tracking"]["Blue"].asString(), "damaged");  // skipped, not deleted
  EXPECT_EQ(stored["older"].getMemberNames(), std::vector<std::string>{"Pink"});

  // Once: a second load converts nothing more and finds the same.
  manager = Load();
  EXPECT_EQ(Points(*manager), expected);
}

TEST_F(PointTraceTest, LoadingShowsOnlyTheCurrentExperimentsTraces) {
  auto manager = Load();
  manager->InsertPoint(kRed, 1, {1, 1, 1});
  m_db.AddDirectory("default");
  m_db.AddDirectory("second");
  m_db.SetCurrentExperiment("second");
  // Loading replaces what is in memory: the second experiment has no records yet, so Red's point
  // from the first must vanish rather than carry over.
  manager->InjectDB(m_db);
  EXPECT_EQ(Points(*manager), std::vector<PointMap>(7));
  manager->InsertPoint(kBlue, 2, {2, 2, 2});
  m_db.SetCurrentExperiment("default");
  manager->InjectDB(m_db);
  std::vector<PointMap> expected(7);
  expected[kRed] = {{1, {1, 1, 1}}};
  EXPECT_EQ(Points(*manager), expected);
  EXPECT_EQ(Stored()["tracking"].getMemberNames(), std::vector<std::string>{"Red"});
  EXPECT_EQ(Stored("second")["tracking"].getMemberNames(), std::vector<std::string>{"Blue"});
}

TEST_F(PointTraceTest, PositionsAtFramesAndTheirBounds) {
  // No database is injected, so the queries work on points held in memory alone.
  PointTraceManager manager;
  manager.InsertPoint(kRed, 10, {0, 0, 0});
  manager.InsertPoint(kRed, 20, {10, 0, 0});
  using Answer = std::pair<bool, glm::vec3>;
  // The flag and the position are separate answers. At frame 15, halfway from 10 to 20, the
  // position is interpolated to x = 5 but the flag is false, as no point is stored there.
  const Answer none{false, {0, 0, 0}}, first{true, {0, 0, 0}}, last{true, {10, 0, 0}};
  const struct {
    unsigned frame;
    Answer at, lower, upper;
  } cases[] = {{5, first, first, first},
               {10, first, none, last},
               {15, {false, {5, 0, 0}}, first, last},
               {20, last, first, none},
               {25, last, last, none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(manager.GetPositionAtFrame(kRed, c.frame), c.at);
    EXPECT_EQ(manager.GetPositionLowerBoundAtFrame(kRed, c.frame), c.lower);
    EXPECT_EQ(manager.GetPositionUpperBoundAtFrame(kRed, c.frame), c.upper);
  }
  for (const int id : {kOrange, 7, -1}) {  // an empty trace, the eraser, no colour
    SCOPED_TRACE(id);
    // Frames 25 and 5 are ones where a filled trace would answer with its last or first point, so
    // an empty trace or a bad id must be caught before that happens.
    EXPECT_EQ(manager.GetPositionAtFrame(id, 10), none);
    EXPECT_EQ(manager.GetPositionLowerBoundAtFrame(id, 25), none);
    EXPECT_EQ(manager.GetPositionUpperBoundAtFrame(id, 5), none);
  }
}

TEST_F(PointTraceTest, NearestPointPrefersTheLowerColourThenTheLowerFrame) {
  PointTraceManager manager;
  PointTraceManager::NearestPoint nearest = manager.GetNearestPoint({1, 2, 3});
  // Without any points the result is frame -1, colour 7 (one past the last trace) and the origin.
  // Callers can tell it from a real hit by the frame.
  EXPECT_EQ(std::tie(nearest.frame, nearest.colorID, nearest.position),
            std::make_tuple(-1, 7, glm::vec3(0.0f)));
  // Yellow and both Orange points lie at distance 1 from the origin and Blue at 0.5. Once Blue is
  // erased the three tie, and Orange at frame 1 wins by colour and then by frame, although it was
  // inserted after the others it ties with.
  manager.InsertPoint(kYellow, 0, {0, 0, 1});
  manager.InsertPoint(kOrange, 2, {0, 1, 0});
  manager.InsertPoint(kOrange, 1, {0, -1, 0});
  manager.InsertPoint(kBlue, 9, {0.5f, 0, 0});
  nearest = manager.GetNearestPoint({0, 0, 0});
  EXPECT_EQ(std::tie(nearest.frame, nearest.colorID, nearest.position),
            std::make_tuple(9, kBlue, glm::vec3(0.5f, 0, 0)));
  manager.ErasePoint(kBlue, 9);
  nearest = manager.GetNearestPoint({0, 0, 0});
  EXPECT_EQ(std::tie(nearest.frame, nearest.colorID, nearest.position),
            std::make_tuple(1, kOrange, glm::vec3(0, -1, 0)));
}

TEST_F(PointTraceTest, CsvExportAndImport) {
  auto manager = Load();
  manager->InsertPoint(kBlue, 7, {-1, 0, 0.5f});
  manager->InsertPoint(kRed, 4, {1.5f, 2, 3});
  manager->InsertPoint(kRed, 2, {0, 0, 0});
  const Frame frame;  // centred, physical units, voxel size 1
  const std::string path = File("traces.csv");
  ASSERT_TRUE(manager->DumpCSV(path, frame));
  // Rows follow colour id and then frame, not the order of insertion, and an empty trace adds no
  // row. Python's csv reader returns text, so the six decimals are part of what is checked.
  EXPECT_EQ(Oracle({"read-csv", path}).toStyledString(), Styled(R"([["series","frame","x","y","z"],
      ["Red","2","0.000000","0.000000","0.000000"],["Red","4","1.500000","2.000000","3.000000"],
      ["Blue","7","-1.000000","0.000000","0.500000"]])"));

  // "\r\n" lines read like "\n" ones; a repeated frame keeps the later line;
  // every trace is stored, the empty ones too.
  for (const char* kind : {"lf", "crlf"}) {
    SCOPED_TRACE(kind);
    const std::string in = File(std::string(kind) + ".csv");
    EXPECT_ORACLE_OK(vxtest::RunOracle("trace_records.py", {"write-csv", in, kind}));
    // Stored() has closed and reopened the database in the previous pass, so the manager needs it
    // again. This also loads what that pass imported, which is why the memory snapshot is taken
    // afterwards.
    manager->InjectDB(m_db);
    const std::vector<PointMap> memory = Points(*manager);
    ASSERT_TRUE(manager->IngestCSV(in, frame));
    EXPECT_EQ(Points(*manager), memory);  // memory waits for the next InjectDB
    const Json::Value stored = Stored()["tracking"];
    EXPECT_EQ(stored.size(), 7u);
    // An import replaces a trace instead of merging into it: Red's exported point at frame 2 is
    // gone.
    EXPECT_EQ(stored["Red"]["points"].toStyledString(), Styled("[[4,9.0,9.0,9.0]]"));
    EXPECT_EQ(stored["Blue"]["points"].toStyledString(), Styled("[[0,-1.0,0.25,7.0]]"));
    EXPECT_EQ(stored["Violet"].toStyledString(), Styled(R"({"name":"Violet","points":[]})"));
  }

  EXPECT_FALSE(manager->DumpCSV(Home() + "/missing/traces.csv", frame));
}

TEST_F(PointTraceTest, JsonExportImportAndEmptyList) {
  m_db.PutVec3("voxelSize", {2, 2, 2});
  auto manager = Load();
  manager->InsertPoint(kRed, 4, {1.5f, 2, -3});
  manager->InsertPoint(kRed, 1, {0, 0, 0});
  manager->InsertPoint(kBlue, 0, {4, 4, 4});
  // The user's frame: voxels from the corner of a 10-voxel cube.
  Frame frame(glm::vec3(2.0f), glm::vec3(10.0f));
  frame.SetOrigin(Frame::BottomLeft);
  frame.SetUnits(Frame::Voxels);
  const std::string path = File("traces.json");
  ASSERT_TRUE(manager->DumpJSON(path, frame));
  const Json::Value read = Oracle({"json-names", path});
  EXPECT_EQ(read[0].toStyledString(), Styled(R"(["Blue","Cyan","Green","Orange","Red","Violet","Yellow"])"));
  EXPECT_EQ(read[1]["traceList"]["Red"].toStyledString(),
            Styled(R"([{"frame":1,"x":5.0,"y":5.0,"z":5.0},{"frame":4,"x":5.75,"y":6.0,"z":3.5}])"));
  EXPECT_EQ(read[1]["traceList"]["Green"].toStyledString(), Styled("[]"));

  // This empties memory only, so the Red and Blue records are still stored when the import begins.
  // Yellow's new record must disappear in favour of an empty one.
  manager->ClearAllTrace();
  manager->InsertPoint(kYellow, 3, {1, 1, 1});  // stored, then replaced by the import
  const std::vector<PointMap> exported = [&] {
    std::vector<PointMap> points(7);
    points[kRed] = {{1, {0, 0, 0}}, {4, {1.5f, 2, -3}}};
    points[kBlue] = {{0, {4, 4, 4}}};
    return points;
  }();
  ASSERT_TRUE(manager->IngestJSON(path, frame));
  EXPECT_EQ(Stored()["tracking"].size(), 7u);
  // A fresh manager is loaded because an import changes the database and not the traces in memory.
  // Reading with the same frame undoes the export's conversion: (5.75 - 5) * 2 = 1.5.
  EXPECT_EQ(Points(*Load()), exported);

  const std::string empty = File("empty.json");
  EXPECT_ORACLE_OK(vxtest::RunOracle("trace_records.py", {"write-json", empty, "empty"}));
  manager->InjectDB(m_db);
  ASSERT_TRUE(manager->IngestJSON(empty, frame));
  // An empty trace list is a valid file that removes all seven records, whereas a trace listed
  // without points keeps an empty record.
  EXPECT_TRUE(Stored()["tracking"].empty());
}

TEST_F(PointTraceTest, MalformedFilesAreRefusedAndStoreNothing) {
  auto manager = Load();
  // A stored point gives a refused import something to damage, so the final comparison would also
  // notice a deletion.
  manager->InsertPoint(kGreen, 1, {1, 2, 3});
  const auto before = RawStore();
  manager->InjectDB(m_db);
  const Frame frame;
  const struct {
    const char* command;
    const char* kind;
    const char* log;
  } cases[] = {{"write-csv", "eraser", "Line 3 of"},
               {"write-csv", "magenta", "Line 3 of"},
               {"write-csv", "word", "Line 3 of"},
               {"write-csv", "coord", "Line 3 of"},
               {"write-csv", "short", "Line 3 of"},
               {"write-json", "broken", "Error parsing json file"},
               {"write-json", "types", "holds a point that"},
               {"write-json", "magenta", "names no trace"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const bool csv = std::string(c.command) == "write-csv";
    const std::string path = File(std::string(c.kind) + (csv ? ".csv" : ".json"));
    EXPECT_ORACLE_OK(vxtest::RunOracle("trace_records.py", {c.command, path, c.kind}));
    // A new capture for each case keeps an earlier case's message from satisfying this one.
    vxtest::LogCapture log;
    EXPECT_FALSE(csv ? manager->IngestCSV(path, frame) : manager->IngestJSON(path, frame));
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  vxtest::LogCapture log;
  EXPECT_FALSE(manager->IngestCSV(File("absent.csv"), frame));
  EXPECT_FALSE(manager->IngestJSON(File("absent.json"), frame));
  EXPECT_EQ(log.Count("could not be opened"), 2) << log.Text();
  EXPECT_EQ(RawStore(), before);
}

// Real projects of four frames and of one, opened in the session.
class PointTraceDrawTest : public PointTraceTest {
 protected:
  // The base set-up runs even without OpenGL, because GoogleTest calls TearDown() after a skip too
  // and the base parts must match. The core is created last, once the shipped data folder is in
  // place.
  void SetUp() override {
    std::string why;
    const bool hasGL = vxtest::MakeSharedGLContextCurrent(&why);
    PointTraceTest::SetUp();
    if (!hasGL) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  // The project goes first, then its outstanding tasks are finished, and only then does the base
  // fixture tear down the home they may be using.
  void TearDown() override {
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    PointTraceTest::TearDown();
  }
  // Opening a project replaces the one in the core, so pointers taken from the previous project
  // must not be used afterwards. Reopening a name finds the traces stored under it.
  VoxelProject* Open(const std::string& name, int frames) {
    return vxtest::OpenFrameProject(*m_core, Home(), name, frames);
  }
};

TEST_F(PointTraceDrawTest, StripAndMarkerWithSeveralFramesPointsAloneWithOne) {
  ConfigManager::SetVariable("radiusMultiplier", 2.0f);
  const float r = 0.002f;
  const glm::vec3 a(0, 0, 0), b(2, 0, 0);
  const glm::ivec4 red(240, 0, 15, 255), between(240, 0, 15, 120);
  VoxelProject* project = Open("Four", 4);
  PointTraceManager* manager = project->GetPointTraceManager();
  ASSERT_NE(manager, nullptr);
  manager->InsertPoint(kRed, 0, a);
  manager->InsertPoint(kRed, 2, b);
  // Frame 1 lies midway between the points at 0 and 2, so its marker sits at x = 1 with the plain
  // radius and a lower alpha. On a point's frame the marker is three times as large and opaque,
  // and past the last point it stays there.
  const struct {
    int frame;
    vxtest::ExpectedVertex marker;
  } cases[] = {{1, {{1, 0, 0}, r, between}}, {2, {b, 3 * r, red}}, {3, {b, 3 * r, red}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    project->LoadFrame(c.frame, false);
    // Each case draws into its own renderer, since the exact vertex and index counts below would
    // otherwise include the previous frame's.
    GeometryRenderer renderer(10);
    manager->Update(&renderer, project);
    vxtest::ExpectVertices(renderer, {{a, r, red}, {b, r, red}, c.marker});
    EXPECT_EQ(renderer.GetGlowLines().size(), 2u);  // one segment, as an index pair
    EXPECT_EQ(renderer.GetGlowPoints().size(), 3u);
  }
  manager->SetShowPoints(false);
  GeometryRenderer hidden(10);
  manager->Update(&hidden, project);
  EXPECT_TRUE(hidden.GetVertices().empty());

  // The opened project loads what its manager stored; one frame: points only.
  VoxelProject* single = Open("One", 1);
  single->GetPointTraceManager()->InsertPoint(kRed, 0, a);
  // Frame 2 does not exist in a project of one frame, yet its point is still drawn; only the
  // connecting line and the marker are left out.
  single->GetPointTraceManager()->InsertPoint(kRed, 2, b);
  GeometryRenderer renderer(10);
  single->GetPointTraceManager()->Update(&renderer, single);
  vxtest::ExpectVertices(renderer, {{a, r, red}, {b, r, red}});
  EXPECT_TRUE(renderer.GetGlowLines().empty());
  EXPECT_EQ(renderer.GetGlowPoints().size(), 2u);
  EXPECT_EQ(Open("Four", 4)->GetPointTraceManager()->GetTraces()[kRed].pointMap, (PointMap{{0, a}, {2, b}}));
}

}  // namespace
