// The network half of the study search, and its walk over the C-FIND
// responses, which tests feed with responses of their own.
#pragma once

#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmnet/scu.h"
#include "pacs/dicomquery.h"

namespace pacs::detail {

// The TCP port the text names: decimal digits only, 1-65535; 0 otherwise.
unsigned short ParsePort(const std::string& text);

// Runs the C-FIND with the identifier against the server (port already
// checked) and appends one entry per study received.
void QueryImpl(const DicomServerInfo& server, unsigned short port, DcmDataset identifier,
               std::vector<DicomEntry>& result);

// Appends one entry per response that carries a data set, unless the C-FIND
// itself failed. A missing attribute reads as empty text; values are taken
// as received (multiple values joined by backslashes).
void WalkStudyResponses(const OFCondition& findResult, OFList<QRResponse*>& responses,
                        std::vector<DicomEntry>& result);

}  // namespace pacs::detail
