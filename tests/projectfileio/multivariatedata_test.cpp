// Multivariate data sets in a real metadata database: CSV files written by
// Python's csv module are imported and the stored record is checked against
// the script's own parse (plyvel and struct, with the database closed); the
// accessor's table and axis-index values; refused files leave the database
// byte for byte as it was.
#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "foundation/multivariatedata/mvdloader.h"
#include "platform/messagebox.h"
#include "projectfileio/dbaccessor.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;

int s_notifications = 0;
std::string s_lastNotification;
int CountNotification(const Platform::MessageBoxRequest& request) {
  if (request.caption == "Notification") {
    ++s_notifications;
    s_lastNotification = request.text;
  }
  return Platform::IDNONE;
}

class MultivariateDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.SetPath(dir.File("db"));
    Open();
    s_notifications = 0;
    m_previousHandler = Platform::SetMessageBoxHandler(&CountNotification);
  }
  void TearDown() override { Platform::SetMessageBoxHandler(m_previousHandler); }

  void Open() {
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }
  // Runs the oracle with the database closed.
  vxtest::ProcessResult Oracle(const std::vector<std::string>& args) {
    db.CloseDB();
    vxtest::ProcessResult result = vxtest::RunOracle("mvd_records.py", args);
    Open();
    return result;
  }
  std::map<std::string, std::string> DumpClosed() {
    db.CloseDB();
    std::map<std::string, std::string> all = vxtest::DumpLevelDBWithPlyvel(dir.File("db"));
    Open();
    return all;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  bool Import(const std::string& path, bool header = true) {
    return MVD::Loader(db).IngestFromCSV(path, header);
  }

  vxtest::TempDir dir;
  DBAccessor db;
  Platform::MessageBoxHandler m_previousHandler = nullptr;
};

float Value(const MVD::DataTable& table, size_t column, const std::string& key) {
  return table.GetColumns()[column]->GetNumber(key);
}

// Every row as the numbers of its columns, sorted.
std::vector<std::vector<float>> Rows(const MVD::DataTable& table) {
  std::vector<std::vector<float>> rows;
  for (const std::string& key : table.GetColumns()[0]->GetKeys()) {
    rows.emplace_back();
    for (size_t c = 0; c < table.GetColumns().size(); ++c) rows.back().push_back(Value(table, c, key));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(MultivariateDataTest, CsvFilesStoreWhatTheirOwnParseGivesAndRowsStayTogether) {
  struct Case {
    const char* stem;
    bool header, crlf;
    int rows;
  };
  for (const Case& c :
       {Case{"plain", true, false, 12}, Case{"bare", false, true, 12}, Case{"many", true, true, 10000}}) {
    SCOPED_TRACE(c.stem);
    const std::string csv = dir.File(std::string(c.stem) + ".csv");
    ASSERT_ORACLE_OK(vxtest::RunOracle("mvd_records.py", {"fixture", csv, c.header ? "1" : "0",
                                                          c.crlf ? "1" : "0", std::to_string(c.rows)}));
    ASSERT_TRUE(Import(csv, c.header));

    // The blank line and the five-field line are no rows.
    const int rows = c.rows;
    EXPECT_EQ(db.GetExperimentInt("mvdCount", -1), rows);
    const MVD::DataTable table = MVD::Loader::LoadTable(db, c.stem);
    ASSERT_EQ(table.GetColumns().size(), 4u);
    EXPECT_EQ(table.GetColumnTypes(), (std::vector<int32_t>{0, 0, 2, 0}));
    EXPECT_EQ(table.GetColumns()[1]->GetName(), c.header ? "x" : "");
    for (const auto& column : table.GetColumns()) ASSERT_EQ(column->GetValueCount(), size_t(rows));
    // Renumbered keys, but each row's values still belong to one id.
    std::vector<bool> seen(rows, false);
    for (int k = 0; k < rows; ++k) {
      const std::string key = std::to_string(k);
      const int id = static_cast<int>(Value(table, 0, key));
      ASSERT_TRUE(id >= 0 && id < rows && !seen[id]) << key;
      seen[id] = true;
      EXPECT_EQ(Value(table, 1, key), id / 4.0f) << key;
      const std::string label = id == 7 ? "" : "L" + std::to_string(id % 13);
      const auto& categories = *table.GetColumns()[2]->GetCategories();
      ASSERT_TRUE(categories.count(label)) << label;
      EXPECT_EQ(table.GetColumns()[2]->GetNumber(key),
                float(std::distance(categories.begin(), categories.find(label))))
          << key;
      EXPECT_EQ(Value(table, 3, key), id == 7 ? -MVD::Column::kRangeStart : 0.5f - float(id % 101)) << key;
    }

    // The accessor reads the table LoadTable reads. Writing it back stores
    // the codec's bytes; as row keys are not stored, the rows come back in
    // another order, but whole.
    const std::string key = db.ExperimentKey(std::string("multivariateData::") + c.stem);
    const MVD::DataTable read = db.GetDataTable(key.c_str(), MVD::DataTable());
    EXPECT_FALSE(read.IsModified());
    EXPECT_EQ(read.Encode(), table.Encode());
    std::string copied;
    ASSERT_TRUE(db.PutDataTable("copy", read));
    ASSERT_TRUE(db.Get("copy", copied));
    EXPECT_EQ(copied, read.Encode());
    EXPECT_EQ(Rows(MVD::DataTable::Decode(copied)), Rows(read));

    const vxtest::ProcessResult check =
        Oracle({"check", dir.File("db"), "default", csv, c.header ? "1" : "0"});
    ASSERT_ORACLE_OK(check);
    EXPECT_EQ(check.output, "same\n");
  }
}

TEST_F(MultivariateDataTest, AccessorRecordsRoundTripAndAbsentOnesGiveTheFallback) {
  // Rows "0" to "9" keep their order through the record, so the bytes come back.
  auto f = std::make_shared<MVD::FloatColumn>("f");
  auto t = std::make_shared<MVD::StringColumn>("t");
  MVD::DataTable table("small", {f, t});
  for (int i = 0; i < 10; ++i)
    table.AddRow(std::to_string(i), {std::to_string(i * 1.5), i % 2 ? "odd" : "even"});
  ASSERT_TRUE(db.PutDataTable("default::multivariateData::small", table));
  std::string first, second;
  ASSERT_TRUE(db.Get("default::multivariateData::small", first));
  EXPECT_EQ(first, table.Encode());
  const MVD::DataTable back = db.GetDataTable("default::multivariateData::small", MVD::DataTable());
  ASSERT_TRUE(db.PutDataTable("again", back));
  ASSERT_TRUE(db.Get("again", second));
  EXPECT_EQ(second, first);

  auto column = std::make_shared<MVD::FloatColumn>("f");
  const MVD::DataTable fallback("fallback", {column});
  const MVD::DataTable got = db.GetDataTable("default::multivariateData::none", fallback);
  EXPECT_EQ(got.GetName(), "fallback");
  EXPECT_EQ(got.GetColumns()[0], column);
  EXPECT_TRUE(MVD::Loader::LoadTable(db, "none").GetColumns().empty());
  EXPECT_TRUE(MVD::Loader::LoadTable(db, std::string(2000, 'n')).GetColumns().empty());

  EXPECT_EQ(db.GetIVec4("default::mvdAxisIndex", glm::ivec4(0)), glm::ivec4(0));
  // Four int32 as the volume project writes them (raw, little-endian); a
  // shorter value is damage.
  db.CloseDB();
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import struct, sys, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
db.put(b"default::mvdAxisIndex", struct.pack("<4i", 3, -1, 0, 70000))
db.put(b"short", struct.pack("<3i", 1, 2, 3))
db.close()
)",
                                     {dir.File("db")}));
  Open();
  EXPECT_EQ(db.GetIVec4("default::mvdAxisIndex", glm::ivec4(0)), glm::ivec4(3, -1, 0, 70000));
  EXPECT_THROW(db.GetIVec4("short", glm::ivec4(0)), std::runtime_error);
}

TEST_F(MultivariateDataTest, NumberBeyondFloatRangeRefusesTheImportAndChangesNothing) {
  const std::string csv = Write("cells.csv", "a,b,c\n1,2,x\n3,4,y\n");
  ASSERT_TRUE(Import(csv));
  const auto before = DumpClosed();
  ASSERT_FALSE(before.empty());

  struct Case {
    std::string text;
    const char* where;
  };
  // Long files are read in parts: the first such number of the file is named.
  std::string longFile = "a,b,c\n";
  for (int i = 2; i <= 40000; ++i) {
    longFile += i == 25000 || i == 39000 ? "1," + std::string(45, '9') + ",y\n" : "1.5,2,x\n";
  }
  const Case cases[] = {
      {"a,b,c\n1,2,x\n3," + std::string(50, '9') + ",y\n", "line 3, column 2"},
      {"a,b,c\n1,2,x\n0." + std::string(60, '0') + "1,4,y\n", "line 3, column 1"},
      {"a,b,c\r\n-" + std::string(40, '9') + ".5,2,x\r\n", "line 2, column 1"},
      {longFile, "line 25000, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Write("cells.csv", c.text);
    const int notified = s_notifications;
    EXPECT_FALSE(Import(csv));
    EXPECT_EQ(s_notifications, notified + 1);
    EXPECT_NE(s_lastNotification.find(c.where), std::string::npos) << s_lastNotification;
  }
  EXPECT_EQ(DumpClosed(), before);
}

TEST_F(MultivariateDataTest, HostileFilesAreImportedOrRefusedWithoutHarm) {
  // NUL bytes are field bytes like any other.
  ASSERT_TRUE(Import(Write("nul.csv", std::string("a,b,c\n1,x\0y,3\n2,z,4\0\n", 22))));
  MVD::DataTable table = MVD::Loader::LoadTable(db, "nul");
  ASSERT_EQ(table.GetColumns().size(), 3u);
  EXPECT_EQ(table.GetColumns()[1]->GetCategories()->count(std::string("x\0y", 3)), 1u);
  EXPECT_EQ(Value(table, 2, "1"), -MVD::Column::kRangeStart);

  // A 10 MB line: one field of text is a value, ten million fields are more
  // than the columns and skip the line.
  const std::string big(10u << 20, 'q');
  ASSERT_TRUE(
      Import(Write("wide.csv", "a,b,c\n1,2,x\n3,4," + big + "\n5,6," + std::string(10u << 20, ',') + "\n")));
  EXPECT_EQ(db.GetExperimentInt("mvdCount", -1), 2);
  table = MVD::Loader::LoadTable(db, "wide");
  EXPECT_EQ(table.GetColumns()[2]->GetCategories()->count(big), 1u);

  // A first line of endless commas makes no columns.
  const auto before = DumpClosed();
  std::string commas = "1";
  for (int i = 0; i < 70000; ++i) commas += ",1";
  EXPECT_FALSE(Import(Write("commas.csv", commas + "\n1,2,3\n"), false));
  EXPECT_EQ(s_notifications, 1);
  EXPECT_EQ(DumpClosed(), before);

  // A key beyond 1,023 characters is refused, not cut.
  db.AddDirectory(std::string(1000, 'e'));
  db.SetCurrentExperiment(std::string(1000, 'e'));
  const auto registered = DumpClosed();
  EXPECT_FALSE(Import(Write(std::string(30, 's') + ".csv", "a,b,c\n1,2,3\n")));
  EXPECT_EQ(DumpClosed(), registered);
  EXPECT_NE(before, registered);
}

}  // namespace
