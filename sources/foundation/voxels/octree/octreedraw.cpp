// Drawing of the selected blocks, front to back, and the destructor.
#include "foundation/voxels/octree/octreedriver.h"

#include "qxframework/qxfbo.h"

OctreeDriver::~OctreeDriver() = default;
void OctreeDriver::Draw(int, bool, QX::Camera*) {}
void OctreeDriver::DrawBlock(QX::Camera*, int, DrawListEntry, QX::Shader*) {}
void OctreeDriver::DrawFixedLevel(QX::Camera*) {}
void OctreeDriver::DrawAllBlocks(QX::Camera*) {}
void OctreeDriver::DrawSubBoundingBoxes() {}
void OctreeDriver::SetPaintVisible(QX::Shader*, int, bool) {}
bool OctreeDriver::BlockDistanceLess(const DrawListEntry&, const DrawListEntry&) const { return false; }
void OctreeDriver::DrawList(QX::Camera*) {}
