// Set-up, accessors, cache, cut planes, mask queue and the value query.
#include "foundation/voxels/octree/octreedriver.h"

#include "qxframework/qxfbo.h"

OctreeDriver::OctreeDriver() = default;

void OctreeDriver::Init(ProjectIO::Project project, ITransformation* transformation, RenderSchemes* schemes,
                        DenseVoxelRenderer* dvr, Core* core, bool isAttached) {
  (void)project; (void)transformation; (void)schemes; (void)dvr; (void)core; (void)isAttached;
}
int64_t OctreeDriver::NodeCount(int, int) { return 0; }
int OctreeDriver::LevelOfNode(int64_t, int) { return 0; }
OctreeDriver::Box OctreeDriver::GetChildBox(const Box& parent, int, int) { return parent; }
void OctreeDriver::ClearCache() {}
void OctreeDriver::ReduceCacheByIDs(const std::set<int>&) {}
bool OctreeDriver::CanKeyFramingProceed() const { return true; }
uint64_t OctreeDriver::GetOctreeBlockOffsetByID(int) const { return 0; }
int OctreeDriver::SetCutPlaneObject(glm::vec4, bool) { return 0; }
void OctreeDriver::RemoveCutplane(int) {}
void OctreeDriver::ResetCutplane(bool) {}
std::vector<glm::vec4> OctreeDriver::GetCutPlaneList() const { return {}; }
void OctreeDriver::NextCutplane() {}
void OctreeDriver::PreviousCutplane() {}
void OctreeDriver::SaveUpdatedMaskBlocks() {}
int OctreeDriver::GetNextMaskBlockToSave(bool) { return -1; }
void OctreeDriver::ResetMaskedVolume() {}
void OctreeDriver::ResetMaskRasterUpdated(bool) {}
void OctreeDriver::ClearMaskNodes() {}
void OctreeDriver::SetIsSavingMaskBlock(bool) {}
int OctreeDriver::GetValueAtPosition(int, int, glm::vec3) { return 0; }
void OctreeDriver::SetCreateHistogram(bool, int, bool) {}
void OctreeDriver::ResetHistogram() {}
void OctreeDriver::SetRoi(glm::vec3, glm::vec3) {}
void OctreeDriver::SetAutoWindowSaturatedPercentage(glm::vec2) {}
float OctreeDriver::GetMaskedVolumeByID(int) const { return 0.0f; }
std::vector<uint16_t> OctreeDriver::GetMaskedTags() const { return {}; }
int OctreeDriver::GetMaxCachedBlockCount() const { return 0; }
glm::mat4 OctreeDriver::GetColorMatrix() const { return glm::mat4(1.0f); }
void OctreeDriver::EnableOrthogonalPatches(bool) {}
void OctreeDriver::SetOrthogonalPatches(glm::vec3, glm::mat4, float) {}
std::vector<int> OctreeDriver::TakeRequestLog() { return {}; }
OctreeDriver::Box OctreeDriver::GetRootBox() const { return {}; }
void OctreeDriver::ReleaseBlock(int) {}
void OctreeDriver::ReadMaskOctreeFile() {}
