// Shared by the CIF reader's tests: a reader that collects every row of the
// categories it is given as strings, and gemmi's reading of the same files
// (tests/oracles/cif_files.py) in the same shape.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "molecules/cifreader.h"
#include "support/jsontext.h"
#include "support/python.h"

namespace ciftest {

struct Table {
  std::string block;
  std::string category;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool fixedWidth = false;  // the rows were read at column offsets

  bool operator==(const Table& other) const {
    return block == other.block && category == other.category && columns == other.columns && rows == other.rows;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Table& table) {
  out << table.block << "/" << table.category << " (" << table.rows.size() << " rows)";
  for (size_t r = 0; r < table.rows.size() && r < 4; ++r) {
    out << "\n ";
    for (const std::string& value : table.rows[r]) out << " [" << value << "]";
  }
  return out;
}

// Registers each category with the columns it asks for (in this order, all
// required unless absent is allowed) and collects every row, range by range.
class CollectingReader : public CIFReader {
 public:
  struct Request {
    std::string category;
    std::vector<std::string> columns;
    std::vector<std::string> dependencies;
  };

  explicit CollectingReader(const std::vector<Request>& requests, bool audit = false) {
    if (audit) RegisterAuditCategories();
    for (const Request& request : requests) {
      RegisterCategory(
          request.category, [this, request] { Collect(request); }, request.dependencies);
    }
  }

  std::vector<Table> tables;
  std::vector<std::string> events;  // "block NAME", "category NAME", "finished"
  // Columns to ask for in one block's category, in place of the request's.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> blockColumns;

 protected:
  void OnDataBlock(const std::string& name) override {
    m_block = name;
    events.push_back("block " + name);
  }
  void OnFinishedParse() override { events.push_back("finished"); }

 private:
  void Collect(const Request& request) {
    events.push_back("category " + request.category);
    Table table;
    table.block = m_block;
    table.category = request.category;
    const auto special = blockColumns.find({m_block, request.category});
    table.columns = special != blockColumns.end() ? special->second : request.columns;
    std::vector<std::string> row(table.columns.size());
    std::vector<ColumnHandler> handlers;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      handlers.emplace_back(FindColumn(table.columns[i], true),
                            ColumnHandler::RangeCallback([&row, i](const char* begin, const char* end) {
                              row[i].assign(begin, end);
                            }));
    }
    while (ParseRow(handlers)) {
      table.rows.push_back(row);
      table.fixedWidth = table.fixedWidth || !ColumnOffsets().empty();
    }
    tables.push_back(std::move(table));
  }

  std::string m_block;
};

// The tables of one file as cif_files.py prints gemmi's reading of it.
inline std::vector<Table> TablesOfJson(const Json::Value& blocks) {
  std::vector<Table> tables;
  for (const Json::Value& block : blocks) {
    for (const Json::Value& category : block["categories"]) {
      Table table;
      table.block = block["name"].asString();
      table.category = category["name"].asString();
      for (const Json::Value& column : category["columns"]) table.columns.push_back(column.asString());
      for (const Json::Value& row : category["rows"]) {
        table.rows.emplace_back();
        for (const Json::Value& value : row) table.rows.back().push_back(value.asString());
      }
      tables.push_back(std::move(table));
    }
  }
  return tables;
}

// gemmi's reading of the file: every category of every block.
inline std::vector<Table> GemmiTables(const std::string& path) {
  const vxtest::ProcessResult result = vxtest::RunOracle("cif_files.py", {"dump", path});
  EXPECT_ORACLE_OK(result);
  return TablesOfJson(vxtest::ParseJson(result.output));
}

// The message of what `body` raises ("" when it returns).
template <typename Body>
std::string ErrorOf(Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace ciftest
