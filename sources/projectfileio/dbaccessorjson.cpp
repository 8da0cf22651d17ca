// The JSON documents of the metadata database, kept out of dbaccessor.cpp so
// that only this file needs the JSON library.
#include <json/json.h>

#include <memory>
#include <stdexcept>

#include "projectfileio/dbaccessor.h"
#include "qxframework/qxcommon/jsonparse.h"

namespace ProjectIO {

Json::Value DBAccessor::GetJson(const std::string& key, const Json::Value& defaultValue) const {
  std::string bytes;
  if (!Get(key.c_str(), bytes)) return defaultValue;
  std::string text;
  detail::Decode(detail::ViewOf(bytes), text);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = true;
  Json::Value document;
  std::string errors;
  if (!QX::ParseJson(builder, text, document, &errors)) {
    throw std::runtime_error("The JSON under " + key + " does not parse: " + errors);
  }
  return document;
}

bool DBAccessor::PutJson(const std::string& key, const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return PutString(key, Json::writeString(builder, document) + "\n");
}

}  // namespace ProjectIO
