// AboutJSONParser: the list of software libraries the application uses, with
// their licence texts and web addresses, read from "licenses.json" in the
// resources for the host's About box.
//
// "licenses.json" is a JSON object: "version" and "revisionDate" (strings),
// and "VoxentaLibs", an array of objects with the strings "name", "license"
// (the full licence text) and "website", in the order the About box lists
// them. A missing key reads as an empty string; other keys are ignored.
//
// Threads: no lock. The application reads the list once at start-up; hosts
// read it afterwards.
#pragma once

#include <string>
#include <vector>

class AboutJSONParser {
 public:
  struct AboutLicenseEntry {
    std::string name;
    std::string license;
    std::string website;
  };

  // The whole file as read; only its entries are kept.
  struct LicenseJson {
    std::string version;
    std::string revisionDate;
    std::vector<AboutLicenseEntry> VoxentaLibs;
    bool isValid = false;
  };

  // Empties the list, then reads the file. A missing or malformed file is
  // logged as a warning and leaves the list empty.
  void ParseAboutInfo();

  std::vector<AboutLicenseEntry> GetLicenseList() const { return m_entries; }
  // The first entry with exactly that name (case matters); an empty entry
  // when there is none.
  AboutLicenseEntry GetLicenseEntry(std::string name) const;

 private:
  std::vector<AboutLicenseEntry> m_entries;
};
