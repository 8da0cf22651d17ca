#include "projects/voxelproject/voxelproject.h"

void VoxelProject::OpenProjectFile(const char* path, bool isAttached, bool /*share*/) {
  m_isAttached = isAttached;
  m_project = ProjectIO::OpenProject(path);
  LoadTrace();
}

void VoxelProject::ReinjectDB() { LoadTrace(); }

// The same two steps when the project opens and when its records are re-read.
void VoxelProject::LoadTrace() {
  GetSWCManager()->SetTransform(m_project.GetSWCTransform());
  GetSWCManager()->InjectDB(m_project.GetDBAccessor());
}
