// The mesh manager of an opened project: stored meshes streaming in (records
// written and read back with plyvel), damaged and missing records, opacities,
// colours, hovered and selected meshes, the persistence operations, and the
// opacities shared with a session.
#include "foundation/meshset/meshmanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/meshset/meshrecord.h"
#include "meshprojectfixture.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/workerglcontext.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

using vxtest::Cube;
using vxtest::MeshProjectTest;

// Checks how a manager brings stored meshes into a scene and how it works out, saves and shares
// their colours, opacities and selection. The streaming tests write records while the project is
// closed, open it, run frames until the load queue is empty, and compare the GL buffers and the
// new records with the stored data. Other tests use a manager on a small database without a
// project and look at its keys directly. The sharing tests set the connection state or the world
// state by hand and watch the queued records and the values the manager takes over.
std::map<std::string, std::string> Summary(const std::string& dbPath) {
  const vxtest::ProcessResult result = vxtest::RunOracle("meshrecord.py", {"summary", dbPath});
  EXPECT_ORACLE_OK(result);
  return vxtest::KeyValueLines(result.output);
}

// As Python prints the floats.
std::string CubeBox(int i) {
  // Cube i is centred on x = 3 i and reaches 1 to each side, so cube 7 gives
  // "20.0,-1.0,-1.0,22.0,1.0,1.0". One decimal is how Python shows a whole float.
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f,-1.0,-1.0,%.1f,1.0,1.0", 3.0 * i - 1.0, 3.0 * i + 1.0);
  return text;
}

TEST_F(MeshProjectTest, StoredMeshesStreamInAndGetTheirMetaAndBoxes) {
  constexpr int kCount = 50;
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", m_archive, std::to_string(kCount)}));
  // Written before the project opens, because tags, opacities and the load queue are expected to
  // be there right after Open().
  WithClosedDB([](ProjectIO::DBAccessor& db) {
    // axon has no saved opacity and so starts at 1, while soma starts at its saved 0.25.
    db.PutStringList(Key("meshTags"), {"axon", "soma"});
    db.PutFloat(Key("tagOpacities::soma"), 0.25f);
    db.PutStringList(Key("meshSpecificTags::cell:1"), {"axon"});
    db.PutStringList(Key("meshSpecificTags::cell:2"), {"soma"});
    db.PutVec3(Key("meshColors::cell:3"), glm::vec3(10, 20, 30));
    db.Put(Key("meshes::cell:broken").c_str(), std::string(40, '\x7f'));  // damaged
    db.PutMat4(Key("meshTransform::cell:4"), glm::mat4(2.0f));
    // A matrix of 16 floats takes 64 bytes, so five bytes cannot hold one.
    db.Put(Key("meshTransform::cell:5").c_str(), std::string(5, '\x01'));  // damaged
  });

  vxtest::LogCapture log;
  VoxelProject* project = Open();
  MeshManager* manager = project->GetMeshManager();
  EXPECT_EQ(manager->GetTagOpacities(), (std::map<std::string, float>{{"axon", 1.0f}, {"soma", 0.25f}}));
  EXPECT_EQ(manager->GetTags().size(), 2u);
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  // The damaged record is queued too, hence 51; it is only found out when it is loaded.
  EXPECT_EQ(set->GetLoadQueueCopy().size(), kCount + 1u);
  EXPECT_EQ(set->GetBaseTransform()[3], glm::vec4(-4, -4, -4, 1));
  ASSERT_TRUE(LoadAll(project));

  ASSERT_EQ(set->GetMeshes().size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(log.Contains("cell:broken could not be loaded"));
  // Cubes 2, 3 and 4 each differ from the defaults in one way: the opacity of soma, a colour, a
  // transform. Stored colours run from 0 to 255 and are divided by 255 for the mesh. cell:5 keeps
  // the identity because its transform could not be read.
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "cell:" + std::to_string(i);
    const std::shared_ptr<SurfaceMesh> mesh = set->GetMesh(name);
    ASSERT_TRUE(mesh) << name;
    const glm::vec3 color = i == 3 ? glm::vec3(10, 20, 30) / 255.0f : glm::vec3(220.0f / 255.0f);
    EXPECT_EQ(mesh->GetColor(), color) << name;
    const float opacity = i == 2 ? 0.25f : 1.0f;
    EXPECT_EQ(mesh->GetOpacity(), opacity) << name;
    EXPECT_EQ(mesh->GetVertexCount(), 8);
    EXPECT_TRUE(mesh->GetVertices().empty()) << "the CPU copy goes after the upload";
    EXPECT_EQ(mesh->GetTransform(), glm::mat4(i == 4 ? 2.0f : 1.0f)) << name;
  }
  EXPECT_TRUE(log.Contains("The transform of mesh cell:5 is damaged; none is used."));
  EXPECT_EQ(set->GetMesh("cell:1")->GetTags(), std::vector<std::string>{"axon"});
  // The GL buffers, filled on a worker, hold the stored arrays.
  for (const char* name : {"cell:0", "cell:49"}) {
    const bool stop = false;
    SurfaceMesh stored(manager->GetDB().GetMeshRecord(Key(std::string("meshes::") + name), MeshRecord()), name, stop);
    const std::shared_ptr<SurfaceMesh> loaded = set->GetMesh(name);
    // The CPU arrays were emptied after the upload, so they are filled again from the GL buffers
    // before the comparison.
    loaded->DownloadFromGpu(false);
    EXPECT_EQ(loaded->GetVertices(), stored.GetVertices()) << name;
    EXPECT_EQ(loaded->GetIndices16(), stored.GetIndices16()) << name;
    EXPECT_EQ(loaded->GetIndices32(), stored.GetIndices32()) << name;
    // Two pairs of empty arrays would also compare equal; this rules that out.
    EXPECT_FALSE(loaded->GetIndices16().empty() && loaded->GetIndices32().empty()) << name;
  }
  ASSERT_EQ(set->GetMesh("cell:2")->GetTagRefs().size(), 1u);
  // The mesh has to refer to the manager's own entry for the tag.
  EXPECT_EQ(set->GetMesh("cell:2")->GetTagRefs()[0], manager->GetTags()["soma"]);
  // The script opens the database itself, so the project must let go of it first.
  Close();

  // Every loaded mesh got its meta and box records, read back independently.
  std::map<std::string, std::string> summary = Summary(m_archive);
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "cell:" + std::to_string(i);
    // 8 vertices and 12 triangles, two for each of the six faces.
    EXPECT_EQ(summary["meta:" + name], "8,12") << name;
    EXPECT_EQ(summary["box:" + name], CubeBox(i)) << name;
  }
  EXPECT_EQ(summary.count("meta:cell:broken"), 0u);

  // The next opening builds its queue from the boxes alone; a box whose mesh
  // record is gone leaves the queue with a log line instead of blocking it.
  WithClosedDB([](ProjectIO::DBAccessor& db) {
    db.PutBounds(Key("meshBoundingBoxes::ghost"), {glm::vec3(0.0f), glm::vec3(1.0f)});
    db.Delete("meshes::cell:broken");
  });
  // Drops the messages of the first opening, so the search for the ghost's line sees only the
  // second.
  log.Clear();
  project = Open();
  set = project->GetMeshSetPtr();
  const std::map<std::string, aabbf> queued = set->GetQueuedMeshBounds();
  // The 50 cubes that were loaded and the ghost. cell:broken never loaded and so never got a box.
  EXPECT_EQ(queued.size(), kCount + 1u);
  // The upper x bound of cube 7 is 3 x 7 + 1 = 22.
  EXPECT_EQ(queued.at("cell:7").max, glm::vec3(22, 1, 1));
  ASSERT_TRUE(LoadAll(project));
  EXPECT_EQ(set->GetMeshes().size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(log.Contains("ghost has no record"));
}

// With a worker GL context the loads fill the buffers there: while another
// thread holds it, frames show nothing; a mesh that joins the set reads back
// its stored arrays in that frame.
TEST_F(MeshProjectTest, MeshesFilledInTheWorkerContextShowOnceTheirBuffersHoldTheRecords) {
  constexpr int kCount = 20;
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", m_archive, std::to_string(kCount)}));
  const std::shared_ptr<Platform::WorkerGLContext> worker = Platform::WorkerGLContext::ForCurrentContext();
  ASSERT_TRUE(worker) << "Mesa's surfaceless EGL shares contexts";
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder([&] {
    // The scope keeps the worker context until this thread ends, so no load can fill buffers there
    // in the meantime.
    Platform::WorkerGLContext::Scope scope(*worker);
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    // The predicate is tested again on each wake-up, so a spurious one does not give the context
    // back early.
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The project may open only once the context is held; otherwise a first mesh could be uploaded
    // before the frames below look for it.
    changed.wait(lock, [&] { return held; });
  }
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  // Many frames over 200 ms give a mesh that is let in too early the time to appear.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    project->Update(0.016f);
    EXPECT_TRUE(set->GetMeshes().empty()) << "shown before its upload";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the holder cannot miss it between testing the flag and going to
    // sleep.
    release = true;
  }
  changed.notify_all();
  holder.join();

  std::set<std::string> seen;
  // The deadline keeps a stuck load from hanging the test; the count of seen meshes after the loop
  // then fails.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!set->IsLoadQueueEmpty() && std::chrono::steady_clock::now() < end) {
    project->Update(0.016f);
    for (const std::shared_ptr<SurfaceMesh>& loaded : set->GetMeshes()) {
      // Only meshes not seen before go on, so each is read back in the frame in which it first
      // appears, when a buffer filled too late would still show.
      if (!seen.insert(loaded->GetName()).second) continue;
      const bool stop = false;
      SurfaceMesh stored(project->GetMeshManager()->GetDB().GetMeshRecord(Key("meshes::" + loaded->GetName()),
                                                                          MeshRecord()),
                         loaded->GetName(), stop);
      loaded->DownloadFromGpu(false);
      EXPECT_EQ(loaded->GetVertices(), stored.GetVertices()) << loaded->GetName();
      EXPECT_EQ(loaded->GetIndices16(), stored.GetIndices16()) << loaded->GetName();
      EXPECT_FALSE(loaded->GetIndices16().empty()) << loaded->GetName();
      // Pickable once shown: cube i is centred on (3 i, 0, 0).
      const float x = 3.0f * std::stof(loaded->GetName().substr(5));
      float distance = 0.0f;
      ASSERT_NE(loaded->GetCollisionMesh(), nullptr) << loaded->GetName();
      // The ray starts at z = 10 and meets the cube's face at z = 1, a distance of 9. The
      // collision mesh therefore has to be ready in the same frame as the buffers.
      EXPECT_TRUE(loaded->GetCollisionMesh()->RayCast(glm::vec3(x, 0.0f, 10.0f), glm::vec3(0.0f, 0.0f, -1.0f),
                                                      distance))
          << loaded->GetName();
      EXPECT_NEAR(distance, 9.0f, 1e-4f) << loaded->GetName();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Also fails when the loop ended at its deadline with meshes still waiting.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  Close();
}

// A manager on a database of its own (no session).
class MeshManagerTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_db.SetPath(Home() + "/db");
    leveldb::Options options;
    // The test's home has no database yet, so opening has to create one.
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(m_db.Open(options, &error)) << error;
    m_manager = std::make_unique<MeshManager>();
    m_manager->InjectDB(m_db);
  }
  void TearDown() override {
    // The manager works on m_db and therefore goes before the database is closed.
    m_manager.reset();
    m_db.CloseDB();
    SettingsHomeTest::TearDown();
  }
  static std::string Key(const std::string& inner) { return "default::" + inner; }
  // Collects the keys under the prefix, so a test can compare the database before and after a
  // call.
  std::set<std::string> Keys() {
    std::set<std::string> keys;
    for (ProjectIO::DBIterator it(m_db, "default::"); it.IsValid(); it.Next()) keys.insert(it.GetKey());
    return keys;
  }

  ProjectIO::DBAccessor m_db;
  std::unique_ptr<MeshManager> m_manager;
};

TEST_F(MeshManagerTest, OpacityIsTheGlobalOneBoundedByTheTags) {
  struct Case {
    float global;
    std::vector<std::string> tags;
    bool highest;
    float expected;
  };
  // The last argument is false, which keeps the value out of the database.
  m_manager->SetTagOpacity("dim", 0.2f, false);
  m_manager->SetTagOpacity("half", 0.5f, false);
  // By default the result is the smallest of the global value and the tags' values: min(0.7, 0.5,
  // 0.2) = 0.2. With useHighestMeshTagOpacity it is the largest of them, so tags can also raise
  // it: max(0.1, 0.5, 0.2) = 0.5, while max(1.0, 0.2) stays 1.
  const Case cases[] = {
      {0.7f, {}, false, 0.7f},
      {1.5f, {}, false, 1.0f},  // never above 1
      {0.7f, {"half"}, false, 0.5f},
      {0.7f, {"half", "dim"}, false, 0.2f},
      {0.7f, {"half", "dim"}, true, 0.7f},
      {0.1f, {"half", "dim"}, true, 0.5f},
      {1.0f, {"dim"}, true, 1.0f},
      {0.3f, {"unknown"}, false, 0.3f},  // entered with 1
  };
  auto mesh = std::make_shared<SurfaceMesh>("m");
  for (const Case& c : cases) {
    // The setting is shared by the whole process; the last case leaves it false.
    ConfigManager::SetVariable("useHighestMeshTagOpacity", c.highest);
    m_manager->SetSurfaceGlobalOpacity(c.global);
    mesh->SetTags(c.tags);
    EXPECT_FLOAT_EQ(m_manager->GetMeshOpacity(mesh), c.expected) << c.global << " " << c.tags.size() << c.highest;
  }
  // Using an unknown tag adds it at 1, a value that leaves the minimum as it was.
  EXPECT_EQ(m_manager->GetTagOpacities().at("unknown"), 1.0f);
}

TEST_F(MeshManagerTest, HoverAndSelectionMoveTheSelectedFlag) {
  auto a = std::make_shared<SurfaceMesh>("a");
  auto b = std::make_shared<SurfaceMesh>("b");
  struct Step {
    const char* what;
    std::function<void()> run;
    bool a;
    bool b;
  };
  // The steps build on one another and must keep their order. Left and right hover are separate,
  // so two meshes can carry the flag at once. Update ends both hovers, while a selection lasts
  // until another mesh or null replaces it. Hovering the selected mesh and leaving it must
  // therefore not clear its flag.
  const Step steps[] = {
      {"hover a, left", [&] { m_manager->SetHoveredMesh(a, false); }, true, false},
      {"hover b, right", [&] { m_manager->SetHoveredMesh(b, true); }, true, true},
      {"frame ends", [&] { m_manager->Update(); }, false, false},
      {"select a", [&] { m_manager->SetSelectedMesh(a); }, true, false},
      {"hover a and leave", [&] { m_manager->SetHoveredMesh(a, false); m_manager->Update(); }, true, false},
      {"select b", [&] { m_manager->SetSelectedMesh(b); }, false, true},
      {"select nothing", [&] { m_manager->SetSelectedMesh(nullptr); }, false, false},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(a->IsSelected(), step.a) << step.what;
    EXPECT_EQ(b->IsSelected(), step.b) << step.what;
  }
  EXPECT_EQ(m_manager->GetHoveredMesh(false), nullptr);
}

TEST_F(MeshManagerTest, DeleteMeshKeysRemovesTheSevenRecordsOfOneMesh) {
  const char* const kPrefixes[] = {"meshes::", "meshBoundingBoxes::", "meshMeta::", "meshColors::",
                                   "meshSpecificTags::", "meshMaterials::", "meshTransform::"};
  for (const char* prefix : kPrefixes) {
    // "a:b.obj2" begins with the name to be deleted, so removing by key prefix would take it too.
    // The colon inside the name must not be mistaken for the separator after the record's kind.
    for (const char* name : {"a:b.obj", "a:b.obj2", "other"}) m_db.PutString(Key(std::string(prefix) + name), "x");
  }
  // This key carries no mesh name. It is part of the count taken next, so the difference of
  // exactly 7 shows that it survives.
  m_db.PutMat4(Key("meshTransform"), glm::mat4(2.0f));
  const size_t before = Keys().size();
  // An empty name must match nothing, not every record of a kind.
  m_manager->DeleteMeshKeys("");
  EXPECT_EQ(Keys().size(), before);
  m_manager->DeleteMeshKeys("a:b.obj");
  const std::set<std::string> after = Keys();
  EXPECT_EQ(after.size(), before - 7);
  for (const char* prefix : kPrefixes) {
    EXPECT_EQ(after.count(Key(std::string(prefix) + "a:b.obj")), 0u) << prefix;
    EXPECT_EQ(after.count(Key(std::string(prefix) + "a:b.obj2")), 1u) << prefix;
  }
}

TEST_F(MeshManagerTest, CopyMeshMaterialsCopiesOnlyAMaterialWithImages) {
  // One pixel in one layer is enough to count as a material with images.
  MeshMaterialRecord material;
  material.m_rasterType = 6;
  material.m_imageSize[0] = 1;
  material.m_imageSize[1] = 1;
  material.m_imageSize[2] = 1;
  material.m_payload = {0xff, 0xff, 0xff, 0xff, 4, 0, 0, 0, 1, 2, 3, 0};
  m_db.PutMeshMaterialRecord(Key("meshMaterials::src"), material);
  m_db.PutMeshMaterialRecord(Key("meshMaterials::empty"), MeshMaterialRecord());
  m_db.PutString(Key("meshMaterials::t1"), "old");

  // A source without images must leave the target's own record alone.
  m_manager->CopyMeshMaterials("empty", {"t1"});
  EXPECT_EQ(m_db.GetString(Key("meshMaterials::t1"), ""), "old");
  // One target already has a record and the other has none, so both overwriting and creating are
  // covered.
  m_manager->CopyMeshMaterials("src", {"t1", "t2"});
  std::string source, t1, t2;
  ASSERT_TRUE(m_db.Get(Key("meshMaterials::src").c_str(), source));
  ASSERT_TRUE(m_db.Get(Key("meshMaterials::t1").c_str(), t1));
  ASSERT_TRUE(m_db.Get(Key("meshMaterials::t2").c_str(), t2));
  EXPECT_EQ(t1, source);
  EXPECT_EQ(t2, source);
}

TEST_F(MeshManagerTest, APaintedNewMeshIsSavedInItsNewMeshColour) {
  auto mesh = Cube("new.obj", glm::vec3(0.0f), 1.0f);
  // The colour is given from 0 to 255 and only put aside here; SavePaintedMesh writes it together
  // with the mesh.
  m_manager->SetNewMeshColor("new.obj", glm::vec3(12, 34, 56));
  m_manager->SavePaintedMesh(mesh);
  // -1 is no colour, so a missing record cannot pass for a match.
  EXPECT_EQ(m_db.GetVec3(Key("meshColors::new.obj"), glm::vec3(-1.0f)), glm::vec3(12, 34, 56));
  EXPECT_TRUE(m_db.GetMeshRecord(Key("meshes::new.obj"), MeshRecord()).m_indexSize > 0);
  EXPECT_EQ(m_manager->GetMeshColor(mesh), glm::vec3(12, 34, 56) / 255.0f);
  // A mesh without any colour entry gets 0.8 from this call, slightly darker than the 220 / 255
  // the streamed cubes show.
  EXPECT_EQ(m_manager->GetMeshColor(std::make_shared<SurfaceMesh>("unknown")), glm::vec3(0.8f));
}

// ---- Sharing with a session ----

// One record as the peers read it: the type, then the payload.
std::string Decode(const std::string& record, const char* code) {
  // The record is passed as hex because a command-line argument cannot carry zero bytes. The
  // scripts print no line end, so their output can be compared as it is.
  const vxtest::ProcessResult result = vxtest::RunPython(code, {vxtest::Hex(record)});
  EXPECT_ORACLE_OK(result);
  return result.output;
}

TEST_F(MeshProjectTest, OpacityChangesQueueTheirRecordsWhileConnected) {
  VoxelProject* project = Open();
  MeshManager* manager = project->GetMeshManager();
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  StateSync::WorldState* world = m_core->GetWorldState();

  // Outside a session the values go straight into the local world state.
  manager->SetSurfaceGlobalOpacity(0.5f);
  // The true at the end also saves the value to the database, which the last lines of the test
  // rely on.
  manager->SetTagOpacity("soma", 0.25f, true);
  EXPECT_TRUE(client->GetQueuedRecords().empty());
  EXPECT_EQ(world->Read<float>(StateSync::WorldState::SURFACE_GLOBAL_OPACITY), 0.5f);
  std::map<std::string, float> local;
  world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, local);
  EXPECT_EQ(local, (std::map<std::string, float>{{"soma", 0.25f}}));

  // Setting the state by hand needs no server. From here on a change is queued as a record.
  client->SetState(MultiplayerClient::Connected);
  manager->SetTagOpacity("axon", 0.75f, false);
  manager->SetSurfaceGlobalOpacity(0.125f);
  const std::vector<std::string> records = client->GetQueuedRecords();
  ASSERT_EQ(records.size(), 2u);
  // The record carries the whole tag map and not just the change, so soma, set before connecting,
  // goes out as well. A type and a count are followed, for each tag, by the name's length, the
  // name and a float: 8 + 2 x 12 = 32 bytes here.
  EXPECT_EQ(Decode(records[0], R"(
import struct, sys
b = bytes.fromhex(sys.argv[1])
kind, count = struct.unpack_from("<Ii", b, 0)
off, out = 8, []
for _ in range(count):
    (n,) = struct.unpack_from("<i", b, off)
    name = b[off + 4:off + 4 + n].decode()
    (v,) = struct.unpack_from("<f", b, off + 4 + n)
    off += 8 + n
    out.append("%s=%g" % (name, v))
assert off == len(b)
print(kind, " ".join(out), end="")
)"),
            "515 axon=0.75 soma=0.25");
  // The global opacity is a type and one float, four bytes each.
  EXPECT_EQ(Decode(records[1], R"(
import struct, sys
b = bytes.fromhex(sys.argv[1])
assert len(b) == 8
print("%d %g" % struct.unpack("<If", b), end="")
)"),
            "221 0.125");
  // Only the local user's change went out; the database keeps the saved one.
  EXPECT_EQ(project->GetProject().GetDBAccessor().GetFloat(Key("tagOpacities::soma"), -1.0f), 0.25f);
  // -1 is the fallback passed in, so axon, set with false, was never saved.
  EXPECT_EQ(project->GetProject().GetDBAccessor().GetFloat(Key("tagOpacities::axon"), -1.0f), -1.0f);
}

TEST_F(MeshProjectTest, SharedOpacitiesAreTakenInFramesWithChangesAndCheckedFirst) {
  VoxelProject* project = Open();
  MeshManager* manager = project->GetMeshManager();
  StateSync::WorldState* world = m_core->GetWorldState();
  StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  auto mesh = Cube("m", glm::vec3(0.0f), 1.0f);
  set->AddMesh(mesh);
  mesh->SetTags({"soma"});

  store.Write(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, std::map<std::string, float>{{"soma", 0.4f}});
  world->Write<float>(StateSync::WorldState::SURFACE_GLOBAL_OPACITY, 0.9f);
  // Cleared after the writes, so the first Update finds no reported change and must leave the
  // manager's own values alone.
  world->SetDirty(false);
  manager->Update();
  EXPECT_TRUE(manager->GetTagOpacities().empty());
  EXPECT_EQ(manager->GetSurfaceGlobalOpacity(), 1.0f);
  world->SetDirty(true);
  manager->Update();
  EXPECT_EQ(manager->GetTagOpacities(), (std::map<std::string, float>{{"soma", 0.4f}}));
  EXPECT_FLOAT_EQ(manager->GetSurfaceGlobalOpacity(), 0.9f);
  // The frame that takes the values over also applies them to the meshes: min(0.9, 0.4) = 0.4.
  EXPECT_FLOAT_EQ(mesh->GetOpacity(), 0.4f);

  // Values no opacity can have, and a map whose count runs past its bytes.
  const float kBad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -0.5f, 1.5f};
  // NaN fails every comparison, so a test such as x < 0 || x > 1 would let it through. The values
  // taken before must stay in force after each refusal.
  for (float bad : kBad) {
    vxtest::LogCapture log;
    store.Write(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, std::map<std::string, float>{{"soma", bad}});
    world->Write<float>(StateSync::WorldState::SURFACE_GLOBAL_OPACITY, bad);
    manager->Update();
    EXPECT_FLOAT_EQ(manager->GetTagOpacities().at("soma"), 0.4f) << bad;
    EXPECT_FLOAT_EQ(manager->GetSurfaceGlobalOpacity(), 0.9f) << bad;
    // One message for the map and one for the global value, since each is checked on its own.
    EXPECT_EQ(log.Count("Refused the shared"), 2) << bad;
  }
  vxtest::LogCapture log;
  // In the layout decoded above an entry takes at least 8 bytes, for the name's length and the
  // value, so 12 entries would need 96.
  store.Write(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, std::string(12, 'a'));  // count 12, 12 bytes
  manager->Update();
  EXPECT_FLOAT_EQ(manager->GetTagOpacities().at("soma"), 0.4f);
  EXPECT_TRUE(log.Contains("Refused the shared tag opacities"));
}

}  // namespace
