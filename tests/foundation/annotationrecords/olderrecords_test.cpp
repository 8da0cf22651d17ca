// The one-time conversions of older onion series, point traces and labels
// against stores written by the plyvel/struct oracle: a record whose current
// key holds another one already stays beside it, and the rest convert.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "support/logcapture.h"

namespace {

class OlderRecordTest : public vxtest::AnnotationTest {
 protected:
  void SetUp() override {
    AnnotationTest::SetUp();
    // Labels measure their texts when loading.
    TextEngine::Typeface sans;
    sans.paths[0] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    TextEngine& engine = TextEngine::GetInstance();
    engine.Init({sans});
    engine.AddStyle("Large", 40, 0, 0);
  }
  // Every record of the store, hex key to hex value (the database closed).
  std::map<std::string, std::string> Raw() {
    Close();
    auto raw = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
    Reopen();
    return raw;
  }
  std::string Key(const std::string& name) const { return vxtest::Hex(m_db.ExperimentKey(name)); }
};

TEST_F(OlderRecordTest, AnOlderRecordWhoseCurrentKeyIsTakenOverwritesNothingAndStays) {
  struct Case {
    const char* what;
    std::function<void(Core*, const ProjectIO::DBAccessor&)> load;
    std::string taken;      // older record whose current key holds another
    std::string current;    // that other record
    std::string free;       // older record that converts
    std::string converted;  // its current key
  };
  const std::string older = "Nucleus1.000000_2.000000_3.000000";
  const Case cases[] = {
      {"onion series",
       [](Core* core, const ProjectIO::DBAccessor& db) {
         OnionTrackingManager manager;
         manager.InjectCore(core);
         manager.InjectDB(db);
       },
       "onion_series::2", "multiTracking::2", "onion_series::5", "multiTracking::5"},
      {"point traces",
       [](Core*, const ProjectIO::DBAccessor& db) {
         PointTraceManager manager;
         manager.InjectDB(db);
       },
       "traces::Red", "tracking::Red", "traces::Blue", "tracking::Blue"},
      {"labels",
       [](Core* core, const ProjectIO::DBAccessor& db) {
         LabelManager manager(core);
         manager.InjectDB(db);
       },
       "labelInstances::" + older, "labelInstancesScaled::" + older + "_scale:0.000500",
       "labelInstances::Nucleus4.000000_5.000000_6.000000",
       "labelInstancesScaled::Nucleus4.000000_5.000000_6.000000_scale:0.000500"},
  };
  OracleWrites("write-taken-older");
  const auto before = Raw();
  vxtest::LogCapture log;
  for (const Case& c : cases) c.load(m_core.get(), m_db);
  const auto after = Raw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(before.count(Key(c.taken)), 1u);
    EXPECT_EQ(after.count(Key(c.taken)), 1u) << "the older record stays";
    EXPECT_EQ(after.count(Key(c.taken)) ? after.at(Key(c.taken)) : "", before.at(Key(c.taken)));
    EXPECT_EQ(after.count(Key(c.current)) ? after.at(Key(c.current)) : "", before.at(Key(c.current)))
        << "the current record is untouched";
    EXPECT_EQ(after.count(Key(c.free)), 0u);
    EXPECT_EQ(after.count(Key(c.converted)), 1u);
    EXPECT_NE(log.Text().find(m_db.ExperimentKey(c.taken)), std::string::npos) << "named as kept";
  }
}

}  // namespace
