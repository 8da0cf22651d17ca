// A project's metadata database in a temporary home, a full session (its
// multiplayer client and world state) and the python3-plyvel/struct oracle
// that reads what the annotation managers stored.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <leveldb/options.h>

#include <cstring>
#include <memory>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/temphome.h"
#include "support/jsontext.h"

namespace vxtest {

class AnnotationTest : public SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    m_dbPath = Home() + "/project.db";
    Reopen();
  }
  void TearDown() override {
    m_db = ProjectIO::DBAccessor();
    m_core.reset();
    TextEngine::GetInstance().Free();
    SettingsHomeTest::TearDown();
  }

  // A fresh accessor on the database (closing the one before, if any).
  ProjectIO::DBAccessor& Reopen() {
    m_db.CloseDB();
    m_db = ProjectIO::DBAccessor();
    m_db.SetPath(m_dbPath);
    leveldb::Options options;
    options.create_if_missing = true;
    EXPECT_TRUE(m_db.Open(options));
    return m_db;
  }
  // Closes the database for the oracle; Reopen gives it back.
  void Close() { m_db.CloseDB(); }

  // The oracle's JSON of the experiment's records (the database closed).
  Json::Value Dump(const std::string& experiment = "default") {
    Close();
    const ProcessResult result = RunOracle("annotation_records.py", {"dump", m_dbPath, experiment});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  // The oracle writes into the closed database.
  void OracleWrites(const std::string& command, const std::string& experiment = "default") {
    Close();
    EXPECT_ORACLE_OK(RunOracle("annotation_records.py", {command, m_dbPath, experiment}));
    Reopen();
  }
  // A queued change record's payload as the oracle decodes it.
  Json::Value Decode(const std::string& record) {
    uint32_t type = 0;
    std::memcpy(&type, record.data(), 4);
    const ProcessResult result =
        RunOracle("annotation_records.py", {"decode", std::to_string(type), Hex(record.substr(4))});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }

 public:
  // An oracle's JSON output.
  static Json::Value Parse(const std::string& text) { return ParseJson(text); }

 protected:

  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  StateSync::WorldState& World() { return *m_core->GetWorldState(); }

  std::unique_ptr<Core> m_core;
  std::string m_dbPath;
  ProjectIO::DBAccessor m_db;
};

}  // namespace vxtest
