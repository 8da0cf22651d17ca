// State a retrieve shares with the storage service that receives its
// instances. Only the retrieve's thread touches it, inside RetrieveDICOM.
#pragma once

#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/oflog/oflog.h"

namespace pacs::detail {

struct RetrieveState {
  std::string folder = ".";               // receiving folder
  std::vector<std::string> peerAddresses;  // numeric addresses of the PACS host
  int dimseTimeout = 60;                   // seconds
};

RetrieveState& State();
OFLogger& Logger();

// DCMTK's sub-operation callback of the C-MOVE: accepts a waiting
// sub-association, or serves one command on the open one.
void SubOpCallback(void* data, T_ASC_Network* net, T_ASC_Association** subAssoc);

// True for a DICOM UID: digit components separated by single dots, at most
// 64 characters. Only such UIDs name files.
bool IsValidUID(const char* uid);

}  // namespace pacs::detail
