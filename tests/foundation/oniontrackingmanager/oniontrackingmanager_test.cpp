// Onion tracking: the colour table, the stored records (read back by the
// plyvel/struct oracle), the CSV files (Python's csv), the shared block and
// its digest (sha256sum), and the per-frame drawing on a real 4-D project.
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/annotationrecords/frameprojectfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/objectscene.h"
#include "projectfileio/coordinateframe.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/resources.h"
#include "support/serialised.h"
#include "taskmanager/taskmanager.h"

namespace {

using Store = StateSync::LargeRecordStore;
using vxtest::ExpectVertices;
using Frame = ProjectIO::CoordinateFrame;

// The exact value of colour id 1, "Orange", so a series made with it has a name in the table.
// Drawing scales it: the dimmed form expected further down is a fifth of it, (51, 25, 0), as 127 /
// 5 is cut to 25.
const glm::ivec3 kOrange(255, 127, 0);

// Puts the values one after another through the project's own serialiser, so a test can build
// expected or damaged records by hand. An int or float takes 4 bytes, which is how the twelve
// values of one record below come to 48.
template <typename... V>
std::string Encode(const V&... values) {
  return vxtest::Serialised(values...);
}

// A store whose series section holds nothing at all (not even a count).
Store WithEmptySeriesSection() {
  Store store;
  const size_t start = store.GetOffset(Store::MULTI_TRACKING_SERIES);
  const size_t size = store.GetSectionSize(Store::MULTI_TRACKING_SERIES);
  Store::Offsets offsets;
  // Sections behind the emptied one move forward by its size, while it and those before it keep
  // their start. With starts 0, 8, 20 and 12 bytes in the section at 8, the third start becomes 8,
  // the same as the emptied section's.
  for (int s = 0; s < Store::kSectionCount; ++s)
    offsets[static_cast<size_t>(s)] = store.GetOffset(s) - (s > Store::MULTI_TRACKING_SERIES ? size : 0);
  // The erase works on a copy, as the offsets above were read from the untouched store. Bytes and
  // offsets go in together because each describes the other.
  store.Adopt(offsets, std::string(store.GetBytes()).erase(start, size));
  return store;
}

// Fixture for the tests without drawing. It leans on the inherited core, database, world state and
// client, and adds ways to look at a set of series from three sides: in the manager, in the closed
// database, and in the shared block with its digest.
class OnionTest : public vxtest::AnnotationTest {
 protected:
  // Gives a new manager over the current database. The stored series come in with InjectDB, so
  // loading a second manager shows what was really written and not what the first one holds in
  // memory.
  std::unique_ptr<OnionTrackingManager> Load() {
    auto manager = std::make_unique<OnionTrackingManager>();
    manager->InjectCore(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  // The script's exit is checked with an EXPECT, so a failed run is reported but its output is
  // still parsed. Callers then compare against whatever JSON came back.
  Json::Value Oracle(const std::vector<std::string>& args) {
    const vxtest::ProcessResult result = vxtest::RunOracle("onion_records.py", args);
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  // LevelDB lets one process at a time open a database, so it has to be closed while the script
  // reads it. A manager loaded earlier got its database before this close; a test that goes on
  // storing through it injects the reopened one first.
  Json::Value DumpOnion() {
    Close();
    Json::Value dump = Oracle({"dump", m_dbPath, "default"});
    Reopen();
    return dump;
  }
  // The kind picks which file content the script writes, so the odd files come from Python's side
  // and not from the exporter under test.
  static void WriteCsv(const std::string& path, const std::string& kind) {
    EXPECT_ORACLE_OK(vxtest::RunOracle("onion_records.py", {"write-csv", path, kind}));
  }
  std::string File(const std::string& name) const { return Home() + "/" + name; }
  // Returns a shared pointer, so a test can still look at the handle after its series has been
  // deleted. An unknown id makes at() throw, which fails the test.
  static InteractiveObjectPtr Handle(const OnionTrackingManager& manager, int id) {
    return manager.GetSeries().at(id).m_grabHandle;
  }
  // The series sit in a std::map, so the ids come out ascending whatever order the series were
  // made in.
  static std::vector<int> Ids(const OnionTrackingManager& manager) {
    std::vector<int> ids;
    for (const auto& entry : manager.GetSeries()) ids.push_back(entry.first);
    return ids;
  }
  // The shared block the world state holds.
  std::string SharedBlock() {
    const Store& store = World().GetLargeRecordStore();
    return store.GetBytes().substr(store.GetOffset(Store::MULTI_TRACKING_SERIES),
                                   store.GetSectionSize(Store::MULTI_TRACKING_SERIES));
  }
  // The field is 65 bytes wide: 64 hex digits and a terminator. strnlen keeps the read inside the
  // field even if no terminator is there.
  std::string SharedDigest() {
    const char* field =
        reinterpret_cast<const char*>(World().GetFixedBlock() + StateSync::WorldState::MULTI_TRACKING_HASH);
    return std::string(field, strnlen(field, 65));
  }
};

TEST_F(OnionTest, ColorTable) {
  const struct {
    int id;
    const char* name;
    glm::ivec3 value;
  } cases[] = {{0, "Red", {240, 0, 15}},   {1, "Orange", {255, 127, 0}}, {2, "Yellow", {255, 240, 15}},
               {3, "Green", {0, 240, 15}}, {4, "Cyan", {0, 255, 255}},   {5, "Blue", {0, 0, 255}},
               {6, "Violet", {139, 0, 139}}, {7, "Eraser", {0, 0, 0}},   {8, "Unknown", {0, 0, 0}},
               {9, "", {0, 0, 0}},         {-1, "", {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetOnionColorName(c.id), c.name);
    EXPECT_EQ(GetOnionColorValue(c.id), c.value);
    // Ids 9 and -1 lie outside the table and have an empty name, which looks up as 8, so the way
    // back from name to id holds for 0 to 8 alone.
    if (c.id >= 0 && c.id <= 8) {
      EXPECT_EQ(GetOnionColorByName(c.name), c.id);
    }
    // Eraser and Unknown are both black, so a value cannot lead back to them one to one. Black
    // gives 8, which is why 7 is left out here as well.
    if (c.id >= 0 && c.id <= 6) {
      EXPECT_EQ(GetOnionColorByValue(c.value), c.id);
    }
  }
  EXPECT_EQ(GetOnionColorByValue({1, 2, 3}), 8);
  EXPECT_EQ(GetOnionColorByValue({0, 0, 0}), 8);  // no colour id has black
  EXPECT_EQ(GetOnionColorByName("red"), 8);       // names are case-sensitive
  EXPECT_EQ(GetOnionColorByName(""), 8);
  EXPECT_FLOAT_EQ(GetOnionPointRadius(), 0.003f);
}

TEST_F(OnionTest, RecordsInVoxelUnitsIdsAndRemovingTheLastPoint) {
  // With voxels of size 2, project coordinates and stored voxel units differ by a factor of two,
  // so a forgotten conversion in either direction shows up.
  m_db.PutVec3("voxelSize", {2, 2, 2});
  auto manager = Load();
  // Series i + 1 gets its point at frame i: series 1 has (2, 4, 6) at frame 0, series 5 has (10,
  // 20, 30) at frame 4.
  for (int i = 0; i < 5; ++i) manager->CreatePointSeries(i, glm::vec3(2, 4, 6) * float(i + 1), kOrange);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const int id : {2, 3, 4}) manager->DeleteSeries(Handle(*manager, id));
  // A new id is the highest one in use plus one. With 1 and 5 left this gives 6, and the gap at 2
  // to 4 is not filled.
  manager->CreatePointSeries(7, {2, 4, 6}, {240, 0, 15});
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 5, 6}));
  // Kept as a pointer of its own, because the series it belongs to is removed below and its state
  // is checked after that.
  const InteractiveObjectPtr six = Handle(*manager, 6);
  EXPECT_EQ(six->position, glm::vec3(2, 4, 6));
  manager->RemovePointFromSeries(8, six);  // no point at frame 8: nothing happens
  EXPECT_TRUE(six->enabled);
  manager->RemovePointFromSeries(7, six);  // its only point: the series goes
  EXPECT_FALSE(six->enabled);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 5}));
  // With series 6 gone the highest id is 5 again, so 6 is given out a second time. Ids are unique
  // among the present series, not over time.
  manager->CreatePointSeries(7, {2, 4, 6}, {240, 0, 15});
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 5, 6}));
  manager->ChangeSeriesColor({0, 0, 255}, Handle(*manager, 5));
  // The session (the local world state here) holds the last set.
  EXPECT_EQ(SharedDigest(), OnionTrackingManager::SeriesDigest(manager->GetSeries()));
  EXPECT_EQ(SharedBlock(), OnionTrackingManager::SeriesBlock(manager->GetSeries()));

  manager.reset();
  const Json::Value stored = DumpOnion()["multiTracking"];
  ASSERT_EQ(stored.size(), 3u) << stored;
  // The point made at (2, 4, 6) is stored divided by the voxel size, as (1, 2, 3). Likewise series
  // 5 goes from (10, 20, 30) to (5, 10, 15), now in its changed colour.
  EXPECT_EQ(stored["1"].toStyledString(), Parse(R"({"color":[255,127,0],"points":[[0,1.0,2.0,3.0]]})").toStyledString());
  EXPECT_EQ(stored["5"].toStyledString(), Parse(R"({"color":[0,0,255],"points":[[4,5.0,10.0,15.0]]})").toStyledString());
  EXPECT_EQ(stored["6"]["points"][0][0].asInt(), 7);

  // Loaded back in project units, every series dirty with its handle at the origin.
  manager = Load();
  ASSERT_EQ(Ids(*manager), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(manager->GetSeries().at(5).m_framePositions.at(4), glm::vec3(10, 20, 30));
  for (const auto& [id, series] : manager->GetSeries()) {
    EXPECT_TRUE(series.m_isGrabHandleDirty);
    EXPECT_EQ(series.m_grabHandle->position, glm::vec3(0.0f));
  }
}

TEST_F(OnionTest, DemoModeAndSessionLeaveTheStoreAsItWas) {
  auto manager = Load();
  // One series with one point is the state each case below starts from. It is written before demo
  // mode or a session is set, so it does reach the store.
  manager->CreatePointSeries(0, {1, 2, 3}, kOrange);
  manager.reset();
  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  const struct {
    const char* name;
    bool demo;
    MultiplayerClient::State state;
  } cases[] = {{"demo mode", true, MultiplayerClient::Disconnected},
               {"connected", false, MultiplayerClient::Connected},
               {"recording", false, MultiplayerClient::Recording}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigManager::SetVariable("demoMode", c.demo);
    Client().SetState(c.state);
    // Cleared after the state is set and before the load, so the count below covers the edits of
    // this case alone.
    Client().ClearQueuedRecords();
    manager = Load();
    // The stored series 1 is loaded, so this one becomes series 2. That is the id left once series
    // 1 is deleted.
    manager->CreatePointSeries(1, {4, 5, 6}, kOrange);
    manager->ChangeSeriesColor({0, 0, 255}, Handle(*manager, 1));
    manager->RemovePointFromSeries(0, Handle(*manager, 1));  // deletes series 1
    EXPECT_EQ(Ids(*manager), (std::vector<int>{2}));
    // In a session every edit queues the digest and the set; recording, the
    // set (a large record) goes straight into the recording.
    const bool recording = c.state == MultiplayerClient::Recording;
    // There are three edits: create, recolour, remove. Connected, each queues a digest and a set,
    // 3 * 2 = 6; recording, the three digests alone are queued; in demo mode nothing is.
    EXPECT_EQ(Client().GetQueuedRecords().size(), c.demo ? 0u : recording ? 3u : 6u);
    manager.reset();
    // The dump needs the database closed, and the next case needs it open again. Comparing whole
    // dumps also catches a stray key, not just a changed series.
    Close();
    EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);
    Reopen();
  }
}

TEST_F(OnionTest, OlderRecordsMigrateOnceAndDamagedOnesAreSkipped) {
  Close();
  EXPECT_ORACLE_OK(vxtest::RunOracle("onion_records.py", {"write-records", m_dbPath, "default"}));
  Reopen();
  m_db.PutVec3("voxelSize", {2, 2, 2});
  ConfigManager::SetVariable("demoMode", true);  // the migration writes all the same
  // The capture has to exist before the load, since the messages it counts are logged while the
  // records are read and converted.
  vxtest::LogCapture log;
  auto manager = Load();
  EXPECT_EQ(log.Count("names no series number"), 1);
  EXPECT_EQ(log.Count("is unreadable"), 2);  // the short record, the one counting past its bytes
  ASSERT_EQ(Ids(*manager), (std::vector<int>{4}));
  // The record holds (1, 2, 3) in voxels, which the voxel size of 2 turns into (2, 4, 6) in the
  // project.
  EXPECT_EQ(manager->GetSeries().at(4).m_framePositions.at(0), glm::vec3(2, 4, 6));
  EXPECT_EQ(manager->GetSeries().at(4).m_color, kOrange);
  manager.reset();
  Json::Value dump = DumpOnion();
  EXPECT_TRUE(dump["older"].empty()) << dump["older"];
  EXPECT_EQ(dump["multiTracking"]["4"]["points"].toStyledString(), Parse("[[0,1.0,2.0,3.0]]").toStyledString());
  EXPECT_EQ(dump["multiTracking"]["9"].asString(), "damaged");  // skipped, not deleted
  // Four records remain although one series loads: the three that were logged and passed over are
  // still in the store.
  EXPECT_EQ(dump["multiTracking"].size(), 4u);

  // Once: a second load converts nothing more.
  log.Clear();
  manager = Load();
  EXPECT_EQ(Ids(*manager), (std::vector<int>{4}));
  // The position matches the first load. Converting or scaling the record a second time would have
  // moved the point.
  EXPECT_EQ(manager->GetSeries().at(4).m_framePositions.at(0), glm::vec3(2, 4, 6));
}

TEST_F(OnionTest, CsvExportAndImportRoundTrip) {
  m_db.PutVec3("voxelSize", {2, 2, 2});
  auto manager = Load();
  manager->CreatePointSeries(3, {2, 4, 6}, {240, 0, 15});
  // This colour is not in the table. The file can name it only as "Unknown", so the import below
  // brings it back as black: a round trip through CSV loses colours without a name.
  manager->CreatePointSeries(1, {-2, 0, 2}, {10, 20, 30});
  // The user's frame: voxels from the corner of a 10-voxel cube.
  Frame frame(glm::vec3(2.0f), glm::vec3(10.0f));
  // Counting from the corner adds half the cube, 5 voxels, on each axis. Series 1 is (2, 4, 6) / 2
  // = (1, 2, 3) and is written as (6, 7, 8); series 2 is (-1, 0, 1) and is written as (4, 5, 6).
  frame.SetOrigin(Frame::BottomLeft);
  frame.SetUnits(Frame::Voxels);
  const std::string path = File("series.csv");
  ASSERT_TRUE(manager->DumpCSV(path, frame));
  const Json::Value rows = Oracle({"read-csv", path});
  EXPECT_EQ(rows.toStyledString(), Parse(R"([["SERIES","COLOR","FRAME","X","Y","Z"],
      ["1","Red","3","6.000000","7.000000","8.000000"],
      ["2","Unknown","1","4.000000","5.000000","6.000000"]])")
                                       .toStyledString());

  manager->CreatePointSeries(0, {0, 0, 0}, kOrange);  // series 3, not in the file
  // The import replaces the stored set and does not add to it: series 3 is missing from the file
  // and so is gone from the store afterwards.
  ASSERT_TRUE(manager->IngestCSV(path, frame));
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 2, 3}));  // memory waits for the next InjectDB
  const Json::Value stored = DumpOnion()["multiTracking"];
  EXPECT_EQ(stored.toStyledString(), Parse(R"({"1":{"color":[240,0,15],"points":[[3,1.0,2.0,3.0]]},
      "2":{"color":[0,0,0],"points":[[1,-1.0,0.0,1.0]]}})")
                                         .toStyledString());

  // The folder does not exist, so the file cannot be opened. The export reports this by its
  // result.
  EXPECT_FALSE(manager->DumpCSV(Home() + "/missing/series.csv", frame));
}

TEST_F(OnionTest, CsvImportSkipsBlankAndHeaderLinesAndRefusesBadLines) {
  auto manager = Load();
  // Series 1 is not in the imported file either, so its absence from the expected set shows again
  // that an import replaces what was stored.
  manager->CreatePointSeries(0, {1, 1, 1}, kOrange);
  const Frame frame;  // project coordinates (1, 1, 1 voxel size: voxels too)
  const std::string messy = File("messy.csv");
  WriteCsv(messy, "messy");
  ASSERT_TRUE(manager->IngestCSV(messy, frame));
  EXPECT_EQ(DumpOnion()["multiTracking"].toStyledString(),
            Parse(R"({"3":{"color":[240,0,15],"points":[[1,9.0,9.0,9.0],[2,4.0,5.0,6.0]]},
                      "8":{"color":[0,0,255],"points":[[0,-1.0,0.25,7.0]]}})")
                .toStyledString());

  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  // The manager was loaded before the database was closed and opened again, so it is given the new
  // one. The imports that follow then have a live store to leave alone.
  manager->InjectDB(Reopen());
  const struct {
    const char* kind;
    const char* log;
  } bad[] = {{"five", "Invalid number of fields in line 3 of imported onion tracking CSV."},
             {"word", "no number"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.kind);
    const std::string path = File(std::string(c.kind) + ".csv");
    WriteCsv(path, c.kind);
    vxtest::LogCapture log;
    // A bad line refuses the whole file. The dump compared at the end shows that no rows were
    // stored and that the old series were not cleared before the fault was found.
    EXPECT_FALSE(manager->IngestCSV(path, frame));
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  EXPECT_FALSE(manager->IngestCSV(File("absent.csv"), frame));
  manager.reset();
  Close();
  EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);
}

TEST_F(OnionTest, QueuedBlockGivesTheQueuedDigest) {
  Client().SetState(MultiplayerClient::Connected);
  auto manager = Load();
  manager->CreatePointSeries(2, {1, 2, 3}, kOrange);
  manager->CreatePointSeries(5, {-4, 0.5f, 8}, {0, 0, 255});
  const std::vector<std::string>& records = Client().GetQueuedRecords();
  // Each of the two edits queues a digest and then the block, giving four records. The last two,
  // at 2 and 3, describe the set with both series.
  ASSERT_EQ(records.size(), 4u);
  const std::string hash = records[2];
  const std::string block = records[3];
  uint32_t types[2] = {0, 0};
  // A record opens with its type in 4 bytes. memcpy reads it without asking anything of the
  // alignment of the string's buffer.
  std::memcpy(&types[0], hash.data(), 4);
  std::memcpy(&types[1], block.data(), 4);
  EXPECT_EQ(types[0], 250u);
  EXPECT_EQ(types[1], 524u);
  // Four bytes of type, then 64 hex digits and the terminating zero, the same 65 bytes the world
  // state keeps for the digest.
  ASSERT_EQ(hash.size(), 4u + 65u);
  EXPECT_EQ(hash.back(), '\0');

  const std::string path = File("block.bin");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before sha256sum opens it. The type is left off, as the digest covers the block alone.
  std::ofstream(path, std::ios::binary) << block.substr(4);
  const vxtest::ProcessResult sum = vxtest::RunProcess({"sha256sum", path});
  ASSERT_EQ(sum.exitCode, 0) << sum.output;
  EXPECT_EQ(sum.output.substr(0, 64), hash.substr(4, 64));
  EXPECT_EQ(Oracle({"decode-series", vxtest::Hex(block.substr(4))}).toStyledString(),
            Parse(R"({"1":{"color":[255,127,0],"points":[[2,1.0,2.0,3.0]]},
                      "2":{"color":[0,0,255],"points":[[5,-4.0,0.5,8.0]]}})")
                .toStyledString());

  // The digest follows the set: the same set gives the same, a moved point another.
  std::map<int, OnionTrackingManager::OnionPointSeries> copy = manager->GetSeries();
  // Dropping the handles from the copy shows that they have no part in the digest. The manager
  // keeps its own references, so its handles live on.
  for (auto& entry : copy) entry.second.m_grabHandle.reset();
  EXPECT_EQ(OnionTrackingManager::SeriesDigest(copy), hash.substr(4, 64));
  // A change from 0.5 to 0.5001 in one coordinate must be enough for another digest, as peers tell
  // by the digest whether the set has changed.
  copy[2].m_framePositions[5].y = 0.5001f;
  EXPECT_NE(OnionTrackingManager::SeriesDigest(copy), hash.substr(4, 64));
}

// The records a project holds, read back in key order; python3-plyvel reads
// the same keys and values from the closed database.
TEST_F(OnionTest, ReadAllWithPrefixGivesTheStoredSeriesInKeyOrder) {
  const std::string prefix = "default::multiTracking::";
  OnionTrackingManager::OnionPointSeries red;
  red.m_color = glm::ivec3(255, 0, 0);
  // Frame 3 is put in before frame 1 on purpose. The map sorts by frame, so the stored record
  // below begins with frame 1.
  red.m_framePositions[3] = glm::vec3(1, 2, 3);
  red.m_framePositions[1] = glm::vec3(4, 5, 6);
  OnionTrackingManager::OnionPointSeries blue;
  blue.m_color = glm::ivec3(0, 0, 9);
  blue.m_framePositions[0] = glm::vec3(7, 8, 9);
  ASSERT_TRUE(m_db.PutOnionPointSeries((prefix + "2").c_str(), red));
  ASSERT_TRUE(m_db.PutOnionPointSeries((prefix + "10").c_str(), blue));
  ASSERT_TRUE(m_db.PutOnionPointSeries((prefix + "1").c_str(), blue));
  // A record without bytes under the same prefix is passed over by the read: its key is not among
  // those expected below, and no error is raised.
  ASSERT_TRUE(m_db.Put((prefix + "5").c_str(), std::string()));
  ASSERT_TRUE(m_db.PutOnionPointSeries("default::onion_series::1", red));

  // Starts with one entry that matches no record. Three keys are expected afterwards, so the read
  // has to clear the vector and not append to it.
  std::vector<std::pair<std::string, OnionTrackingManager::OnionPointSeries>> pairs(1);
  ASSERT_TRUE(m_db.ReadAllWithPrefix(prefix.c_str(), pairs));
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.first);
  // Keys are ordered as text, byte by byte, so "10" comes before "2". Code that needs the series
  // by number must sort by the parsed id.
  EXPECT_EQ(keys, (std::vector<std::string>{prefix + "1", prefix + "10", prefix + "2"}));
  const OnionTrackingManager::OnionPointSeries& read = pairs.at(2).second;
  EXPECT_EQ(read.m_color, glm::ivec3(255, 0, 0));
  EXPECT_EQ(read.m_framePositions, red.m_framePositions);
  // Handles are not part of a record. A series read from the store has none and is marked dirty,
  // so one must be made and placed later.
  EXPECT_TRUE(read.m_isGrabHandleDirty);
  EXPECT_EQ(read.m_grabHandle, nullptr);

  // The stored record: colour, count, then the points in frame order (48 bytes).
  const std::string record = Encode(255, 0, 0, 2, 1, 4.0f, 5.0f, 6.0f, 3, 1.0f, 2.0f, 3.0f);
  // Three colour values, the count, and for each of two points a frame and three floats: 3 + 1 + 2
  // * 4 = 12 values of 4 bytes.
  ASSERT_EQ(record.size(), 48u);
  Close();
  const auto dumped = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  EXPECT_EQ(dumped.at(vxtest::Hex(prefix + "2")), vxtest::Hex(record));
  std::vector<std::string> plyvelKeys;
  for (const auto& [key, value] : dumped) {
    // The dump gives keys as hex text. Hex keeps both prefixes and byte order, so they can be
    // compared without decoding. The empty record 5 is left out, as the read left it out too.
    if (key.rfind(vxtest::Hex(prefix), 0) != 0 || value.empty()) continue;
    plyvelKeys.push_back(key);
    const auto own = std::find_if(pairs.begin(), pairs.end(),
                                  [&](const auto& pair) { return vxtest::Hex(pair.first) == key; });
    // An ASSERT, since the next check looks through the iterator and must not do so when the key
    // was not found.
    ASSERT_NE(own, pairs.end()) << key;
    // Serialising the series that was read gives back the stored bytes, so reading lost nothing
    // and writing agrees with it.
    EXPECT_EQ(value, vxtest::Hex(Encode(own->second)));
  }
  std::vector<std::string> ownKeys;
  for (const auto& pair : pairs) ownKeys.push_back(vxtest::Hex(pair.first));
  EXPECT_EQ(plyvelKeys, ownKeys);

  // A record whose count runs past it stops the walk; what came before stays.
  ASSERT_TRUE(m_db.Put((prefix + "3").c_str(), Encode(1, 2, 3, 1000, 7, 1.0f, 2.0f, 3.0f)));
  // The walk goes 1, 10, 2, 3 and throws at 3, whose count claims 1000 points where one follows.
  // The three series read before it are still in the vector.
  EXPECT_THROW(m_db.ReadAllWithPrefix(prefix.c_str(), pairs), std::runtime_error);
  EXPECT_EQ(pairs.size(), 3u);
  // A prefix without records counts as success, and the vector is emptied of the earlier result.
  ASSERT_TRUE(m_db.ReadAllWithPrefix("default::nothing::", pairs));
  EXPECT_TRUE(pairs.empty());
}

TEST_F(OnionTest, SeriesMapOfASectionMergesIntoTheMapItIsGiven) {
  OnionTrackingManager::OnionPointSeries held;
  held.m_color = glm::ivec3(1, 2, 3);
  held.m_framePositions[0] = glm::vec3(9, 9, 9);
  held.m_grabHandle = std::make_shared<InteractivePoint>();
  held.m_isGrabHandleDirty = false;
  std::map<int, OnionTrackingManager::OnionPointSeries> series{{4, held}, {8, held}};
  // The address is kept to show that the entry is updated in place. Entries of a std::map stay
  // where they are until erased, so a changed address would mean it was removed and added again.
  const OnionTrackingManager::OnionPointSeries* entry = &series.at(4);

  // An empty section means no news, not an empty set: nothing is removed, nothing is marked dirty,
  // and the missing count is no error.
  WithEmptySeriesSection().ReadOnionSeriesMap(Store::MULTI_TRACKING_SERIES, series);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series.at(4).m_grabHandle, held.m_grabHandle);
  EXPECT_FALSE(series.at(4).m_isGrabHandleDirty);

  std::map<int, OnionTrackingManager::OnionPointSeries> shared;
  shared[4].m_color = glm::ivec3(255, 0, 0);
  shared[4].m_framePositions[1] = glm::vec3(4, 5, 6);
  shared[6].m_framePositions[2] = glm::vec3(1, 1, 1);
  Store store;
  store.Write(Store::MULTI_TRACKING_SERIES, shared);
  store.ReadOnionSeriesMap(Store::MULTI_TRACKING_SERIES, series);
  // Series 4 is in both, 8 in the map alone and 6 in the section alone, which makes three. A
  // caller that wants the section's set and no more has to drop the others itself.
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(&series.at(4), entry);  // the entry stays, its contents are the section's
  EXPECT_EQ(series.at(4).m_color, glm::ivec3(255, 0, 0));
  EXPECT_EQ(series.at(4).m_framePositions, shared[4].m_framePositions);
  EXPECT_EQ(series.at(4).m_grabHandle, nullptr);
  EXPECT_TRUE(series.at(4).m_isGrabHandleDirty);
  EXPECT_EQ(series.at(8).m_grabHandle, held.m_grabHandle);  // not in the section: untouched
  EXPECT_TRUE(series.at(6).m_isGrabHandleDirty);

  // A damaged section changes nothing.
  store.Write(Store::MULTI_TRACKING_SERIES, Encode(1, 4, 0, 0, 0, 99));
  const auto before = series.at(6).m_framePositions;
  EXPECT_THROW(store.ReadOnionSeriesMap(Store::MULTI_TRACKING_SERIES, series), std::runtime_error);
  EXPECT_EQ(series.at(4).m_color, glm::ivec3(255, 0, 0));
  EXPECT_EQ(series.at(6).m_framePositions, before);
}

// A real project of eight frames opened in the session, for the frame and
// the placement.
class OnionFrameTest : public OnionTest {
 protected:
  void SetUp() override {
    std::string why;
    const bool hasGL = vxtest::MakeSharedGLContextCurrent(&why);
    // The base setup runs even when the test will be skipped, because GoogleTest calls TearDown
    // for a skipped test too and the base teardown needs its counterpart.
    OnionTest::SetUp();
    if (!hasGL) GTEST_SKIP() << "no OpenGL context: " << why;
    // The session again, now over the shipped shaders.
    vxtest::UseShippedDataFolder();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    m_project = vxtest::OpenFrameProject(*m_core, Home(), "Cells", 8);
  }
  void TearDown() override {
    // The project is taken out of the core first and outstanding tasks are then waited for, before
    // the base takes down what they may still use. The check covers a setup that ended without a
    // core.
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    OnionTest::TearDown();
  }
  // One update at the frame into a fresh renderer.
  std::unique_ptr<GeometryRenderer> UpdateAt(OnionTrackingManager& manager, int frame) {
    // The frame is loaded first because the update places and draws the series for the project's
    // current frame. A new renderer holds the output of this one update, so its vertices can be
    // compared as a whole.
    m_project->LoadFrame(frame, false);
    auto renderer = std::make_unique<GeometryRenderer>(10);
    manager.Update(m_project, renderer.get(), nullptr);
    return renderer;
  }

  VoxelProject* m_project = nullptr;
};

TEST_F(OnionFrameTest, SeriesDrawnAtFramesBeforeBetweenOnAndAfterItsPoints) {
  ConfigManager::SetVariable("showOnionTrails", true);
  ConfigManager::SetVariable("showOnionSeriesNumbers", false);
  const glm::vec3 a(1, 0, 0);
  const glm::vec3 b(0, 2, 0);
  auto manager = Load();
  m_project->LoadFrame(2, false);
  manager->CreatePointSeries(2, a, kOrange);
  const InteractiveObjectPtr handle = Handle(*manager, 1);
  // Dragged at frame 5: the series gains that frame, in memory and stored.
  UpdateAt(*manager, 5);
  // Grabbing turns the direction round: a free handle is placed from the series, while a grabbed
  // one writes its position into the point at the current frame. Without a point at frame 5 yet,
  // one is added.
  handle->grabbed = true;
  handle->position = b;
  UpdateAt(*manager, 5);
  handle->grabbed = false;
  EXPECT_EQ(manager->GetSeries().at(1).m_framePositions, (Annotation::MultiTrackingPoints{{2, a}, {5, b}}));
  EXPECT_EQ(Load()->GetSeries().at(1).m_framePositions, (Annotation::MultiTrackingPoints{{2, a}, {5, b}}));

  // The line fades in from alpha 0 at its start to 40 at its end. A point has its full colour on
  // its own frame and a fifth of it on others.
  const glm::ivec4 line0(255, 127, 0, 0), line40(255, 127, 0, 40), full(255, 127, 0, 255), dim(51, 25, 0, 255),
      trail(255, 127, 0, 100);
  const float l = 0.0006f, p = 0.003f, t = 0.00025f;
  // Before the first point there is nothing to look back on, so neither line nor trail is drawn,
  // just the first point, dimmed.
  ExpectVertices(*UpdateAt(*manager, 1), {{a, p, dim}});
  EXPECT_EQ(handle->position, a);
  // Between the points the last one up to the frame counts, here a at frame 2. The line has both
  // ends there, as there is no point at frame 4 for it to lead to.
  ExpectVertices(*UpdateAt(*manager, 4), {{a, l, line0}, {a, l, line40}, {a, p, dim}, {a, t, trail}});
  // On its own frame b is drawn in full, and the line leads to it from the point before. The trail
  // takes points earlier than the frame, so it has a but not b.
  ExpectVertices(*UpdateAt(*manager, 5), {{a, l, line0}, {b, l, line40}, {b, p, full}, {a, t, trail}});
  auto renderer = UpdateAt(*manager, 7);
  // After the last point the line shrinks onto b. The trail runs back from the newest earlier
  // point, b and then a.
  ExpectVertices(*renderer, {{b, l, line0}, {b, l, line40}, {b, p, dim}, {b, t, trail}, {a, t, trail}});
  EXPECT_EQ(renderer->GetGlowLines().size(), 4u);  // the fading line and the trail's one segment, as index pairs
  EXPECT_EQ(handle->position, b);

  // A larger radius scales points and lines, not trails; the highlight is drawn under the point.
  ConfigManager::SetVariable("radiusMultiplier", 2.0f);
  ConfigManager::SetVariable("showOnionTrails", false);
  manager->SetHighlightedPoint(handle);
  // Twice 0.003 gives a point radius of 0.006, and the highlight is 1.15 times that, 0.0069, in a
  // colour of its own. It comes before the point in the list, which puts it underneath.
  ExpectVertices(*UpdateAt(*manager, 5),
                 {{a, 2 * l, line0}, {b, 2 * l, line40}, {b, 0.0069f, {255, 60, 0, 255}}, {b, 0.006f, full}});

  // Numbers: a billboard 0.015 along the world's third axis, in project coordinates.
  ConfigManager::SetVariable("showOnionSeriesNumbers", true);
  manager->SetHighlightedPoint(nullptr);
  renderer = UpdateAt(*manager, 5);
  // Index 2 is the third column of the matrix, the image of the world's third axis. The label so
  // keeps its side of the point however the project is turned.
  const glm::vec3 offset = 0.015f * glm::vec3(m_project->GetTransformation()->GetInverseTransform()[2]);
  ASSERT_EQ(renderer->GetBillboards().size(), 1u);
  const auto& label = renderer->GetVertices()[renderer->GetBillboards()[0].vertexIndex];
  EXPECT_EQ(label.position, b + offset);
  EXPECT_FLOAT_EQ(label.size, 0.00025f);

  // Hidden: every handle disabled, nothing drawn; shown again, enabled where it was.
  manager->SetShowPoints(false);
  EXPECT_TRUE(UpdateAt(*manager, 5)->GetVertices().empty());
  EXPECT_FALSE(handle->enabled);
  manager->SetShowPoints(true);
  UpdateAt(*manager, 5);
  EXPECT_TRUE(handle->enabled);
  EXPECT_EQ(handle->position, b);
}

TEST_F(OnionFrameTest, DirtyHandlesTakeTheNextPointOrElseTheLast) {
  auto manager = Load();
  m_project->LoadFrame(1, false);
  manager->CreatePointSeries(1, {1, 1, 1}, kOrange);
  manager->CreatePointSeries(3, {3, 3, 3}, kOrange);
  UpdateAt(*manager, 4);
  // Gives series 1 a second point at frame 4, so that it has one on either side of frame 2 while
  // series 2 has a single point at frame 3.
  Handle(*manager, 1)->grabbed = true;
  Handle(*manager, 1)->position = {4, 4, 4};
  UpdateAt(*manager, 4);
  Handle(*manager, 1)->grabbed = false;
  // Loading again at the same frame: only the dirty handles move.
  const struct {
    int frame;
    glm::vec3 first;
    glm::vec3 second;
  } cases[] = {{0, {1, 1, 1}, {3, 3, 3}}, {2, {4, 4, 4}, {3, 3, 3}}, {6, {4, 4, 4}, {3, 3, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // This first update makes c.frame the current one, so the update after the load sees no change
    // of frame and the placing is down to the dirty mark alone.
    UpdateAt(*manager, c.frame);
    manager->InjectDB(m_db);
    UpdateAt(*manager, c.frame);
    // At frame 2 series 1 goes to its next point, at frame 4, and not back to frame 1. At frame 6
    // no later point is left, so the last one is taken.
    EXPECT_EQ(Handle(*manager, 1)->position, c.first);
    EXPECT_EQ(Handle(*manager, 2)->position, c.second);
    EXPECT_TRUE(Handle(*manager, 1)->enabled);
  }
}

TEST_F(OnionFrameTest, SharedSetIsTakenOnAFlaggedChangeButNotDuringADrag) {
  auto manager = Load();
  m_project->LoadFrame(3, false);
  manager->CreatePointSeries(3, {1, 2, 3}, kOrange);  // published into the local world state
  const InteractiveObjectPtr own = Handle(*manager, 1);
  // With the flag down the shared set is not looked at, although the creation above has just
  // published one. The handle stays the same object.
  World().SetDirty(false);
  UpdateAt(*manager, 3);
  EXPECT_EQ(Handle(*manager, 1), own);
  World().SetDirty(true);
  UpdateAt(*manager, 3);  // the set comes back: new handles
  EXPECT_NE(Handle(*manager, 1), own);
  const InteractiveObjectPtr taken = Handle(*manager, 1);
  // Taking the set replaces the handles, so a pointer held from before no longer belongs to the
  // series. The new one is placed within the same update.
  EXPECT_EQ(taken->position, glm::vec3(1, 2, 3));
  UpdateAt(*manager, 3);  // the same digest: nothing taken
  EXPECT_EQ(Handle(*manager, 1), taken);

  // A peer's set arrives while a hand drags.
  OnionTrackingManager peer;
  // The peer shares the core and therefore the world state, but gets no database. It starts
  // without series, so its two become 1 and 2 and its edits are published without being stored.
  peer.InjectCore(m_core.get());
  peer.CreatePointSeries(0, {7, 7, 7}, {0, 0, 255});
  peer.CreatePointSeries(6, {8, 8, 8}, {0, 0, 255});
  manager->SetIsDragging(true, false);
  UpdateAt(*manager, 3);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1}));
  manager->SetIsDragging(false, false);
  // The end of the drag alone does not bring the set in. It is taken once an update finds both no
  // drag and a flagged change.
  World().SetDirty(false);
  UpdateAt(*manager, 3);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1}));
  World().SetDirty(true);
  UpdateAt(*manager, 3);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 2}));
  // Placed at the last point up to the frame, or else the first.
  EXPECT_EQ(Handle(*manager, 1)->position, glm::vec3(7, 7, 7));
  EXPECT_EQ(Handle(*manager, 2)->position, glm::vec3(8, 8, 8));
  EXPECT_EQ(Handle(*manager, 1)->GetTransform()[0], glm::vec4(1, 0, 0, 0));

  // A block that cannot be read leaves the local series.
  Client().UpdateMultiTrackingHash(std::string(64, 'f'));
  // The new digest makes the manager look at the block, and three bytes are too few even for the
  // count. The failure is logged and the series are left as they were.
  World().GetLargeRecordStore().Write(Store::MULTI_TRACKING_SERIES, std::string("abc"));
  vxtest::LogCapture log;
  UpdateAt(*manager, 3);
  EXPECT_TRUE(log.Contains("unreadable")) << log.Text();
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 2}));
}

// A peer's series record goes through section 25, survives the section form
// of a world-state message, and the manager takes it.
TEST_F(OnionFrameTest, ASeriesRecordReachesTheManagerThroughItsSection) {
  auto manager = Load();
  std::map<int, OnionTrackingManager::OnionPointSeries> sent;
  sent[3].m_color = glm::ivec3(0, 255, 0);
  sent[3].m_framePositions[2] = glm::vec3(4, 5, 6);
  // The digest is sent beside the set, because the manager compares digests to decide whether to
  // read the section. With the old digest the new series would go unnoticed.
  Client().UpdateMultiTrackingHash(OnionTrackingManager::SeriesDigest(sent));
  // Built as a peer would send it: the record type in 4 bytes, then the serialised map that
  // becomes the content of the section.
  const std::string record = Encode(static_cast<uint32_t>(IStateProcessor::MultiTrackingSeries), sent);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &World(), QX::FileHandle(new QX::MemoryFile(record.data(), record.size())), false));

  QX::FileHandle form(new MemoryFileAppenable());
  QX::Serialiser out(form, true, false);
  StateSync::WorldState::WriteSections(out, World().GetLargeRecordStore());
  // Writing leaves the position at the end of the memory file, so it is set back to the start
  // before the sections are read.
  form.Seek(0);
  Store received;
  QX::Serialiser in(form, false, true);
  ASSERT_TRUE(StateSync::WorldState::ReadSections(in, received));
  // The world state now holds what came out of the message form, so the checks below cover that
  // path and not the store that the record was first put into.
  World().GetLargeRecordStore() = received;

  UpdateAt(*manager, 2);
  // The series keeps the id the peer gave it, 3, and is not numbered anew from 1.
  EXPECT_EQ(Ids(*manager), (std::vector<int>{3}));
  EXPECT_EQ(manager->GetSeries().at(3).m_color, glm::ivec3(0, 255, 0));
  EXPECT_EQ(Handle(*manager, 3)->position, glm::vec3(4, 5, 6));
}

}  // namespace
