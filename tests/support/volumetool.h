// A tool test on a real volume: a random 16^3 TIFF stack (tifffile)
// converted into a project under the temporary home and opened as the
// session's project in a full session core, with an offscreen framebuffer
// standing in for the window's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "qxframework/qxfbo.h"
#include "support/resources.h"

class VoxelProject;

namespace vxtest {

class VolumeToolTest : public ShippedSessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Converts the stack into the project "name" (once), stores the unit and
  // the label texts ("labels::<i>" records), and opens it as the current
  // project; its folder is Home() + "/projects/" + name.
  VoxelProject* OpenVolume(const std::string& name, const std::string& unit,
                           const std::vector<std::string>& labelTexts = {});
  // Closes the current project (its records are then on disk).
  void CloseProject();
  // The closed project's metadata archive unpacked (Python's zipfile) into
  // the folder Home() + "/" + folder; that folder.
  std::string ClosedDatabase(const std::string& folder);
  // The system's DejaVu fonts under the shipped styles, drawn by the
  // shipped text program.
  void UseTextEngine();

  std::unique_ptr<Core> m_core;
  QX::FBO m_target;
};

}  // namespace vxtest
