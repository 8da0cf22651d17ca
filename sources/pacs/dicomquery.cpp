/*
 * Turns a server entry and a study filter into DICOM requests, and the responses into plain text
 * entries. Query checks the port, builds the identifier and hands both to QueryImpl, which opens
 * an association, sends the C-FIND and lets WalkStudyResponses copy the answers out. Load empties
 * the receiving folder before it starts the retrieve. LoadServers and SaveServers keep the server
 * list as JSON text in one setting. Standard exceptions inside LoadServers, Query and Load are
 * caught there and become log lines.
 */
#include "pacs/dicomquery.h"

#include <json/json.h>

#include <algorithm>
#include <exception>

#include "configsettings/configmanager.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/diutil.h"
#include "pacs/detail/dicomquery.h"
#include "pacs/movescu.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace pacs::detail {

unsigned short ParsePort(const std::string& text) {
  // Five characters are enough for 65535 and keep stoul far from overflow; the digit test keeps
  // out signs and spaces, which stoul would accept. "104" and "00104" both give 104, while "70000"
  // passes these tests and becomes 0 in the range check below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return 0;
  }
  const unsigned long port = std::stoul(text);
  return port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

namespace {

// The value as received; multiple values stay joined by backslashes, and a
// missing attribute is empty text.
std::string Value(DcmDataset& dataset, const DcmTagKey& tag) {
  OFString value;
  // OFFalse keeps the search at the top level of the data set, so the same tag inside a nested
  // sequence is not taken for the study's own.
  if (dataset.findAndGetOFStringArray(tag, value, OFFalse).bad()) {
    return std::string();
  }
  return std::string(value.c_str(), value.length());
}

}  // namespace

void WalkStudyResponses(const OFCondition& findResult, OFList<QRResponse*>& responses,
                        std::vector<DicomEntry>& result) {
  if (findResult.bad()) {
    DCMNET_ERROR("Unable to retrieve all studies: " << findResult.text());
    return;
  }
  size_t studies = 0;
  for (QRResponse* response : responses) {
    // The closing response of a C-FIND carries a status and no data set, so three matches arrive
    // as four responses and count as three studies. The loop below must skip by the same test.
    studies += (response != nullptr && response->m_dataset != nullptr) ? 1 : 0;
  }
  DCMNET_INFO("There are " << studies << " studies available");
  for (QRResponse* response : responses) {
    if (response == nullptr || response->m_dataset == nullptr) {
      continue;
    }
    DcmDataset& dataset = *response->m_dataset;
    DicomEntry entry;
    // The UID is unique to the study, which the short Study ID attribute need not be.
    entry.studyID = Value(dataset, DCM_StudyInstanceUID);
    entry.name = Value(dataset, DCM_PatientName);
    entry.id = Value(dataset, DCM_PatientID);
    entry.studyDate = Value(dataset, DCM_StudyDate);
    entry.studyDescription = Value(dataset, DCM_StudyDescription);
    entry.modality = Value(dataset, DCM_ModalitiesInStudy);
    DCMNET_INFO(entry.name);
    result.push_back(std::move(entry));
  }
}

void QueryImpl(const DicomServerInfo& server, unsigned short port, DcmDataset identifier,
               std::vector<DicomEntry>& result) {
  OFList<OFString> syntaxes;
  syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
  syntaxes.push_back(UID_BigEndianExplicitTransferSyntax);
  syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);

  DcmSCU scu;
  scu.setAETitle(ConfigManager::GetStringVariable("aeTitle").c_str());
  scu.setPeerHostName(server.host.c_str());
  scu.setPeerPort(port);
  scu.setPeerAETitle(server.aeTitle.c_str());
  // A stalled server must not hold the caller for ever; the association
  // hand-shakes (an abort waits for the peer to close) are bounded by the
  // DIMSE limit too when it is the shorter one.
  const int dimseTimeout = std::max(1, ConfigManager::GetIntVariable("dicomTimeout"));
  // With the setting at 60 this gives 30 seconds for the association and 60 for a message; at 10
  // both are 10, and zero or less becomes 1.
  scu.setACSETimeout(static_cast<Uint32>(std::min(30, dimseTimeout)));
  // DCMTK applies the DIMSE timeout in non-blocking mode; in blocking mode a read would wait
  // without that limit.
  scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
  scu.setDIMSETimeout(static_cast<Uint32>(dimseTimeout));
  scu.addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, syntaxes);
  scu.addPresentationContext(UID_MOVEStudyRootQueryRetrieveInformationModel, syntaxes);
  scu.addPresentationContext(UID_MOVEPatientRootQueryRetrieveInformationModel, syntaxes);
  scu.addPresentationContext(UID_VerificationSOPClass, syntaxes);

  // A failed step is logged and the next one runs; without an association
  // each of them fails in turn and nothing is sent.
  OFCondition cond = scu.initNetwork();
  if (cond.bad()) {
    DCMNET_ERROR("Unable to set up the network: " << cond.text());
  }
  cond = scu.negotiateAssociation();
  if (cond.bad()) {
    DCMNET_ERROR("Unable to negotiate association: " << cond.text());
  }
  cond = scu.sendECHORequest(0);
  if (cond.bad()) {
    DCMNET_ERROR("Could not process C-ECHO with the server: " << cond.text());
  }
  T_ASC_PresentationContextID context = 0;
  // The server picks one transfer syntax for a context, so its choice is looked up in the order
  // offered. Zero can mean "none" because valid context ids are odd numbers from 1 up.
  for (const OFString& syntax : syntaxes) {
    context = scu.findPresentationContextID(UID_FINDStudyRootQueryRetrieveInformationModel, syntax);
    if (context != 0) {
      break;
    }
  }
  if (context == 0) {
    DCMNET_ERROR("There is no uncompressed presentation context for Study Root FIND");
  }
  OFList<QRResponse*> responses;
  cond = scu.sendFINDRequest(context, &identifier, &responses);
  WalkStudyResponses(cond, responses, result);
  // The list holds bare pointers that the caller of sendFINDRequest must free. The walk has copied
  // its texts by now, so nothing in result refers to these data sets.
  for (QRResponse* response : responses) {
    delete response;
  }
  // A server that failed to answer is not waited for again.
  if (scu.isConnected()) {
    if (cond.good()) {
      scu.releaseAssociation();
    } else {
      scu.abortAssociation();
    }
  }
}

}  // namespace pacs::detail

namespace {

// JsonCpp's styled writer is the stored form of the server list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string StyledJson(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}
#pragma GCC diagnostic pop

}  // namespace

std::vector<DicomServerInfo> DICOMQuery::LoadServers() {
  std::vector<DicomServerInfo> servers;
  try {
    const std::string text = ConfigManager::GetStringVariable("dicomServerJsonStr");
    Json::CharReaderBuilder builder;  // comments allowed
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      return servers;
    }
    // A list saved empty is stored as JSON null, which ends here as no servers.
    if (!root.isArray() && !root.isObject()) {
      return servers;
    }
    static const char* const kMembers[] = {"name", "aeTitle", "host", "port"};
    for (const Json::Value& element : root) {
      // A null element passes: lookups in it give null, so it becomes a server with four empty
      // texts and keeps its place in the list.
      if (!element.isObject() && !element.isNull()) {
        LogMessage(LOG_WARNING, "A stored PACS server is not a JSON object; left out.");
        continue;
      }
      std::string fields[4];
      bool usable = true;
      for (int i = 0; i < 4; ++i) {
        const Json::Value& member = element[kMembers[i]];
        if (member.isArray() || member.isObject()) {
          usable = false;
          break;
        }
        // Numbers and booleans turn into text, so a port stored as the number 104 reads as "104";
        // a missing member becomes empty text.
        fields[i] = member.asString();
      }
      if (!usable) {
        LogMessage(LOG_WARNING, "A stored PACS server has a member that is not text; left out.");
        continue;
      }
      // Filled by position, so kMembers must stay in the field order of DicomServerInfo.
      servers.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "Could not read the PACS server list: %s", error.what());
    servers.clear();
  }
  return servers;
}

void DICOMQuery::SaveServers(std::vector<DicomServerInfo> servers) {
  Json::Value root;
  for (const DicomServerInfo& server : servers) {
    Json::Value entry(Json::objectValue);
    entry["name"] = server.name;
    entry["aeTitle"] = server.aeTitle;
    entry["host"] = server.host;
    entry["port"] = server.port;
    root.append(entry);
  }
  // SetVariable saves the settings, then calls the variable-changed callback.
  ConfigManager::SetVariable("dicomServerJsonStr", StyledJson(root));
}

std::vector<DicomEntry> DICOMQuery::Query(DicomServerInfo server, const DicomEntry& filter) {
  std::vector<DicomEntry> result;
  try {
    const unsigned short port = pacs::detail::ParsePort(server.port);
    if (port == 0) {
      DCMNET_ERROR("Bad port \"" << server.port << "\" of the PACS " << server.host << ": not 1-65535");
      return result;
    }
    DcmDataset identifier;
    identifier.putAndInsertOFStringArray(DCM_QueryRetrieveLevel, "STUDY");
    // An empty value matches every study and asks the server to return the attribute, so empty
    // filter fields do not narrow the search. An attribute that WalkStudyResponses reads has to be
    // listed here, because a server need not send what was not asked for.
    identifier.putAndInsertOFStringArray(DCM_StudyInstanceUID, "");
    identifier.putAndInsertOFStringArray(DCM_PatientName, filter.name.c_str());
    identifier.putAndInsertOFStringArray(DCM_PatientID, filter.id.c_str());
    identifier.putAndInsertOFStringArray(DCM_StudyDate, filter.studyDate.c_str());
    identifier.putAndInsertOFStringArray(DCM_StudyID, "");
    identifier.putAndInsertOFStringArray(DCM_StudyDescription, "");
    identifier.putAndInsertOFStringArray(DCM_ModalitiesInStudy, filter.modality.c_str());
    pacs::detail::QueryImpl(server, port, identifier, result);
  } catch (const std::exception& error) {
    DCMNET_ERROR("Study search failed: " << error.what());
    result.clear();
  }
  return result;
}

void DICOMQuery::Load(DicomServerInfo server, std::string patientID, std::string studyID) {
  try {
    const unsigned short port = pacs::detail::ParsePort(server.port);
    if (port == 0) {
      LogMessage(LOG_WARNING, "Could not load study %s from %s: port \"%s\" is not 1-65535.", studyID.c_str(),
                 server.host.c_str(), server.port.c_str());
      return;
    }
    // Emptied before the retrieve, so that files of an earlier study cannot mix with the new one;
    // if that fails, nothing is requested.
    if (!QX::FileSystem::Delete("TempDCM", QX::Location::LocalAppData)) {
      LogMessage(LOG_WARNING, "Could not load study %s from %s: the receiving folder could not be emptied.",
                 studyID.c_str(), server.host.c_str());
      return;
    }
    // Only the folder itself: without the application's folder the retrieve
    // reports the missing receiving folder.
    QX::FileSystem::MkDir(QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData));
    const std::string ownTitle = ConfigManager::GetStringVariable("aeTitle");
    const int storePort = ConfigManager::GetIntVariable("dicomStorePort");
    // The second argument is the checked port of the PACS, the fourth the port from the local
    // setting. Both are integers, so swapping them would still compile.
    RetrieveDICOM(server.host, port, server.aeTitle, static_cast<unsigned>(storePort), ownTitle, patientID, studyID);
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "Could not load study %s from %s.", studyID.c_str(), server.host.c_str());
    PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
  }
}
