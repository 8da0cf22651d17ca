// The user's PACS servers and the study search: the server list kept in the
// setting "dicomServerJsonStr", a study-level C-FIND on one server, and the
// retrieve of one chosen study into the folder "TempDCM" of LocalAppData.
//
// No state of its own: every operation runs to completion on the caller's
// thread. The query logs through DCMTK's logger "dcmtk.dcmnet" and never
// waits longer than the setting "dicomTimeout" (seconds) for a message. No
// operation throws: bad input and network failures give a log line and an
// empty result. Load uses the process-wide retrieve (pacs/movescu.h), so two
// loads must not overlap (the retrieve serialises them).
#pragma once

#include <string>
#include <vector>

// One PACS server; port is decimal text, checked each time it is used.
struct DicomServerInfo {
  std::string name;
  std::string aeTitle;
  std::string host;
  std::string port;
};

// One study; as a filter, name, id, studyDate and modality go out as matching
// keys (DICOM wildcards and ranges apply), studyID and studyDescription are
// ignored. In a result studyID is the Study Instance UID.
struct DicomEntry {
  std::string name;
  std::string id;
  std::string studyDate;
  std::string studyID;
  std::string studyDescription;
  std::string modality;
};

class DICOMQuery {
 public:
  // The stored servers in order; an element that is not an object, or a
  // member that is an array or object, is left out with a log line.
  static std::vector<DicomServerInfo> LoadServers();
  // Replaces the stored list, saves the settings and calls the
  // variable-changed callback once.
  static void SaveServers(std::vector<DicomServerInfo> servers);

  // The studies the server reports for the filter, in the order of its
  // responses; empty (with a log line) when the port is not 1-65535 or the
  // server cannot be asked.
  std::vector<DicomEntry> Query(DicomServerInfo server, const DicomEntry& filter);
  // Empties the receiving folder and retrieves the study into it. A port
  // that is not 1-65535 is refused with a log line before anything happens.
  void Load(DicomServerInfo server, std::string patientID, std::string studyID);
};
