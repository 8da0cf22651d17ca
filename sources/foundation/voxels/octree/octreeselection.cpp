// Per-frame block selection, loading, eviction and the draw-list builders.
#include "foundation/voxels/octree/octreedriver.h"

struct OctreeDriver::VisibilitySnapshot {};

void OctreeDriver::Update() {}
void OctreeDriver::OnDrawFinish() {}
void OctreeDriver::SelectLevelOfDetail(int, const Box&, int) {}
void OctreeDriver::SelectFixedLevel(int, const Box&) {}
bool OctreeDriver::IsBlockVisible(const Box&) const { return true; }
bool OctreeDriver::IsBoxBehindPlane(const Box&, const glm::vec4&) { return false; }
float OctreeDriver::GetBlockDetail(const Box&) const { return 0.0f; }
bool OctreeDriver::IntersectsRoi(const Box&) const { return true; }
float OctreeDriver::GetBlockDistance(const Box&) const { return 0.0f; }
void OctreeDriver::AddCandidate(int, const Box&) {}
void OctreeDriver::AddChildCandidates(int, const Box&) {}
void OctreeDriver::LoadCandidate(const Candidate&) {}
void OctreeDriver::CollectDrawList(int, const Box&) {}
void OctreeDriver::CollectFixedLevelDrawList(int, const Box&, std::set<int>&) {}
void OctreeDriver::CollectForcedDrawList(int, const Box&) {}
bool OctreeDriver::PopLeastRecentlyUsed(uint64_t&) { return false; }
void OctreeDriver::Evict() {}
void OctreeDriver::TakeVisibilitySnapshot() {}
std::vector<OctreeDriver::Candidate> OctreeDriver::SortedChildren(int, const Box&) const { return {}; }
glm::vec3 OctreeDriver::HeadWorldPosition(bool) const { return glm::vec3(0.0f); }
