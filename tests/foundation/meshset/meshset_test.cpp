// The mesh set of an opened project: the load queue, temporary meshes, tag
// review, cut planes and bounds against numpy, ray picking, the region of
// interest, and mesh transforms shared with a session.
#include "foundation/meshset/meshset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "meshprojectfixture.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

using vxtest::Cube;
using vxtest::MeshProjectTest;

// Keeps the set's own storage order, so a comparison with the result checks the order of the
// meshes as well as which ones are there.
std::vector<std::string> Names(const MeshSet& set) {
  std::vector<std::string> names;
  for (const auto& mesh : set.GetMeshes()) names.push_back(mesh->GetName());
  return names;
}

TEST_F(MeshProjectTest, LoadQueueAndTemporaryMeshes) {
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  EXPECT_FALSE(set->HasMeshesOrLoading());
  set->QueueStoredMeshes({{"x", aabbf{glm::vec3(0.0f), glm::vec3(1.0f)}}, {"y", aabbf{}}});
  // The queue keeps both entries for x, while the bounds are kept by name and the later box
  // replaces the first. That is why x reports a minimum of 2 and three queued entries leave only
  // two bounds.
  set->QueueMesh("x", aabbf{glm::vec3(2.0f), glm::vec3(3.0f)});
  EXPECT_EQ(set->GetLoadQueueCopy(), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(set->GetQueuedMeshBounds().at("x").min, glm::vec3(2.0f));
  set->OnMeshLoaded("x", false);  // a name queued twice leaves with both entries
  EXPECT_EQ(set->GetLoadQueueCopy(), std::vector<std::string>{"y"});
  set->OnMeshLoaded("y", false);
  EXPECT_TRUE(set->IsLoadQueueEmpty());
  EXPECT_EQ(set->GetQueuedMeshBounds().size(), 2u);  // kept after loading

  for (const char* name : {"a", "b", "c", "d"}) set->AddMesh(Cube(name, glm::vec3(0.0f), 1.0f));
  for (const char* name : {"c", "d"}) {
    set->GetMesh(name)->SetTemporary(true);
    // Neither name is in the load queue at this point. The call still has to bring the temporary
    // count to 2 for the check below.
    set->OnMeshLoaded(name, true);
  }
  EXPECT_EQ(set->GetTemporaryCount(), 2);
  // A colour is left waiting under the name c so that the removal has something to clean up
  // besides the mesh itself.
  project->GetMeshManager()->SetNewMeshColor("c", glm::vec3(1.0f));
  set->RemoveTemporaryMeshes();
  EXPECT_EQ(Names(*set), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set->GetMesh("c"), nullptr);
  EXPECT_EQ(set->GetTemporaryCount(), 0);
  EXPECT_FALSE(project->GetMeshManager()->HasPendingTasks());
  // A fresh mesh with the removed name gets the 0.8 grey and not the white set above, so no colour
  // may outlive a temporary mesh under its name.
  EXPECT_EQ(project->GetMeshManager()->GetMeshColor(Cube("c", glm::vec3(0.0f), 1.0f)), glm::vec3(0.8f));

  // Removing a name the set does not hold must leave it unchanged: after both calls only a is
  // gone.
  set->RemoveMesh("nothing");
  set->RemoveMesh("a");
  EXPECT_EQ(Names(*set), std::vector<std::string>{"b"});
}

TEST_F(MeshProjectTest, ReviewWalksTheUnreviewedTagsByName) {
  // The tags are written while the database is closed and read by the Open that follows. Their
  // stored order c, a, b differs from the order by name, so the checks can tell the two apart.
  WithClosedDB([](ProjectIO::DBAccessor& db) { db.PutStringList(Key("meshTags"), {"c", "a", "b"}); });
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  std::map<std::string, std::shared_ptr<MeshTag>> tags = project->GetMeshManager()->GetTags();
  set->SetReviewMode(true);
  EXPECT_TRUE(set->GetReviewMode());
  EXPECT_EQ(set->GetCurrentTag(), tags["c"]);
  // c is the last tag by name, so the step from it wraps round to a.
  EXPECT_TRUE(set->SelectNextTag());
  EXPECT_EQ(set->GetCurrentTag(), tags["a"]);
  // The state must land on the tag object shared with the mesh manager's table, which is why it
  // can be read back through tags.
  set->SetCurrentTagReviewState(2);
  EXPECT_EQ(tags["a"]->m_reviewState, 2);
  EXPECT_TRUE(set->SelectNextTag());
  EXPECT_EQ(set->GetCurrentTag(), tags["b"]);
  tags["b"]->m_reviewState = 1;
  tags["c"]->m_reviewState = 1;
  // With a at 2 and both b and c at 1, no tag is left at state 0, so there is nothing to move to.
  // The current tag stays b, which the timing check below depends on.
  EXPECT_FALSE(set->SelectNextTag());

  GeometryRenderer renderer(10);
  // In review mode each Update adds its time step to the current tag: 0.5 + 0.25 gives 0.75
  // seconds on b.
  set->Update(renderer, glm::vec3(0.0f), 0.5f);
  set->Update(renderer, glm::vec3(0.0f), 0.25f);
  EXPECT_FLOAT_EQ(tags["b"]->m_reviewSeconds, 0.75f);
}

// Writes the matrix column by column, so the Python side reshapes to 4 by 4 and transposes. Nine
// significant digits are enough to restore a float exactly, and the trailing comma is harmless
// because only the first 16 fields are read.
std::string Numbers(const glm::mat4& m) {
  std::ostringstream text;
  text.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) text << m[c][r] << ",";
  return text.str();
}

TEST_F(MeshProjectTest, CutPlanesAndBoundsMatchNumpy) {
  Open();
  // A set built directly rather than taken from the project, so that both of its transforms are
  // the ones given here.
  auto set = std::make_shared<MeshSet>(m_core.get(), false);
  // Rotation with a different scale on each axis makes shortcuts show: the plane direction has to
  // be normalised again after the transform, and the mesh radius has to come from the longest
  // axis.
  const glm::mat4 transform = glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1, -2, 0.5f)), 0.7f,
                                                     glm::normalize(glm::vec3(1, 2, 3))),
                                         glm::vec3(1.5f, 0.5f, 2.0f));
  const glm::mat4 base = glm::translate(glm::mat4(1.0f), glm::vec3(-4.0f));
  set->SetTransform(transform);
  set->SetBaseTransform(base);
  const glm::vec4 plane(0.3f, -0.8f, 0.52f, 1.25f);
  // Index 3 is the last of the four planes counted on the next line, and it is read back from the
  // same index below.
  set->SetCutPlane(plane, 3);
  set->SetPlaneCount(4);
  EXPECT_EQ(set->GetPlaneCount(), 4);
  auto a = Cube("a", glm::vec3(1, 2, 3), 0.5f);
  auto b = Cube("b", glm::vec3(-3, 0, 1), 2.0f);
  const glm::mat4 meshTransform = glm::rotate(glm::mat4(1.0f), 1.1f, glm::vec3(0, 0, 1));
  b->SetTransform(meshTransform);
  set->AddMesh(a);
  set->AddMesh(b);
  const aabbf box = set->GetBounds();
  const glm::vec4 direction = set->GetPlaneDirections()[3];
  const glm::vec4 point = set->GetPlanePoints()[3];
  std::ostringstream ours;
  ours.precision(9);
  // Direction and point are interleaved, as are the low and high corners on the next line, to
  // match the order in which the script stacks its own values.
  for (int i = 0; i < 4; ++i) ours << direction[i] << "," << point[i] << ",";
  for (int i = 0; i < 3; ++i) ours << box.min[i] << "," << box.max[i] << ",";

  // The script takes the plane's point as -d times n, here (-0.375, 1.0, -0.65), and moves it and
  // the normal by the inverse of T times B. The bounds start as a zero box, so they include the
  // origin, and grow by a sphere per mesh. Its radius is 1.733, just above the square root of 3,
  // times the longest placed half axis: for a that is 2.0 * 0.5 = 1.0, so 1.733. The placed cube
  // corners are checked against the box separately.
  const auto result = vxtest::RunPython(R"(
import sys, numpy as np
def mat(text):
    return np.array([float(x) for x in text.split(",")[:16]]).reshape(4, 4).T
T, B, R = mat(sys.argv[1]), mat(sys.argv[2]), mat(sys.argv[3])
n, d = np.array([0.3, -0.8, 0.52]), 1.25
M = np.linalg.inv(T @ B)
direction = M @ np.append(n, 0.0)
direction /= np.linalg.norm(direction)
point = M @ np.append(-d * n, 1.0)
lo, hi = np.zeros(3), np.zeros(3)
corners_inside = True
for centre, half, X in (((1, 2, 3), 0.5, np.eye(4)), ((-3, 0, 1), 2.0, R)):
    m = T @ X @ B
    c = (m @ np.append(centre, 1.0))[:3]
    r = 1.733 * max(np.linalg.norm(m[:3, :3] @ np.diag([half] * 3), axis=0))
    lo, hi = np.minimum(lo, c - r), np.maximum(hi, c + r)
    corners = np.array([[centre[0] + x * half, centre[1] + y * half, centre[2] + z * half, 1.0]
                        for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)])
    placed = (m @ corners.T).T[:, :3]
    corners_inside &= bool((placed >= lo - 1e-4).all() and (placed <= hi + 1e-4).all())
ours = np.array([float(x) for x in sys.argv[4].rstrip(",").split(",")])
want = np.concatenate([np.stack([direction, point], axis=1).ravel(), np.stack([lo, hi], axis=1).ravel()])
print(np.abs(ours - want).max(), corners_inside)
sys.exit(0 if np.allclose(ours, want, atol=1e-4) and corners_inside else 1)
)",
                                        {Numbers(transform), Numbers(base), Numbers(meshTransform), ours.str()});
  EXPECT_ORACLE_OK(result);

  // With no meshes the box must collapse to zero rather than come back as inverted extremes.
  auto empty = std::make_shared<MeshSet>(m_core.get(), false);
  EXPECT_EQ(empty->GetBounds().min, glm::vec3(0.0f));
  EXPECT_EQ(empty->GetBounds().max, glm::vec3(0.0f));
}

TEST_F(MeshProjectTest, PickingFindsTheNearestMeshThatIsShownAndNotCut) {
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();  // base: minus half of the 8^3 volume
  auto near = Cube("near", glm::vec3(2, 4, 4), 1.0f);
  auto far = Cube("far", glm::vec3(6, 4, 4), 1.0f);
  // far goes in first, so a pick that simply returned the first mesh hit in storage order would
  // fail the first case.
  set->AddMesh(far);
  set->AddMesh(near);
  const glm::vec3 origin(-10, 0, 0), along(1, 0, 0);  // enters near at local x 1, far at 5

  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::shared_ptr<SurfaceMesh> expected;
    float distance;
  };
  // The cases run in order and build on each other's state; near is still transparent in the last
  // one. The distances follow from the shift by -4: near starts at 1 - 4 = -3, which is 7 from the
  // ray's origin at -10, and far at 5 - 4 = 1, which is 11. The plane keeps x above 0 in volume
  // space, so near at -3 to -1 is cut and far at 1 to 3 is not.
  const Case cases[] = {
      {"nearest of two", [] {}, near, 7.0f},
      {"behind a cut plane", [&] { set->SetCutPlane(glm::vec4(1, 0, 0, 0), 0); set->SetPlaneCount(1); }, far, 11.0f},
      {"plane turned off", [&] { set->SetPlaneCount(0); }, near, 7.0f},
      {"hidden", [&] { near->SetVisible(false); }, far, 11.0f},
      {"transparent", [&] { near->SetVisible(true); near->SetOpacity(0.0f); }, far, 11.0f},
      {"nothing in the way", [&] { far->SetOpacity(0.0f); }, nullptr, std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    c.setUp();
    // A miss is reported as a null mesh together with the largest float as its distance.
    const auto [distance, mesh] = set->PickMesh(origin, along);
    EXPECT_EQ(mesh, c.expected) << c.what;
    EXPECT_NEAR(distance, c.distance, 1e-4f) << c.what;
  }

  // In review mode only meshes with the tag under review are hit.
  near->SetOpacity(1.0f);
  // Both meshes are opaque again and the plane count is still 0, so from here on only the tag can
  // decide between them.
  far->SetOpacity(1.0f);
  auto tag = std::make_shared<MeshTag>();
  tag->m_name = "far";
  far->SetTagRefs({tag});
  set->SetCurrentTag(tag);
  set->SetReviewMode(false);  // no tags in the table: the current tag stays
  // Outside review mode the current tag does not narrow the pick, and the nearer mesh wins
  // although it has no tag.
  EXPECT_EQ(set->PickMesh(origin, along).second, near);
  set->SetReviewMode(true);
  EXPECT_EQ(set->GetCurrentTag(), tag);
  EXPECT_EQ(set->PickMesh(origin, along).second, far);
}

TEST_F(MeshProjectTest, RegionHidesMeshesOutsideItOnlyWhileActive) {
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  auto inside = Cube("inside", glm::vec3(1, 1, 1), 0.5f);    // volume -3.5 .. -2.5
  auto outside = Cube("outside", glm::vec3(7, 7, 7), 0.5f);  // volume 2.5 .. 3.5
  set->AddMesh(inside);
  set->AddMesh(outside);
  ROIManager* roi = project->GetROIManager();
  // The box covers -4 to 0 on each axis in volume coordinates, which encloses the first mesh
  // completely and misses the second.
  roi->SetRoiBB(glm::vec3(-4.0f), glm::vec3(0.0f), false);

  roi->SetIsRoiDrawn(false);  // a box is set but not active
  set->ApplyRoiVisibility();
  EXPECT_TRUE(inside->IsVisible());
  EXPECT_TRUE(outside->IsVisible());
  roi->SetIsRoiDrawn(true);
  set->ApplyRoiVisibility();
  EXPECT_TRUE(inside->IsVisible());
  EXPECT_FALSE(outside->IsVisible());
  // Visibility has to work in both directions: a mesh hidden by the region must come back once the
  // region is inactive and visibility is applied again.
  roi->SetIsRoiDrawn(false);
  set->ApplyRoiVisibility();
  EXPECT_TRUE(outside->IsVisible());
}

TEST_F(MeshProjectTest, OtherUsersMoveMeshesOnlyWhileTheSessionLeads) {
  VoxelProject* project = Open();
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  auto mesh = Cube("cell:1", glm::vec3(0.0f), 1.0f);
  set->AddMesh(mesh);
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  StateSync::LargeRecordStore& store = m_core->GetWorldState()->GetLargeRecordStore();
  const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0, 0));
  // Written once and left in the store for all the cases below, so whether the mesh follows
  // depends on the session and narration state alone.
  store.Write(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS,
              std::map<std::string, glm::mat4>{{"cell:1", moved}});
  GeometryRenderer renderer(10);

  struct Case {
    MultiplayerClient::State state;
    bool narration;
    bool follows;
  };
  for (const Case& c : {Case{MultiplayerClient::Disconnected, false, false}, Case{MultiplayerClient::Paused, false, false},
                        Case{MultiplayerClient::Connected, false, true},
                        Case{MultiplayerClient::Disconnected, true, true}}) {
    // Starts each case from the identity, so a transform applied by an earlier case cannot be
    // taken for a result of this one.
    mesh->SetTransform(glm::mat4(1.0f));
    client->SetState(c.state);
    m_core->GetNarrationPlayer()->SetState(c.narration ? NarrationPlayer::Playing : NarrationPlayer::Idle);
    set->Update(renderer, glm::vec3(0.0f), 0.016f);
    EXPECT_EQ(mesh->GetTransform(), c.follows ? moved : glm::mat4(1.0f)) << c.state << c.narration;
  }
  // Back to a state in which records are followed, so that the refusals below are due to the
  // content of the record.
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  client->SetState(MultiplayerClient::Connected);

  // A transform that is no transform, and a map whose count runs past its bytes.
  glm::mat4 broken = moved;
  // Puts infinity into the y translation, leaving the other elements valid: one bad element is
  // enough to refuse the matrix.
  broken[3][1] = std::numeric_limits<float>::infinity();
  vxtest::LogCapture log;
  store.Write(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS,
              std::map<std::string, glm::mat4>{{"cell:1", broken}});
  set->Update(renderer, glm::vec3(0.0f), 0.016f);
  // The second Update meets the same bad record and must not log it again. The mesh still holds
  // the transform applied by the last case above.
  set->Update(renderer, glm::vec3(0.0f), 0.016f);
  EXPECT_EQ(mesh->GetTransform(), moved);
  EXPECT_EQ(log.Count("not finite"), 1);
  store.Write(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS, std::string(20, 'x'));
  set->Update(renderer, glm::vec3(0.0f), 0.016f);
  EXPECT_EQ(mesh->GetTransform(), moved);
  EXPECT_EQ(log.Count("Refused the shared mesh transforms"), 1);

  // Our own moves: a record while connected, the local map otherwise.
  client->ClearQueuedRecords();
  set->ShareMeshTransforms();
  ASSERT_EQ(client->GetQueuedRecords().size(), 1u);
  // The record is a 32-bit kind, a 32-bit name length, the name and 16 floats, all little-endian:
  // 8 + 6 + 64 = 78 bytes for cell:1. The floats are stored by column, so element 12 is the x
  // translation of 0.5 and element 15 the closing 1.
  const auto decoded = vxtest::RunPython(R"(
import struct, sys
b = bytes.fromhex(sys.argv[1])
kind, n = struct.unpack_from("<Ii", b, 0)
name = b[8:8 + n].decode()
m = struct.unpack_from("<16f", b, 8 + n)
assert len(b) == 8 + n + 64
print(kind, name, m[12], m[15], end="")
)",
                                         {vxtest::Hex(client->GetQueuedRecords()[0])});
  EXPECT_ORACLE_OK(decoded);
  EXPECT_EQ(decoded.output, "519 cell:1 0.5 1.0");
  client->SetState(MultiplayerClient::Disconnected);
  set->RemoveMesh("cell:1");  // shares the identity: the entry goes
  // Starts with an entry of its own, so an empty map afterwards proves that the read replaced the
  // contents rather than leaving them alone.
  std::map<std::string, glm::mat4> local{{"stale", glm::mat4(1.0f)}};
  store.Read(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS, local);
  EXPECT_TRUE(local.empty());
}

}  // namespace
