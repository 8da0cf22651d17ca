// The About box's list of libraries: the input is "licenses.json" in the
// only resource folder, read as at start-up; every entry is then looked up
// by its name.
#include "aboutjsonparser/aboutjsonparser.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/filesystem.h"

VX_FUZZ_TARGET(aboutjson) {
  vxfuzz::WriteFile("licenses.json", data, size);
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(vxfuzz::Folder());
  AboutJSONParser parser;
  parser.ParseAboutInfo();
  for (const AboutJSONParser::AboutLicenseEntry& entry : parser.GetLicenseList()) parser.GetLicenseEntry(entry.name);
  QX::FileSystem::ResetResources();
  return 0;
}
