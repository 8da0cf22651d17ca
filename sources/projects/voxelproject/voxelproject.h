// VoxelProject: the project of an opened volume. So far: its project store,
// its placement and the loading of its managers' records when it opens.
#pragma once

#include "projectfileio/projectio.h"
#include "projects/baseproject.h"

class VoxelProject : public BaseProject {
 public:
  ITransformation* GetTransformation() override { return &m_transformation; }

  // Opens the project store behind path and loads the managers' records from
  // its metadata database.
  virtual void OpenProjectFile(const char* path, bool isAttached, bool share = true);
  // Loads the managers' records again, after the metadata behind the project
  // changed (another experiment, for instance).
  void ReinjectDB() override;

  ProjectIO::Project& GetProject() { return m_project; }
  bool IsAttached() const { return m_isAttached; }

 private:
  void LoadTrace();

  FixedTransformation m_transformation;
  ProjectIO::Project m_project;
  bool m_isAttached = false;
};
