// Writing JSON case files for the Python oracles.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <string>

namespace vxtest {

// Doubles are written with 17 digits, so floats read back exactly.
inline void WriteJson(const std::string& path, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::ofstream out(path, std::ios::binary);
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &out);
}

}  // namespace vxtest
