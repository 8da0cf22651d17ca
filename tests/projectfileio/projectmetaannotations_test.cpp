// Annotation sections of a project handled without the scene: counters,
// deletions, and file imports and exports through temporary managers, on a
// real metadata database; stored records are read back with plyvel.
#include <gtest/gtest.h>
#include <json/json.h>
#include <leveldb/options.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/voxels/raster.h"
#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "platform/messagebox.h"
#include "projectfileio/projectio.h"
#include "projectfileio/projectmeta.h"
#include "projectfileio/testbackend.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;
using Lists = std::vector<std::vector<glm::vec3>>;

// The message box handler is a free function and cannot reach the fixture, so what it sees is kept
// at file level. SetUp puts the counter back to zero for every test; the text stays until the next
// notification.
int s_notifications = 0;
std::string s_lastNotification;
// Stands in for the real message box, so that no test waits for a user. Boxes with another caption
// are answered the same way but not counted.
int CountNotification(const Platform::MessageBoxRequest& request) {
  if (request.caption == "Notification") {
    ++s_notifications;
    s_lastNotification = request.text;
  }
  return Platform::IDNONE;
}

Json::Value Parse(const std::string& text) { return vxtest::ParseJson(text); }

// A "tracking::" record: name, count, then per point the frame and a position.
std::string TraceRecord(const std::string& name, int points) {
  // Numbers are copied in as raw bytes without padding between the fields. "Red" with 3 points
  // takes 4 + 3 + 4 + 3 * 16 = 59 bytes; a test that patches the count relies on this layout.
  std::string out;
  auto put = [&](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); };
  const int32_t length = static_cast<int32_t>(name.size());
  put(&length, 4);
  out += name;
  const int32_t count = points;
  put(&count, 4);
  for (uint32_t frame = 0; frame < static_cast<uint32_t>(points); ++frame) {
    const float p[3] = {float(frame), 1.0f, 2.0f};
    put(&frame, 4);
    put(p, 12);
  }
  return out;
}

// Fixture with a real metadata database for the project "Brain" in the test's home folder and
// three experiments, e1 to e3. Tests work on the backend directly, through a Project handle or on
// raw keys through Db(). The experiment name "ghost" is left unregistered on purpose: the tests
// use it for the missing experiment.
class ProjectMetaAnnotationsTest : public vxtest::SettingsHomeTest {
 protected:
  // The base class comes first because it provides Home(), and the database must exist before the
  // experiments are added to it.
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    fs::create_directories(folder);
    backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    backend->SetPointer(backend);
    ASSERT_TRUE(backend->CreateDB());
    // Corner origin in voxels over a 10 x 20 x 30 volume: a file position is
    // the stored (centred) one plus (5, 10, 15).
    CoordinateFrame frame({1, 1, 1}, {10, 20, 30});
    frame.SetOrigin(CoordinateFrame::BottomLeft);
    frame.SetUnits(CoordinateFrame::Voxels);
    backend->SetCoordinateFrame(frame);
    // Import, export and delete calls are refused for an experiment that is not registered, so
    // these names have to exist before a test starts.
    for (const char* name : {"e1", "e2", "e3"}) backend->AddExperiment(name);
    s_notifications = 0;
    // The handler is shared by the whole process, so the one found here is kept and put back in
    // TearDown.
    m_previousHandler = Platform::SetMessageBoxHandler(&CountNotification);
  }
  void TearDown() override {
    Platform::SetMessageBoxHandler(m_previousHandler);
    // The fixture lets go of the backend, and with it the database files, before the base class
    // takes down the home folder they lie in.
    backend.reset();
    vxtest::SettingsHomeTest::TearDown();
  }

  DBAccessor Db() { return backend->GetDBAccessor(); }
  std::string File(const std::string& name) const { return Home() + "/" + name; }
  fs::path DBFolder() const { return GetMetadataFolderPath(folder, "Brain"); }

  // Every key and value, in key order.
  std::map<std::string, std::string> Everything() {
    // The empty prefix matches every key. Tests take this map before and after a refused call and
    // compare the two, which shows added, removed and altered records alike.
    std::map<std::string, std::string> all;
    for (DBIterator it(Db(), ""); it.IsValid(); it.Next()) all[it.GetKey()] = it.GetValue();
    return all;
  }
  // The stored counting points of experiments (plyvel, with the database closed).
  std::map<std::string, Json::Value> StoredCounts(const std::vector<std::string>& experiments) {
    // LevelDB lets one process at a time hold a database, so it is closed while the script reads
    // it and opened again at the end. An accessor used between the two would find it closed.
    Db().CloseDB();
    std::map<std::string, Json::Value> out;
    for (const std::string& e : experiments) {
      const vxtest::ProcessResult result = vxtest::RunOracle("count_records.py", {"records", DBFolder(), e});
      EXPECT_ORACLE_OK(result);
      out[e] = Parse(result.output);
    }
    // Default options do not create a missing database, so a wrong path fails here instead of
    // giving an empty one.
    leveldb::Options options;
    EXPECT_TRUE(Db().Open(options));
    return out;
  }
  // Every "::embeddedPDBs::" key and its value in hexadecimal (plyvel, with
  // the database closed).
  std::map<std::string, std::string> StoredMolecules() {
    // The same close, read and reopen as in StoredCounts. The values arrive in hexadecimal because
    // JSON text cannot carry arbitrary bytes, so they are compared with vxtest::Hex of a record.
    Db().CloseDB();
    const vxtest::ProcessResult result = vxtest::RunOracle("molecule_record.py", {"embedded", DBFolder()});
    EXPECT_ORACLE_OK(result);
    std::map<std::string, std::string> out;
    const Json::Value stored = Parse(result.output);
    for (const std::string& key : stored.getMemberNames()) out[key] = stored[key].asString();
    leveldb::Options options;
    EXPECT_TRUE(Db().Open(options));
    return out;
  }
  // The map is ordered, so the names come out sorted. Comparing the whole list with the expected
  // one also catches a key that should not be there.
  static std::vector<std::string> KeysOf(const std::map<std::string, std::string>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
  }
  // The molecule cache folder.
  fs::path MoleculeCache() const { return QX::Location::GetFolder(QX::Location::ProgramData); }
  // The independent writer's sample record in file; returns the record.
  std::string CacheSampleMolecule(const fs::path& file) {
    // Missing parent folders are made too, because one test places records outside the cache
    // folder and in a folder below it.
    fs::create_directories(file.parent_path());
    const vxtest::ProcessResult result = vxtest::RunOracle("molecule_record.py", {"write", file.string()});
    EXPECT_ORACLE_OK(result);
    return vxtest::ReadFile(file.string());
  }
  // Writes a key exactly as given, going around SetPDB, so that a name may be empty or hold
  // slashes and zero bytes. A failed assertion leaves this helper but not the test that called it.
  void PutRawKey(const std::string& key, const std::string& value) {
    DBWriteBatch batch(Db());
    batch.Put(key, value);
    ASSERT_TRUE(batch.Write());
  }
  // The Get/PutExperimentInt calls take no experiment name and work on the one selected here. A
  // test that reads a counter through them must select its experiment first.
  void SelectCurrent(const std::string& experiment) { backend->SetExperiment(experiment); }
  // Stores a point behind the importer's back: neither "countUniqueID" nor the other counters are
  // touched, so a test can set up points and counter that disagree. The number in the key and the
  // point's uniqueID are the same.
  void PutPoint(const std::string& experiment, int id, int color) {
    Annotation::ColorPoint point;
    point.position = glm::vec3(float(id), 0.0f, 0.0f);
    point.color = color;
    point.uniqueID = id;
    Db().PutColorPoint(experiment + "::countingPoints::" + std::to_string(id), point);
  }

  fs::path folder;
  // Held by shared pointer so that a test can also put a Project handle over the same backend.
  std::shared_ptr<vxtest::TestBackend> backend;

 private:
  // The handler that was installed before SetUp, kept to be restored.
  Platform::MessageBoxHandler m_previousHandler = nullptr;
};

// Sends counting points through both file formats into two other experiments. The files and the
// database are each read by Python, so a mistake that export and import share would still show.
TEST_F(ProjectMetaAnnotationsTest, CountsExportAndReimportUnchanged) {
  SelectCurrent("e1");
  // A point's colour is the index of its list. The two points of the first list get colour 0 and
  // the one of the third gets colour 2; the empty list in between gives no point but still uses up
  // colour 1.
  ASSERT_TRUE(backend->ImportCountLists({{{0, 0, 0}, {1.5f, -2, 3}}, {}, {{4, 5, 6}}}));
  EXPECT_EQ(backend->GetNumberOfCounts("e1"), 3);
  EXPECT_EQ(backend->GetNumberOfCounts("e2"), 0);

  const std::string csvPath = File("counts.csv"), jsonPath = File("counts.json");
  ASSERT_TRUE(backend->ExportCountCSV("e1", csvPath));
  ASSERT_TRUE(backend->ExportCountJSON("e1", jsonPath));
  EXPECT_TRUE(backend->ImportCountCSV("e2", csvPath));
  EXPECT_TRUE(backend->ImportCountJSON("e3", jsonPath));

  const vxtest::ProcessResult files = vxtest::RunOracle("count_records.py", {"files", csvPath, jsonPath});
  ASSERT_ORACLE_OK(files);
  const Json::Value exported = Parse(files.output);
  // Needed after both imports, since the database is closed while the script reads and the two
  // copies have to be in it already.
  auto stored = StoredCounts({"e1", "e2", "e3"});

  // The files hold the stored points in the project's frame.
  const Json::Value& points = stored["e1"]["points"];
  const Json::Value& rows = exported["rows"];
  const Json::Value& jsonPoints = exported["json"]["countingPoints"];
  ASSERT_EQ(points.size(), 3u);
  // One header row and three points; the JSON file has no header, hence row - 1 for it below.
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(jsonPoints.size(), 3u);
  EXPECT_EQ(rows[0].toStyledString(), Parse(R"(["color","x","y","z"])").toStyledString());
  const float half[3] = {5, 10, 15};
  int row = 1;
  // Member names come in text order, which for the single-digit ids 0 to 2 is also number order.
  // The rows of both files are expected in that order.
  for (const std::string& id : points.getMemberNames()) {
    const Json::Value& p = points[id];
    const std::string color = CountingPointManager::GetColorNameByID(p[3].asInt());
    EXPECT_EQ(rows[row][0].asString(), color);
    EXPECT_EQ(jsonPoints[row - 1]["color"].asString(), color);
    for (int axis = 0; axis < 3; ++axis) {
      // Files hold corner-based positions, the database centred ones. The point (1.5, -2, 3) is
      // written as (6.5, 8, 18), which is half the volume further on each axis.
      EXPECT_NEAR(std::stod(rows[row][axis + 1].asString()), p[axis].asDouble() + half[axis], 1e-4);
      EXPECT_NEAR(jsonPoints[row - 1][std::string(1, char('x' + axis))].asDouble(), p[axis].asDouble() + half[axis],
                  1e-4);
    }
    ++row;
  }
  // Re-imported unchanged (positions and colours) into the other experiments.
  for (const char* other : {"e2", "e3"}) {
    std::vector<std::string> a, b;
    for (const std::string& id : points.getMemberNames()) {
      Json::Value p = points[id];
      // Keeps x, y, z and the colour and drops what follows, so that just the part that must
      // survive the trip is compared.
      p.resize(4);
      a.push_back(p.toStyledString());
    }
    for (const std::string& id : stored[other]["points"].getMemberNames()) {
      Json::Value p = stored[other]["points"][id];
      p.resize(4);
      b.push_back(p.toStyledString());
    }
    // Sorting the points as text compares them as sets with repeats: an import may hand out other
    // ids without failing the test.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << other;
  }

  backend->DeleteCounts("e1");
  EXPECT_EQ(backend->GetNumberOfCounts("e1"), 0);
  // e1 is still the selected experiment although the imports went to e2 and e3, so this reads its
  // counter. The default of -1 tells a counter set to zero from one that is missing.
  EXPECT_EQ(Db().GetExperimentInt("countUniqueID", -1), 0);
  EXPECT_EQ(backend->GetNumberOfCounts("e2"), 3);
}

// Checks how new points get their ids and colours when points or a counter are already there, and
// that the counters agree afterwards.
TEST_F(ProjectMetaAnnotationsTest, CountListsAreNumberedAfterStoredPoints) {
  const glm::vec3 p(1, 1, 1);
  // One import: the state before it, the lists given, and everything expected to be stored after
  // it.
  struct Case {
    const char* what;
    Lists lists;
    std::vector<int> storedIds;  // points already there (colour 6)
    int storedCounter;           // "countUniqueID" before, -1 for none
    std::map<int, int> colorsById;  // every point afterwards
    int counter;                 // "countUniqueID" afterwards
    std::map<int32_t, int32_t> countMap;
    int notifications;
  };
  // A new point gets the larger of the stored counter and the highest stored id plus one. With ids
  // 0 and 4 and counter 2 that is 5, and the counter ends at 6; with id 1 and counter 9 it is 9,
  // ending at 10. This way a counter that lags behind does not overwrite a stored point. Of eight
  // lists the last is dropped, with one notification.
  const Case cases[] = {
      {"eight lists keep seven", Lists(8, std::vector<glm::vec3>{p}), {}, -1,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, 7,
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, 1},
      {"an empty first list", {{}, {p, p}}, {}, -1, {{0, 1}, {1, 1}}, 2, {{1, 2}}, 0},
      {"after stored points", {{p}}, {0, 4}, 2, {{0, 6}, {4, 6}, {5, 0}}, 6, {{0, 1}}, 0},
      {"after the stored counter", {{p}}, {1}, 9, {{1, 6}, {9, 0}}, 10, {{0, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelectCurrent("e1");
    backend->DeleteCounts("e1");
    // DeleteCounts leaves the counter behind with the value 0. Removing it as well gives the cases
    // marked -1 a database without any counter.
    Db().DeleteSection("countUniqueID");
    // Colour 6 differs from the colours that the lists of these cases give, so a stored point that
    // was overwritten would show in colorsById.
    for (int id : c.storedIds) PutPoint("e1", id, 6);
    if (c.storedCounter >= 0) Db().PutExperimentInt("countUniqueID", c.storedCounter);
    s_notifications = 0;

    ASSERT_TRUE(backend->ImportCountLists(c.lists));
    std::vector<Annotation::ColorPoint> points;
    Db().GetColorPointsWithPrefix("e1::countingPoints::", points);
    std::map<int, int> colorsById;
    for (const auto& point : points) colorsById[point.uniqueID] = point.color;
    EXPECT_EQ(colorsById, c.colorsById);
    EXPECT_EQ(Db().GetExperimentInt("countUniqueID", -1), c.counter);
    // "m_count" covers the points of this import alone: in the third case 3 points are stored
    // afterwards, 2 were there before, so it is 1. "m_countmap" likewise leaves out the stored
    // points of colour 6.
    EXPECT_EQ(Db().GetExperimentInt("m_count", -1), static_cast<int>(c.colorsById.size() - c.storedIds.size()));
    EXPECT_EQ(Db().GetExperimentValue("m_countmap", std::map<int32_t, int32_t>{}), c.countMap);
    EXPECT_EQ(s_notifications, c.notifications);
  }
  // The text is still the one from the first case, as the later cases raise no notification.
  EXPECT_EQ(s_lastNotification, "Currently Voxenta does not support more than 7 series of counting points.\n");

  // An import without any list is refused and must not reset the counters either.
  const auto before = Everything();
  EXPECT_FALSE(backend->ImportCountLists({}));
  EXPECT_EQ(Everything(), before);
}

// Counts points over all traces of an experiment, including one whose record claims more than it
// holds, then copies the traces to other experiments through CSV and JSON.
TEST_F(ProjectMetaAnnotationsTest, TracesCountTheirPointsAndTravelThroughFiles) {
  DBAccessor db = Db();
  db.Put("e1::tracking::Red", TraceRecord("Red", 3));
  db.Put("e1::tracking::Blue", TraceRecord("Blue", 5));
  std::string hostile = TraceRecord("Green", 1);
  const int32_t huge = 0x7fffffff;
  // The count follows the 4 bytes of the name's length and the 5 letters of "Green", so it sits at
  // offset 9. The record really holds one point.
  std::memcpy(&hostile[4 + 5], &huge, 4);  // a count far past the bytes left
  db.Put("e1::tracking::Green", hostile);
  {
    vxtest::LogCapture log;
    // 3 points of Red and 5 of Blue. The damaged record adds nothing, not even its one whole
    // point, and is named in the log instead of ending the count.
    EXPECT_EQ(backend->GetNumberOfTraces("e1"), 8);
    EXPECT_TRUE(log.Contains("e1::tracking::Green"));
  }
  db.Delete("tracking::Green");

  const std::string csvPath = File("traces.csv"), jsonPath = File("traces.json");
  ASSERT_TRUE(backend->ExportTraceCSV("e1", csvPath));
  ASSERT_TRUE(backend->ExportTraceJSON("e1", jsonPath));
  EXPECT_TRUE(backend->ImportTraceCSV("e2", csvPath));
  EXPECT_TRUE(backend->ImportTraceJSON("e3", jsonPath));
  EXPECT_EQ(backend->GetNumberOfTraces("e2"), 8);
  EXPECT_EQ(backend->GetNumberOfTraces("e3"), 8);

  EXPECT_TRUE(backend->DeleteTraces("e1"));
  EXPECT_EQ(backend->GetNumberOfTraces("e1"), 0);
  // The deletion is bound to the prefix of e1; the copies in e2 stay.
  EXPECT_EQ(backend->GetNumberOfTraces("e2"), 8);
}

TEST_F(ProjectMetaAnnotationsTest, OnionSeriesCountDeleteAndTravelThroughFiles) {
  {
    // The scene's own manager writes the series, so the backend is tested on records in the form
    // the program stores. It is gone before the backend reads them.
    OnionTrackingManager scene;
    SelectCurrent("e1");
    // The manager stores under the selected experiment, so e1 is selected before it gets the
    // database.
    scene.InjectDB(Db());
    scene.CreatePointSeries(0, {1, 2, 3}, {255, 0, 0});
    scene.CreatePointSeries(2, {4, 5, 6}, {0, 255, 0});
  }
  // The ids 0 and 2 leave a gap: the series that exist are counted, not the highest id plus one,
  // which would give 3.
  EXPECT_EQ(backend->GetNumberOfOnionSeries("e1"), 2);
  const std::string path = File("onion.csv");
  ASSERT_TRUE(backend->ExportOnionSeriesCSV("e1", path));
  EXPECT_TRUE(backend->ImportOnionSeriesCSV("e2", path));
  EXPECT_EQ(backend->GetNumberOfOnionSeries("e2"), 2);
  EXPECT_TRUE(backend->DeleteOnionSeries("e1"));
  EXPECT_EQ(backend->GetNumberOfOnionSeries("e1"), 0);
}

// The number of measurements comes from the two counters, not from the records: one record of each
// kind is stored, yet 3 distances and 2 angles make 5.
TEST_F(ProjectMetaAnnotationsTest, MeasurementsCountBothCountersAndDeleteTheirSections) {
  DBAccessor db = Db();
  SelectCurrent("e1");
  db.PutExperimentInt("numberOfMeasurements", 3);
  db.PutExperimentInt("numberOfAngles", 2);
  for (const char* key : {"e1::distanceMeasurements::0::0", "e1::measurementsLabelPos::0", "e1::angleMeasurements::0"})
    db.Put(key, std::string(12, '\0'));
  EXPECT_EQ(backend->GetNumberOfMeasurements("e1"), 5);
  EXPECT_EQ(backend->GetNumberOfMeasurements("e2"), 0);

  backend->DeleteMeasurements("e1");
  EXPECT_EQ(backend->GetNumberOfMeasurements("e1"), 0);
  // An iterator over a prefix that is invalid from the start means that no key with it is left.
  for (const char* prefix : {"e1::distanceMeasurements::", "e1::measurementsLabelPos::", "e1::angleMeasurements::"})
    EXPECT_FALSE(DBIterator(db, prefix).IsValid()) << prefix;
  // Deleting writes zeros instead of removing the counters; a missing one would read as -1.
  EXPECT_EQ(db.GetExperimentInt("numberOfMeasurements", -1), 0);
  EXPECT_EQ(db.GetExperimentInt("numberOfAngles", -1), 0);
}

// A measurement CSV exported in a voxel frame (voxel size 2) and imported in
// the same frame stores the measurements as they were: the import reads the
// frame the file was written in.
TEST_F(ProjectMetaAnnotationsTest, MeasurementCSVTravelsUnchangedInAVoxelFrame) {
  // Replaces the frame from SetUp. With a voxel size other than 1, a position and its voxel number
  // differ, so a conversion left out or done twice changes the result.
  CoordinateFrame voxels({2, 2, 2}, {10, 20, 30});
  voxels.SetUnits(CoordinateFrame::Voxels);
  backend->SetCoordinateFrame(voxels);
  // The database gets the same voxel size as the frame, so that code reading either of them works
  // with the same number.
  Db().PutVec3("voxelSize", {2, 2, 2});
  {
    MeasuringToolManager scene;
    SelectCurrent("e1");
    scene.InjectDB(Db());
    // Three anchors here and two in the next measurement give the 5 stored positions expected
    // below.
    scene.AddMeasurement({{0, 0, 0}, {3, 4, 0}, {-6, 2.5f, 8}}, {});
    scene.AddMeasurement({{1, 1, 1}, {2, 2, 2}}, {});
  }
  const std::string path = File("measurements.csv");
  ASSERT_TRUE(backend->ExportMeasurementCSV("e1", path));
  ASSERT_TRUE(backend->ImportMeasurementCSV("e2", path));

  // Closed for the Python reader, which needs the database to itself, and opened again before the
  // checks go on.
  Db().CloseDB();
  std::map<std::string, Json::Value> stored;
  for (const char* e : {"e1", "e2"}) {
    const vxtest::ProcessResult result = vxtest::RunOracle("measurement_records.py", {"dump", DBFolder(), e});
    EXPECT_ORACLE_OK(result);
    stored[e] = Parse(result.output);
  }
  leveldb::Options options;
  ASSERT_TRUE(Db().Open(options));
  const Json::Value& before = stored["e1"]["distances"];
  const Json::Value& after = stored["e2"]["distances"];
  ASSERT_EQ(before.size(), 5u) << before;
  // The same keys on both sides mean that measurements and anchors also kept their numbers; the
  // positions are compared one by one after that.
  ASSERT_EQ(after.getMemberNames(), before.getMemberNames()) << after;
  for (const std::string& key : before.getMemberNames()) {
    for (int i = 0; i < 3; ++i)  // the voxel position of the anchor
      EXPECT_NEAR(after[key][i].asFloat(), before[key][i].asFloat(), 1e-5f) << key << " " << i;
  }
  // The key names the second anchor of the first measurement, both counted from one: x = 3 at
  // voxel size 2 is voxel 1.5. This fixes the stored unit, which comparing e1 with e2 alone would
  // not.
  EXPECT_NEAR(after["1::2"][0].asFloat(), 1.5f, 1e-5f);  // x = 3 in voxels of 2
  EXPECT_EQ(stored["e2"]["counters"]["numberOfMeasurements"][1].asInt(), 2);
}

// Takes a neuron through an SWC import and export, writes its adjacency tables and deletes it.
TEST_F(ProjectMetaAnnotationsTest, SkeletonsImportAndExportTheSameNeuron) {
  const std::string swc = File("neuron.swc");
  // The columns are id, type, x, y, z, radius and parent id, where -1 marks the root. Node 2 has
  // two children, 3 and 4, so a branch has to survive the trip as well.
  std::ofstream(swc) << "# a small neuron\n"
                        "1 1 0.5 1.25 2 1.5 -1\n"
                        "2 3 1.5 2.25 3 0.75 1\n"
                        "3 3 2.5 -1.75 4 0.5 2\n"
                        "4 3 3.5 0.25 -5 0.25 2\n";
  ASSERT_TRUE(backend->ImportSkeletonSWC("e1", {swc}));
  EXPECT_EQ(backend->GetNumberOfSkeletonNodes("e1"), 4);

  fs::create_directories(File("out"));
  ASSERT_TRUE(backend->ExportSkeletonSWC("e1", File("out/neuron.swc")));
  // Compares position, radius and parent row by row, leaving out the id and type columns. As
  // parents are compared by number, the export must keep the nodes in the order of the file.
  const vxtest::ProcessResult same = vxtest::RunPython(R"(
import sys
def rows(path):
    out = []
    for line in open(path):
        if line.strip() and not line.startswith('#'):
            f = line.split()
            out.append([float(v) for v in f[2:7]])
    return out
a, b = rows(sys.argv[1]), rows(sys.argv[2])
assert len(a) == len(b) == 4, (a, b)
for p, q in zip(a, b):
    assert all(abs(x - y) < 1e-4 for x, y in zip(p, q)), (p, q)
)",
                                                       {swc, File("out/neuron00000.swc")});
  EXPECT_ORACLE_OK(same);

  // The path serves as a base name: two files are written, with _adjacency and _positions before
  // the extension, and none under the name itself.
  EXPECT_TRUE(backend->ExportAdjacencyListCSV("e1", File("out/cells.csv")));
  EXPECT_TRUE(fs::file_size(File("out/cells_adjacency.csv")) > 0);
  EXPECT_TRUE(fs::file_size(File("out/cells_positions.csv")) > 0);
  EXPECT_FALSE(fs::exists(File("out/cells.csv")));

  EXPECT_TRUE(backend->DeleteSkeletons("e1"));
  EXPECT_EQ(backend->GetNumberOfSkeletonNodes("e1"), 0);
  // Edges have keys of their own, so a deletion that took just the nodes would leave them behind.
  EXPECT_FALSE(DBIterator(Db(), "e1::edge::").IsValid());
}

TEST_F(ProjectMetaAnnotationsTest, MoleculePlacementsAndLabels) {
  vxtest::LogCapture log;
  EXPECT_TRUE(backend->SetPDB("e1", "1abc", glm::mat4(2.0f)));
  // A name with colons is listed by what follows its last colon, here 2xyz, and the log mentions
  // the whole key.
  EXPECT_TRUE(backend->SetPDB("e1", "lib:sub:2xyz", glm::mat4(1.0f)));
  EXPECT_EQ(Db().GetMat4("e1::pdb::1abc", glm::mat4(0.0f)), glm::mat4(2.0f));
  EXPECT_EQ(backend->GetPDBs("e1"), (std::vector<std::string>{"1abc", "2xyz"}));
  EXPECT_TRUE(log.Contains("e1::pdb::lib:sub:2xyz"));
  EXPECT_TRUE(backend->DeletePDB("e1", "1abc"));
  // Deleting a molecule that was not placed still succeeds, as long as the experiment exists.
  EXPECT_TRUE(backend->DeletePDB("e1", "never"));
  EXPECT_EQ(backend->GetPDBs("e1"), std::vector<std::string>{"2xyz"});

  EXPECT_TRUE(backend->CreateLabel("e1", "Nucleus"));
  EXPECT_TRUE(backend->CreateLabel("e1", "Axon"));
  // The key has a space between the "::" and the label, the value has none. Projects already
  // stored are found by this exact spelling.
  EXPECT_EQ(Db().GetString("e1::labels:: Nucleus", ""), "Nucleus");
  // Labels come back in key order, so Axon precedes Nucleus although it was created later.
  EXPECT_EQ(backend->GetLabels("e1"), (std::vector<std::string>{"Axon", "Nucleus"}));
  EXPECT_TRUE(backend->DeleteLabel("e1", "Nucleus"));
  EXPECT_EQ(backend->GetLabels("e1"), std::vector<std::string>{"Axon"});
  EXPECT_TRUE(backend->GetLabels("e2").empty());
}

// Embedding copies the records of the cached molecules into the database, for the placed molecules
// of one experiment.
TEST_F(ProjectMetaAnnotationsTest, MoleculesEmbedTheirCacheFiles) {
  const std::string record = CacheSampleMolecule(MoleculeCache() / "1ABC.bin");
  for (const char* name : {"1ABC", "2XYZ"}) EXPECT_TRUE(backend->SetPDB("e1", name, glm::mat4(1.0f)));
  EXPECT_TRUE(backend->SetPDB("e2", "1ABC", glm::mat4(1.0f)));
  // An embedded record that is already there must give way to the one in the cache file.
  Db().Put("e1::embeddedPDBs::1ABC", "older");

  // Called through the handle, so the forwarding to the backend is covered too.
  Project(backend).EmbedPDBs("e1");
  // Replaced by the cache file's record; 2XYZ has no cache file, e2 was not asked.
  const auto stored = StoredMolecules();
  EXPECT_EQ(KeysOf(stored), std::vector<std::string>{"e1::embeddedPDBs::1ABC"});
  EXPECT_EQ(stored.at("e1::embeddedPDBs::1ABC"), vxtest::Hex(record));
}

// However the key spells the ID, the cache file it reads is the one the
// cache writer made under the upper-case ID.
TEST_F(ProjectMetaAnnotationsTest, MoleculeIdSpellingsShareOneCacheFile) {
  // Nine rounds: three spellings given to the cache writer, each met by three spellings in the
  // placement key.
  for (const char* written : {"1abc", "1ABC", "1aBc"}) {
    for (const char* key : {"1abc", "1ABC", "1Abc"}) {
      SCOPED_TRACE(std::string(written) + " " + key);
      // Without this, a file left by an earlier round could answer for the one this round should
      // write.
      for (const auto& entry : fs::directory_iterator(MoleculeCache()))
        if (entry.path().extension() == ".bin") fs::remove(entry.path());
      Molecule molecule;
      molecule.name = written;
      ASSERT_TRUE(WriteCachedMolecule(written, molecule));
      std::vector<std::string> files;
      // Names with ".bin." inside are collected as well, so a temporary file that the writer left
      // behind fails the comparison.
      for (const auto& entry : fs::directory_iterator(MoleculeCache()))
        if (entry.path().extension() == ".bin" || entry.path().filename().string().find(".bin.") != std::string::npos)
          files.push_back(entry.path().filename());
      EXPECT_EQ(files, std::vector<std::string>{"1ABC.bin"});

      // Removes the placement and the embedded record of the round before, whose key may be
      // spelled differently and would show up as a second entry.
      ASSERT_TRUE(Db().DeleteKeysWithPrefix("e1::"));
      EXPECT_TRUE(backend->SetPDB("e1", key, glm::mat4(1.0f)));
      backend->EmbedPDBs("e1");
      const auto stored = StoredMolecules();
      const std::string embedded = std::string("e1::embeddedPDBs::") + key;
      ASSERT_EQ(KeysOf(stored), std::vector<std::string>{embedded});
      // The embedded key keeps the spelling of the placement, while the molecule inside carries
      // the name it was written with. That proves that the record came from this round's file.
      EXPECT_EQ(Db().GetMolecule(embedded, Molecule()).name, written);
    }
  }
}

// A name from a (possibly shared) project must not reach any other file: each
// of these has a record waiting where "<name>.bin" would lead.
TEST_F(ProjectMetaAnnotationsTest, HostileMoleculeNamesEmbedNothing) {
  const fs::path cache = MoleculeCache();
  const std::string record = CacheSampleMolecule(cache / "1ABC.bin");
  // Each name is paired with the file that simply adding ".bin" would open. ".." gives "...bin",
  // the empty name gives ".bin", and for the name with a zero byte a file call that takes a C
  // string stops at the zero and opens "zero".
  const struct {
    std::string name;
    fs::path reached;
  } cases[] = {
      {"../outside", cache.parent_path() / "outside.bin"},
      {"sub/inner", cache / "sub" / "inner.bin"},
      {"", cache / ".bin"},
      {"..", cache / "...bin"},
      {"back\\slash", cache / "back\\slash.bin"},
      {"\xff\xfe", cache / "\xff\xfe.bin"},
      {std::string("zero\0", 5), cache / "zero"},
  };
  for (const auto& c : cases) {
    // A good record lies at every one of these places, so a name is seen to be refused for itself
    // and not because its file is missing.
    CacheSampleMolecule(c.reached);
    // 64 zero bytes have the size of a 4 x 4 float matrix, which is what a placement holds.
    PutRawKey("e1::pdb::" + c.name, std::string(64, '\0'));
  }
  PutRawKey("e1::pdb::1ABC", std::string(64, '\0'));
  // All seven names plus 1ABC are listed, so they do reach the embedding step and are turned away
  // there.
  ASSERT_EQ(backend->GetPDBs("e1").size(), std::size(cases) + 1);

  vxtest::LogCapture log;
  backend->EmbedPDBs("e1");
  EXPECT_EQ(log.Count("not one plain file name"), int(std::size(cases)));
  const auto stored = StoredMolecules();
  // The good molecule is embedded in the same call: a refused name is skipped and does not end the
  // run.
  EXPECT_EQ(KeysOf(stored), std::vector<std::string>{"e1::embeddedPDBs::1ABC"});
  EXPECT_EQ(stored.at("e1::embeddedPDBs::1ABC"), vxtest::Hex(record));
}

// A cache file that is cut short or claims too much must not replace the good record embedded
// earlier.
TEST_F(ProjectMetaAnnotationsTest, DamagedMoleculeCacheFilesKeepTheStoredMolecule) {
  const fs::path file = MoleculeCache() / "1ABC.bin";
  const std::string record = CacheSampleMolecule(file);
  EXPECT_TRUE(backend->SetPDB("e1", "1ABC", glm::mat4(1.0f)));
  backend->EmbedPDBs("e1");
  const auto before = Everything();
  // Makes sure that there is a good record to lose before the cache file is damaged.
  ASSERT_EQ(before.at("e1::embeddedPDBs::1ABC"), record);

  std::string hostileCount = record;
  const int32_t chains = 0x7fffffff;
  // The length of the file stays right here; just a count inside it is far larger than the bytes
  // that follow could hold.
  std::memcpy(hostileCount.data() + 12, &chains, 4);
  // The cuts go from an empty file over 7 bytes and half the record to one missing byte, so
  // stopping early anywhere has to be noticed, also at the very end.
  for (const std::string& damaged : {std::string(), record.substr(0, 7), record.substr(0, record.size() / 2),
                                     record.substr(0, record.size() - 1), hostileCount}) {
    SCOPED_TRACE(damaged.size());
    vxtest::WriteFile(file.string(), damaged);
    vxtest::LogCapture log;
    backend->EmbedPDBs("e1");
    EXPECT_TRUE(log.Contains("The cached molecule 1ABC.bin is damaged"));
    // The whole database is compared, so neither the old record nor anything else may change.
    EXPECT_EQ(Everything(), before);
  }
}

TEST_F(ProjectMetaAnnotationsTest, RegionCornersFromTheStoredRecord) {
  // A little-endian id and six floats without padding: 4 + 6 * 4 = 28 bytes. Python packs them so
  // that the expected layout does not depend on the C++ writer.
  const vxtest::ProcessResult packed =
      vxtest::RunPython("import struct; print(struct.pack('<i6f', 4, 1, 2, 3, 10.5, 20, -30).hex())");
  ASSERT_ORACLE_OK(packed);
  std::string bytes;
  // Two hexadecimal digits make one byte; the loop ends at the newline that print adds.
  for (size_t i = 0; i + 1 < packed.output.size() && packed.output[i] != '\n'; i += 2)
    bytes += static_cast<char>(std::stoi(packed.output.substr(i, 2), nullptr, 16));
  ASSERT_EQ(bytes.size(), 28u);
  Db().Put("e1::roiMeta::4", bytes);
  // 20 bytes hold the id and four floats, so the first corner is complete and the second is not.
  // The record is still refused as a whole.
  Db().Put("e1::roiMeta::5", bytes.substr(0, 20));  // too short
  EXPECT_EQ(backend->GetMinROIPoint("e1", 4), glm::vec3(1, 2, 3));
  // The corners are returned as stored and not sorted by axis: z is -30 here but 3 in the minimum.
  EXPECT_EQ(backend->GetMaxROIPoint("e1", 4), glm::vec3(10.5f, 20, -30));
  // Region 5 has the short record and region 6 has none; both give zeros.
  for (int id : {5, 6}) {
    EXPECT_EQ(backend->GetMinROIPoint("e1", id), glm::vec3(0.0f));
    EXPECT_EQ(backend->GetMaxROIPoint("e1", id), glm::vec3(0.0f));
  }
}

// A review is kept as JSON text under one key. The test covers its count, imports that must leave
// it alone, and the export over an existing file.
TEST_F(ProjectMetaAnnotationsTest, MeshReviewCountsGradesAndTravelsAsJSON) {
  const std::string review = File("review.json");
  // The first line is a comment, which the import accepts although strict JSON has none.
  std::ofstream(review) << "// graded by hand\n"
                           R"({"meshReview":[{"grade":"Good"},{"grade":"Bad"},{"grade":"good"},)"
                           R"({"grade":"Unsure"},{"name":"m"},{"grade":"Good"}],"reviewer":"A"})";
  EXPECT_EQ(backend->GetNumberOfReviewedMeshes("e1"), 0);
  // With no review stored there is nothing to export, and the call says so.
  EXPECT_FALSE(backend->ExportMeshReviewJSON("e1", File("none.json")));
  ASSERT_TRUE(backend->ImportMeshReviewJSON("e1", review));
  // Six entries give a count of three: an entry in the list does not by itself make a reviewed
  // mesh.
  EXPECT_EQ(backend->GetNumberOfReviewedMeshes("e1"), 3);

  const std::string before = Db().GetString("e1::meshReview", "");
  const std::string other = File("other.json"), broken = File("broken.json");
  std::ofstream(other) << R"({"grades":[]})";
  std::ofstream(broken) << R"({"meshReview": [)";
  // Valid JSON without a "meshReview" member counts as a success but stores nothing, as the
  // comparison with the earlier text shows below. Text that does not parse and a missing file
  // return false.
  EXPECT_TRUE(backend->ImportMeshReviewJSON("e1", other));
  {
    vxtest::LogCapture log;
    EXPECT_FALSE(backend->ImportMeshReviewJSON("e1", broken));
    EXPECT_TRUE(log.Contains("Error parsing json file\n"));
  }
  EXPECT_FALSE(backend->ImportMeshReviewJSON("e1", File("absent.json")));
  EXPECT_EQ(Db().GetString("e1::meshReview", ""), before);

  // An older export is replaced whole: a second name of the old file keeps
  // the old bytes, and no temporary file stays beside it.
  const std::string exported = File("exported.json");
  std::ofstream(exported) << "old export";
  // Both names lead to the same data on disk. Writing into the old file would change kept.json
  // too, while putting a new file in its place leaves it as it was.
  std::filesystem::create_hard_link(exported, File("kept.json"));
  // Counts the entries of the home folder; the empty braces stand for the end iterator.
  const auto filesBefore = std::distance(std::filesystem::directory_iterator(File("")), {});
  ASSERT_TRUE(backend->ExportMeshReviewJSON("e1", exported));
  EXPECT_EQ(vxtest::ReadFile(File("kept.json")), "old export");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File("")), {}), filesBefore);
  // Python's parser takes no comments, so the first line of the hand-written file is cut off
  // before the two are compared as data. Members such as "reviewer" must come through as well.
  const vxtest::ProcessResult same = vxtest::RunPython(R"(
import json, sys
a = json.load(open(sys.argv[1]))
b = json.loads(open(sys.argv[2]).read().split('\n', 1)[1])
assert a == b, (a, b)
)",
                                                       {exported, review});
  EXPECT_ORACLE_OK(same);

  EXPECT_TRUE(backend->DeleteMeshReview("e1"));
  EXPECT_EQ(backend->GetNumberOfReviewedMeshes("e1"), 0);
}

// Follows a CSV table into its stored record and back, and then checks the files that must be
// refused.
TEST_F(ProjectMetaAnnotationsTest, MultivariateDataFromCSV) {
  const std::string csv = File("cells.csv");
  // The header names four columns, but the table gets three, as many as the first data row has
  // fields; "d" is dropped. Blanks around names and values are trimmed.
  std::ofstream(csv) << "a, b ,c,d\n"
                        " 1 , 2 , abc \n"
                        "12,7.5,x\n"
                        "1,2,3,4\n"  // more fields than columns: skipped, its row number stays unused
                        "3,abc,q\"r\n"
                        "4,5,\"q,r\"\n";  // quotes mean nothing: four fields, skipped
  ASSERT_TRUE(backend->ImportMultivariateDataCSV("e1", csv));
  EXPECT_EQ(Db().GetString("e1::mvdName", ""), "cells");
  std::string raw;
  ASSERT_TRUE(Db().Get("e1::mvdCount", raw));
  // The count is a 4-byte little-endian integer, compared byte by byte. It counts the three rows
  // kept, not the five in the file.
  EXPECT_EQ(raw, std::string("\x03\0\0\0", 4));
  EXPECT_EQ(backend->GetNumberOfMVDPoints("e1"), 3);

  const MVD::DataTable table = MVD::Loader::LoadTable(Db(), "cells");
  EXPECT_EQ(table.GetName(), "cells");
  EXPECT_FALSE(table.IsModified());
  ASSERT_EQ(table.GetColumns().size(), 3u);
  // The text "abc" further down in column b does not turn that column into strings; it stays a
  // float column.
  const MVD::ColumnType types[] = {MVD::ColumnType::Float, MVD::ColumnType::Float, MVD::ColumnType::String};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.GetColumns()[i]->GetType(), types[i]);
    EXPECT_EQ(table.GetColumns()[i]->GetName(), names[i]);
    EXPECT_EQ(table.GetColumns()[i]->GetValueCount(), 3u);
  }
  // Rows 0, 1 and 3 of the file come back as "0", "1", "2".
  const auto& b = dynamic_cast<const MVD::FloatColumn&>(*table.GetColumns()[1]).GetValues();
  // "abc" cannot be read as a number and is stored as the lowest float, so the row keeps an entry
  // in every column.
  EXPECT_EQ(b, (std::map<std::string, float>{{"0", 2.0f}, {"1", 7.5f}, {"2", -3.4028235e38f}}));
  // The lowest float standing in for "abc" cannot win the maximum.
  EXPECT_EQ(table.GetColumns()[1]->GetMax(), 7.5f);

  // The record as plyvel and struct read it from the closed database.
  Db().CloseDB();
  // Walks the record field by field: the table's name, the column types, then for each column its
  // name, values, the two floats of its range and its categories. Type 0 is read as floats, 1 as
  // integers and anything else as text.
  const vxtest::ProcessResult record = vxtest::RunPython(R"(
import json, struct, sys, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
data = db.get(b"e1::multivariateData::cells")
db.close()
at = 0
def take(fmt):
    global at
    v = struct.unpack_from(fmt, data, at)
    at += struct.calcsize(fmt)
    return v
def text():
    (n,) = take("<i")
    return take("<%ds" % n)[0].decode()
n = take("<i")[0]
out = {"name": text(), "types": list(take("<%di" % take("<i")[0])), "columns": []}
for t in out["types"][:n]:
    name = text()
    count = take("<i")[0]
    values = [take("<f")[0] if t == 0 else take("<i")[0] if t == 1 else text() for _ in range(count)]
    high, low = take("<2f")
    cats = [[text(), take("<i")[0]] for _ in range(take("<i")[0])]
    out["columns"].append([name, values, high, low, cats])
out["rest"] = len(data) - at
print(json.dumps(out))
)",
                                                         {DBFolder().string()});
  ASSERT_ORACLE_OK(record);
  // Reopened before any further check, since everything below uses the database again.
  leveldb::Options options;
  ASSERT_TRUE(Db().Open(options));
  const Json::Value stored = Parse(record.output);
  EXPECT_EQ(stored["name"].asString(), "cells");
  EXPECT_EQ(stored["types"].toStyledString(), Parse("[0,0,2]").toStyledString());
  // No byte is left over, so the reader and the writer agree on the length of every field.
  EXPECT_EQ(stored["rest"].asInt(), 0);
  EXPECT_EQ(stored["columns"][0][0].asString(), "a");
  EXPECT_EQ(stored["columns"][0][1].toStyledString(), Parse("[1.0,12.0,3.0]").toStyledString());
  EXPECT_EQ(stored["columns"][2][1].toStyledString(), Parse(R"(["abc","x","q\"r"])").toStyledString());

  // Refused files store nothing, not even the name.
  const auto before = Everything();
  const std::string narrow = File("narrow.csv"), huge = File("huge.csv");
  // Two columns are too few; the table that was accepted above has three.
  std::ofstream(narrow) << "a,b\n1,2\n";
  std::ofstream(huge) << "a,b,c\n1,2,3\n1e99,2,3\n" << "9" << std::string(60, '9') << ",1,2\n";
  EXPECT_FALSE(backend->ImportMultivariateDataCSV("e1", narrow));
  EXPECT_FALSE(backend->ImportMultivariateDataCSV("e1", File("absent.csv")));
  EXPECT_FALSE(backend->ImportMultivariateDataCSV("ghost", csv));
  // A field of millions of digits is refused too, without reading it.
  const std::string longField = File("long.csv");
  // 4 MiB of digits, about 4.2 million, in one field.
  std::ofstream(longField) << "a,b,c\n1,2,3\n1,2," << std::string(size_t(4) << 20, '7') << "\n";
  for (const auto& [file, where] :
       {std::pair(huge, "line 4, column 1"), std::pair(longField, "line 3, column 3")}) {
    vxtest::LogCapture log;
    EXPECT_FALSE(backend->ImportMultivariateDataCSV("e1", file));
    EXPECT_TRUE(log.Contains(std::string("the number in ") + where + " is beyond the float range"))
        << log.Text();
  }
  // The good table imported first is still there unchanged, and the refused files left no rows of
  // their own.
  EXPECT_EQ(Everything(), before);

  EXPECT_TRUE(backend->DeleteMultivariateData("e1"));
  EXPECT_EQ(backend->GetNumberOfMVDPoints("e1"), 0);
  // The name, the count and the table lie under separate keys, and all of them have to go.
  EXPECT_FALSE(Db().Get("e1::mvdName", raw));
  EXPECT_FALSE(DBIterator(Db(), "e1::multivariateData::").IsValid());
}

// JSON nested deeper than the parser goes is refused by every import with
// a log line, like any text that does not parse, and changes nothing.
TEST_F(ProjectMetaAnnotationsTest, HostileJsonNestingIsRefusedByEveryImport) {
  SelectCurrent("e1");
  // A stored point gives the refused imports something to damage; against an empty experiment the
  // comparison would prove less.
  ASSERT_TRUE(backend->ImportCountLists({{{1, 2, 3}}}));
  const std::string deep = File("deep.json"), inside = File("inside.json");
  vxtest::WriteFile(deep, std::string(200000, '[') + std::string(200000, ']'));
  vxtest::WriteFile(inside, R"({"countingPoints": )" + std::string(3000, '{') + std::string(3000, '}') + "}");
  const auto before = Everything();
  // The four imports share one signature, so the loop can run every file through each of them.
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> imports = {
      {"counts", [&](const std::string& path) { return backend->ImportCountJSON("e1", path); }},
      {"traces", [&](const std::string& path) { return backend->ImportTraceJSON("e1", path); }},
      {"measurements", [&](const std::string& path) { return backend->ImportMeasurementJSON("e1", path); }},
      {"mesh review", [&](const std::string& path) { return backend->ImportMeshReviewJSON("e1", path); }},
  };
  for (const auto& [name, import] : imports) {
    for (const std::string& path : {deep, inside}) {
      SCOPED_TRACE(std::string(name) + " " + path);
      vxtest::LogCapture log;
      // Starts as true, so that an import that throws before assigning also fails the next check.
      bool imported = true;
      EXPECT_NO_THROW(imported = import(path));
      EXPECT_FALSE(imported);
      EXPECT_TRUE(log.Contains("Error parsing json file")) << log.Text();
    }
  }
  EXPECT_EQ(Everything(), before);
}

// Masks are stored at a size the caller gives and read back at any size, taking the nearest voxel.
// Nothing may be blended, since the values are numbers of labels and not intensities.
TEST_F(ProjectMetaAnnotationsTest, MaskRastersAreResampledNearest) {
  auto fill = [](const glm::ivec3& size, auto value) {
    Raster r = Raster::ConstructEmpty(Raster::R16, size);
    for (int y = 0; y < size.y; ++y) {
      // Each row is reached through its own pointer. Running on from the end of the one before
      // would write into the padding.
      auto* row = reinterpret_cast<uint16_t*>(r.GetScanLinePtr(y, 0));
      for (int x = 0; x < size.x; ++x) row[x] = value(x, y);
    }
    return r;
  };
  // Copies the first slice without the padding, so that rasters compare by their voxels alone.
  auto voxels = [](const Raster& r) {
    std::vector<uint16_t> out;
    for (int y = 0; y < r.GetSize().y; ++y) {
      const auto* row = reinterpret_cast<const uint16_t*>(r.GetScanLinePtr(y, 0));
      out.insert(out.end(), row, row + r.GetSize().x);
    }
    return out;
  };
  // An odd width: rows are padded, and must stay in place both ways.
  const Raster mask = fill({3, 2, 1}, [](int x, int y) { return uint16_t(1 + x + 3 * y); });
  ASSERT_TRUE(backend->SetMaskRaster(mask, 7, "e1", {6, 4, 1}));
  const Raster stored = backend->GetMaskRaster("e1", {6, 4, 1}, 7);
  // From 3 x 2 to 6 x 4 each voxel becomes a 2 x 2 square: (5, 3) comes from (2, 1) and holds 1 +
  // 2 + 3 = 6.
  EXPECT_EQ(voxels(stored), voxels(fill({6, 4, 1}, [](int x, int y) { return uint16_t(1 + x / 2 + 3 * (y / 2)); })));
  // Reading at the original size undoes the doubling exactly.
  EXPECT_EQ(voxels(backend->GetMaskRaster("e1", {3, 2, 1}, 7)), voxels(mask));

  Db().Put("e1::roiMask::8", std::string("\x01\0\0\0\xff\xff\0\0", 8));  // hostile header
  // Region 8 has a record that cannot be used and region 9 has none. Both give a blank mask of the
  // size asked for, so a caller always gets a raster that fits its block.
  for (int id : {8, 9}) {
    const Raster empty = backend->GetMaskRaster("e1", {5, 3, 2}, id);
    EXPECT_EQ(empty.GetDataType(), Raster::R16);
    EXPECT_EQ(empty.GetSize(), glm::ivec3(5, 3, 2));
    // 5 * 3 = 15 voxels, the first of the two slices.
    EXPECT_EQ(voxels(empty), std::vector<uint16_t>(15, 0));
  }
  // A missing experiment is told apart from a missing mask: the raster is invalid instead of
  // blank.
  EXPECT_FALSE(backend->GetMaskRaster("ghost", {5, 3, 2}, 7).Valid());
}

TEST_F(ProjectMetaAnnotationsTest, TheHandleForwardsWithItsOwnSizes) {
  // Set before the handle is used, because the handle's mask call takes no size of its own.
  backend->blockSize = {4, 4, 2};
  Project project(backend);
  // The handle stores masks at the block size.
  ASSERT_TRUE(project.SetMaskRaster(Raster::ConstructEmpty(Raster::R16, {2, 2, 1}), 3, "e1"));
  std::string record;
  ASSERT_TRUE(Db().Get("e1::roiMask::3", record));
  // The header is four little-endian integers; the last three are the size 4, 4, 2, although the
  // raster handed in was 2 x 2 x 1.
  EXPECT_EQ(record.substr(0, 16), std::string("\x01\0\0\0\x04\0\0\0\x04\0\0\0\x02\0\0\0", 16));
  EXPECT_EQ(project.GetMaskRaster("e1", {4, 4, 2}, 3).GetSize(), glm::ivec3(4, 4, 2));

  SelectCurrent("e1");
  ASSERT_TRUE(project.ImportCountLists({{{0, 0, 0}}}));
  EXPECT_EQ(project.GetNumberOfCounts("e1"), 1);
  EXPECT_TRUE(project.CreateLabel("e1", "Nucleus"));
  EXPECT_EQ(project.GetLabels("e1"), std::vector<std::string>{"Nucleus"});
}

// A missing experiment, an unreadable or malformed file: false or nothing,
// and not one byte of the database changes.
TEST_F(ProjectMetaAnnotationsTest, MalformedFilesAndMissingExperimentsChangeNothing) {
  SelectCurrent("e1");
  ASSERT_TRUE(backend->ImportCountLists({{{1, 2, 3}}}));
  Db().Put("e1::tracking::Red", TraceRecord("Red", 2));
  const std::string malformed = File("bad.csv");
  // The first data row lacks a field and the second has letters for numbers, so neither can give a
  // point. The same text also serves as broken JSON and SWC.
  std::ofstream(malformed) << "color,x,y,z\nRed,1,2\nPurple,a,b,c\n";
  // Its folder does not exist either, so the file cannot be opened.
  const std::string missing = File("absent/none.csv");
  Db().PutExperimentInt("countUniqueID", INT_MAX);  // no number is left for a new point
  // Taken after the counter is set, so that the counter is part of what must not change.
  const auto before = Everything();
  EXPECT_FALSE(backend->ImportCountLists({{{1, 1, 1}}}));

  vxtest::LogCapture log;
  EXPECT_EQ(backend->GetNumberOfCounts("ghost"), 0);
  // Returns nothing, so the comparison at the end of the test is what shows that it did no harm.
  // The same goes for EmbedPDBs and DeleteMeasurements below.
  backend->DeleteCounts("ghost");
  EXPECT_EQ(backend->GetNumberOfOnionSeries("ghost"), 0);
  EXPECT_EQ(backend->GetNumberOfTraces("ghost"), 0);
  // With e1 it is the file that must be refused; with the missing experiment the call must fail
  // whatever the file holds.
  for (const std::string& exp : {std::string("ghost"), std::string("e1")}) {
    for (const std::string& path : {malformed, missing}) {
      SCOPED_TRACE(exp + " " + path);
      EXPECT_FALSE(backend->ImportCountCSV(exp, path));
      EXPECT_FALSE(backend->ImportCountJSON(exp, path));
      EXPECT_FALSE(backend->ImportCountCSVFromVaa3D(exp, path, {10, 10, 10}));
      EXPECT_FALSE(backend->ImportTraceCSV(exp, path));
      EXPECT_FALSE(backend->ImportTraceJSON(exp, path));
      EXPECT_FALSE(backend->ImportOnionSeriesCSV(exp, path));
      EXPECT_FALSE(backend->ImportMeasurementCSV(exp, path));
      EXPECT_FALSE(backend->ImportMeasurementJSON(exp, path));
      EXPECT_FALSE(backend->ImportSkeletonSWC(exp, {path}));
    }
  }
  EXPECT_FALSE(backend->DeleteOnionSeries("ghost"));
  EXPECT_FALSE(backend->DeleteTraces("ghost"));
  EXPECT_FALSE(backend->DeleteSkeletons("ghost"));
  EXPECT_FALSE(backend->ImportSkeletonHOC("ghost", {malformed}));
  EXPECT_FALSE(backend->SetPDB("ghost", "1abc", glm::mat4(1.0f)));
  EXPECT_TRUE(backend->GetPDBs("ghost").empty());
  EXPECT_FALSE(backend->DeletePDB("ghost", "1abc"));
  // Must simply return, as there are no placements to look up.
  backend->EmbedPDBs("ghost");
  EXPECT_FALSE(backend->CreateLabel("ghost", "Nucleus"));
  EXPECT_FALSE(backend->DeleteLabel("ghost", "Nucleus"));
  EXPECT_TRUE(backend->GetLabels("ghost").empty());
  EXPECT_EQ(backend->GetMinROIPoint("ghost", 0), glm::vec3(0.0f));
  EXPECT_EQ(backend->GetNumberOfReviewedMeshes("ghost"), 0);
  EXPECT_FALSE(backend->DeleteMeshReview("ghost"));
  EXPECT_FALSE(backend->ImportMeshReviewJSON("ghost", malformed));
  EXPECT_FALSE(backend->ExportMeshReviewJSON("ghost", File("x.json")));
  backend->DeleteMeasurements("ghost");
  EXPECT_EQ(backend->GetNumberOfMeasurements("ghost"), 0);
  EXPECT_EQ(backend->GetNumberOfSkeletonNodes("ghost"), 0);
  EXPECT_FALSE(backend->ExportAdjacencyListCSV("ghost", File("x.csv")));
  EXPECT_FALSE(backend->ExportCountCSV("ghost", File("x.csv")));
  EXPECT_FALSE(backend->ExportCountJSON("ghost", File("x.json")));
  EXPECT_FALSE(backend->ExportTraceCSV("ghost", File("x.csv")));
  EXPECT_FALSE(backend->ExportTraceJSON("ghost", File("x.json")));
  EXPECT_FALSE(backend->ExportOnionSeriesCSV("ghost", File("x.csv")));
  // A refused export must not leave an empty file behind, nor replace one the user already has.
  EXPECT_FALSE(fs::exists(File("x.csv")));
  // Here the experiment is fine and the target folder is missing, so the failure has to come from
  // writing the file.
  EXPECT_FALSE(backend->ExportCountCSV("e1", File("absent/x.csv")));
  EXPECT_TRUE(log.Contains("Specified dbAccessor directory does not exist"));
  // One comparison covers every call above, which is why the database is not written to between
  // the snapshot and this line except by the calls under test.
  EXPECT_EQ(Everything(), before);
}

}  // namespace
