// JSON text from oracles and stored documents, parsed for comparisons.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest {

// The document of text; text that does not parse fails the test (and gives null).
inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

// The objects of a log of one JSON document a line (our stand-in servers'
// request logs), in order; lines that do not parse (one being written) are
// passed over.
inline std::vector<Json::Value> ReadJsonLines(const std::string& path) {
  std::vector<Json::Value> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value value;
    std::istringstream text(line);
    if (Json::parseFromStream(Json::CharReaderBuilder(), text, &value, nullptr)) values.push_back(value);
  }
  return values;
}

}  // namespace vxtest
