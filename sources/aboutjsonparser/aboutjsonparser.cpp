/*
 * Loads the licence list from a JSON resource and answers lookups by name. ParseAboutInfo fills
 * m_entries, which GetLicenseEntry then searches in file order, so parsing has to come first;
 * until then a lookup returns an empty entry.
 */
#include "aboutjsonparser/aboutjsonparser.h"

#include <json/json.h>

#include <memory>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// The member as a string; anything that is not a string reads as empty.
std::string StringMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  // A missing key yields a JSON null here, which is not a string and so ends up as empty text.
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

void AboutJSONParser::ParseAboutInfo() {
  static const char* const kFileName = "licenses.json";
  m_entries.clear();
  LogMessage(LOG_INFO, "Reading Licenses JSON file: %s", kFileName);
  const QX::FileHandle file = QX::FileSystem::OpenFile(kFileName, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Missing About JSON file: %s", kFileName);
    return;
  }
  const std::string text = file.ReadAll();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  if (!QX::ParseJson(builder, text, root, &errors)) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed to parse licenses.json: %s", errors.c_str());
    return;
  }

  LicenseJson record;
  record.version = StringMember(root, "version");
  record.revisionDate = StringMember(root, "revisionDate");
  // Looking up a key is only valid on an object, so a root such as an array is replaced by null
  // and adds no entries.
  const Json::Value libraries = root.isObject() ? root["VoxentaLibs"] : Json::Value();
  if (libraries.isArray()) {
    for (const Json::Value& library : libraries) {
      AboutLicenseEntry entry;
      entry.license = StringMember(library, "license");
      entry.name = StringMember(library, "name");
      entry.website = StringMember(library, "website");
      // The copy must come before the move on the next line, which takes the strings out of entry.
      record.VoxentaLibs.push_back(entry);
      m_entries.push_back(std::move(entry));
    }
  }
  record.isValid = true;
}

AboutJSONParser::AboutLicenseEntry AboutJSONParser::GetLicenseEntry(std::string name) const {
  for (const AboutLicenseEntry& entry : m_entries) {
    if (entry.name == name) return entry;
  }
  return {};
}
