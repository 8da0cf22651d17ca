// Study retrieve from a PACS: one C-MOVE whose move destination is our own AE
// title; the PACS sends the instances back over storage sub-associations to
// the store port, and each one is written as a DICOM file "<modality>.<SOP
// Instance UID>" into the folder "TempDCM" of LocalAppData.
//
// Everything is reported through the DCMTK logger "dcmtk.apps.movescu"; the
// caller gets no result. A retrieve blocks its caller's thread until the
// association has ended; no DIMSE wait lasts longer than the setting
// "dicomTimeout" (seconds). The receiving folder, the move identifier and the
// network are process-wide, so only one retrieve may run at a time (the call
// serialises itself).
#pragma once

#include <string>

void RetrieveDICOM(const std::string& peer, unsigned int port, const std::string& peerTitle,
                   unsigned int storePort, const std::string& ownTitle, const std::string& patientID,
                   const std::string& studyID);
