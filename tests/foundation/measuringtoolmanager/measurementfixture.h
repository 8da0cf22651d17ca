// The annotation fixture with the measurement oracle, and a project placed
// by a real transformation for the drawing and the handles.
#pragma once

#include <memory>
#include <string>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"

namespace vxtest {

// A project without a session: only its placement and its unit.
class PlacedProject : public BaseProject {
 public:
  // The constructor body runs after the members are built, so the address handed over is that of a
  // finished placement. Tests change the scale through this public member and the project follows.
  PlacedProject() : BaseProject(nullptr, false) { SetTransformation(&placement); }
  Type GetType() override { return kVoxelProject; }
  void OnNonUIRender(int, bool, QX::Camera*) override {}
  std::string GetProjectUnit() const override { return "mm"; }

  UserCoordinateFrameTransformation placement;
};

class MeasurementTest : public AnnotationTest {
 protected:
  // With session false the manager gets the database but no core. Otherwise the core goes in
  // first, so it is there when InjectDB loads the records.
  std::unique_ptr<MeasuringToolManager> Load(bool session = true) {
    auto manager = std::make_unique<MeasuringToolManager>();
    if (session) manager->InjectCore(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  // LevelDB lets one process at a time hold a database, so it is closed while the oracle reads it
  // and opened again before the output is parsed.
  Json::Value MeasurementDump(const std::string& experiment = "default") {
    Close();
    const ProcessResult result = RunOracle("measurement_records.py", {"dump", m_dbPath, experiment});
    EXPECT_ORACLE_OK(result);
    Reopen();
    return Parse(result.output);
  }
  void MeasurementOracleWrites(const std::string& command) {
    Close();
    EXPECT_ORACLE_OK(RunOracle("measurement_records.py", {command, m_dbPath, "default"}));
    Reopen();
  }
  // A queued record begins with a four-byte type. It is passed to the oracle as a decimal number
  // and the bytes after it as hex, so the record must hold at least four bytes.
  Json::Value MeasurementDecode(const std::string& record) {
    uint32_t type = 0;
    std::memcpy(&type, record.data(), 4);
    const ProcessResult result =
        RunOracle("measurement_records.py", {"decode", std::to_string(type), Hex(record.substr(4))});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  static std::vector<glm::vec3> Positions(const MeasuringToolManager::Measurement& anchors) {
    std::vector<glm::vec3> out;
    for (const auto& a : anchors) out.push_back(a.position);
    return out;
  }
};

}  // namespace vxtest
