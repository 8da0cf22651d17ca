/*
 * Runs one study retrieve from start to end on the calling thread. RetrieveDICOM takes a lock,
 * fills the move identifier and State(), opens one network that both dials the PACS and listens on
 * the store port, and negotiates the association. MoveSCU then builds the C-MOVE request and
 * RunMove drives it, alternating between responses on the association and the PACS's incoming
 * storage sub-associations, which it hands to SubOpCallback. The storage side reads its folder,
 * time limit and permitted addresses from State(), so those must be set before the first
 * sub-association can arrive.
 */
#include "pacs/movescu.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "configsettings/configmanager.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcdicent.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/diutil.h"
#include "dcmtk/dcmnet/dul.h"
#include "pacs/detail/retrievestate.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace pacs::detail {

// Created on first use and shared by both sides of a retrieve: RetrieveDICOM writes it before the
// network opens and the storage functions read it. The mutex in RetrieveDICOM keeps two retrieves
// from overwriting each other's values.
RetrieveState& State() {
  static RetrieveState state;
  return state;
}

OFLogger& Logger() {
  static OFLogger logger = OFLog::getLogger("dcmtk.apps.movescu");
  return logger;
}

}  // namespace pacs::detail

namespace {

using pacs::detail::Logger;
using pacs::detail::State;
using Clock = std::chrono::steady_clock;

// Largest PDU, in bytes, that this side offers to receive on the association with the PACS; the
// sub-associations have their own constant in storescp.cpp.
constexpr int kMaxPDU = 16384;
// Seconds, and an upper bound only: RetrieveDICOM takes the DIMSE limit instead when that is
// smaller.
constexpr int kAcseTimeout = 30;
const char* const kFindModel = UID_FINDPatientRootQueryRetrieveInformationModel;
const char* const kMoveModel = UID_MOVEPatientRootQueryRetrieveInformationModel;

// The move identifier; each retrieve replaces the values of the last one.
DcmDataset& OverrideKeys() {
  // Allocated once and never freed, so no destructor runs for it at program exit.
  static DcmDataset* keys = new DcmDataset;
  return *keys;
}

// "Keyword=value" or "gggg,eeee=value"; faults go to the standard output and
// leave the key out.
void AddOverrideKey(const std::string& key) {
  unsigned int group = 0xffff;
  unsigned int element = 0xffff;
  int consumed = 0;
  std::string value;
  DcmTagKey tagKey(0xffff, 0xffff);
  const size_t equals = key.find('=');
  // %n is stored only after the '=' has matched, so consumed > 0 proves that the whole
  // "gggg,eeee=" prefix was there. "0010,0020=ABC" gives group 0x0010, element 0x0020 and the
  // value ABC, while "PatientID=ABC" stops at the P and goes to the dictionary branch.
  if (std::sscanf(key.c_str(), "%x,%x=%n", &group, &element, &consumed) == 2 && consumed > 0) {
    tagKey = DcmTagKey(static_cast<Uint16>(group), static_cast<Uint16>(element));
    value = key.substr(equals + 1);
  } else {
    // Without an '=' find() gave npos, so the whole key is taken as the name and the value stays
    // empty.
    const std::string name = key.substr(0, equals);
    if (equals != std::string::npos) {
      value = key.substr(equals + 1);
    }
    // The entry belongs to the dictionary, so its key is copied while the read lock is held. After
    // rdunlock() the pointer is compared with null but no longer followed. The lock is given back
    // before the early return, too.
    const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
    const DcmDictEntry* entry = dictionary.findEntry(name.c_str());
    if (entry != nullptr) {
      tagKey = entry->getKey();
    }
    dcmDataDict.rdunlock();
    if (entry == nullptr) {
      std::cout << "bad key format or dictionary name not found in dictionary: " << key << std::endl;
      return;
    }
  }
  char tagText[32];
  std::snprintf(tagText, sizeof(tagText), "(%04x,%04x)", tagKey.getGroup(), tagKey.getElement());
  // DcmTag looks up the value representation in the dictionary; a tag it cannot find has no known
  // element type, so it is turned away before an element is made.
  const DcmTag tag(tagKey);
  if (tag.error().bad()) {
    std::cout << "unknown tag: " << tagText << std::endl;
    return;
  }
  DcmElement* elem = DcmItem::newDicomElement(tag);
  if (elem == nullptr) {
    std::cout << "cannot create element for tag: " << tagText << std::endl;
    return;
  }
  // An empty value skips putString and leaves a zero-length element. It is still inserted, so it
  // replaces the value that an earlier retrieve left under the same tag.
  if (!value.empty() && elem->putString(value.c_str()).bad()) {
    std::cout << "cannot put tag value: " << tagText << "=\"" << value << "\"" << std::endl;
    delete elem;
    return;
  }
  // OFTrue replaces an element with the same tag. On success the data set owns elem; on failure it
  // is still ours and has to be deleted here.
  if (OverrideKeys().insert(elem, OFTrue).bad()) {
    std::cout << "cannot insert tag: " << tagText << std::endl;
    delete elem;
  }
}

OFCondition AddPresentationContext(T_ASC_Parameters* params, T_ASC_PresentationContextID id,
                                   const char* abstractSyntax) {
  const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
                            UID_LittleEndianImplicitTransferSyntax};
  if (gLocalByteOrder == EBO_BigEndian) {
    // The explicit syntax in the machine's own byte order is proposed first; implicit little
    // endian stays last in either case.
    std::swap(syntaxes[0], syntaxes[1]);
  }
  return ASC_addPresentationContext(params, id, abstractSyntax, syntaxes, 3);
}

// Every numeric address the host name stands for; sub-associations are taken
// only from these.
std::vector<std::string> ResolveAddresses(const std::string& host) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A name that cannot be resolved gives an empty list rather than an error. The retrieve goes on,
  // but FromPacsHost then finds no match and refuses every sub-association.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    return addresses;
  }
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(it->ai_addr, it->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  return addresses;
}

// Called for pending responses only; the final one is logged by MoveSCU.
void MoveCallback(T_DIMSE_C_MoveRQ* /*request*/, int responseCount, T_DIMSE_C_MoveRSP* response) {
  if (Logger().isEnabledFor(OFLogger::DEBUG_LOG_LEVEL)) {
    OFString text;
    OFLOG_INFO(Logger(), "Received Move Response " << responseCount);
    OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, *response, DIMSE_INCOMING));
  } else {
    OFLOG_INFO(Logger(), "Received Move Response " << responseCount << " ("
                                                   << DU_cmoveStatusString(response->DimseStatus) << ")");
  }
}

// The socket under an association, so that one poll() can wait on the
// association, the sub-association and the listening socket together with a
// deadline finer than the network layer's whole seconds.
struct ConnectionSocket : DcmTransportConnection {
  static int Of(T_ASC_Association* assoc) {
    DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation);
    // getSocket is not publicly accessible in DcmTransportConnection. Naming it through the
    // derived struct is allowed and yields a pointer to a base class member, which can be called
    // on any connection; no ConnectionSocket object is ever made. Without a connection the result
    // is -1, which poll() skips.
    return connection == nullptr ? -1 : static_cast<int>((connection->*(&ConnectionSocket::getSocket))());
  }
};

// Waits until one of the sockets is readable or the time is up.
bool WaitReadable(const std::vector<int>& sockets, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (const int socket : sockets) {
    fds.push_back({socket, POLLIN, 0});
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Less than one whole millisecond is cut down to 0 and returns false slightly early, so false
  // alone does not prove that the deadline has passed; RunMove checks the clock again.
  if (left <= 0) {
    return false;
  }
  // A hang-up or socket error also makes poll() return more than 0. The next read in RunMove's
  // loop then reports the actual condition. An interrupted poll() returns -1 and counts as not
  // readable.
  return poll(fds.data(), fds.size(), static_cast<int>(left)) > 0;
}

// Sends the C-MOVE and serves its responses and storage sub-associations on
// this thread until the final response. Any silence longer than the DIMSE
// time limit ends it with DIMSE_NODATAAVAILABLE.
OFCondition RunMove(T_ASC_Association* assoc, T_ASC_PresentationContextID presID, T_DIMSE_C_MoveRQ* request,
                    DcmDataset* identifier, T_ASC_Network* net, T_DIMSE_C_MoveRSP* response,
                    DcmDataset** statusDetail, DcmDataset** responseIds) {
  T_DIMSE_Message message;
  std::memset(&message, 0, sizeof(message));
  message.CommandField = DIMSE_C_MOVE_RQ;
  message.msg.CMoveRQ = *request;
  // The identifier goes out together with the command, so the PACS may start opening
  // sub-associations as soon as this returns.
  OFCondition cond = DIMSE_sendMessageUsingMemoryData(assoc, presID, &message, nullptr, identifier, nullptr, nullptr);
  if (cond.bad()) {
    return cond;
  }
  const auto limit = std::chrono::seconds(State().dimseTimeout);
  T_ASC_Association* subAssoc = nullptr;
  DIC_US status = STATUS_Pending;
  int responseCount = 0;
  auto deadline = Clock::now() + limit;
  // The final response does not end the loop while a sub-association is still open; the PACS may
  // yet have to release it. With status final and subAssoc null, nothing is left to wait for.
  while (cond.good() && (status == STATUS_Pending || subAssoc != nullptr)) {
    bool active = false;
    if (subAssoc != nullptr) {
      // Each pass handles at most one step of the sub-association and one response, without
      // blocking when nothing has arrived. This keeps either side from starving the other on the
      // single thread.
      if (ASC_dataWaiting(subAssoc, 0)) {
        pacs::detail::SubOpCallback(nullptr, net, &subAssoc);
        active = true;
      }
    } else if (status == STATUS_Pending && ASC_associationWaiting(net, 0)) {
      pacs::detail::SubOpCallback(nullptr, net, &subAssoc);
      active = true;
    }
    if (status == STATUS_Pending && ASC_dataWaiting(assoc, 0)) {
      active = true;
      T_DIMSE_Message rsp;
      std::memset(&rsp, 0, sizeof(rsp));
      T_ASC_PresentationContextID rspPresID = 0;
      cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, State().dimseTimeout, &rspPresID, &rsp, statusDetail);
      if (cond.bad()) {
        break;
      }
      // Only a C-MOVE response to our own message ID is valid on this association. Anything else
      // ends the move with DIMSE_BADMESSAGE, and RetrieveDICOM aborts.
      if (rsp.CommandField != DIMSE_C_MOVE_RSP ||
          rsp.msg.CMoveRSP.MessageIDBeingRespondedTo != request->MessageID) {
        cond = DIMSE_BADMESSAGE;
        break;
      }
      *response = rsp.msg.CMoveRSP;
      status = response->DimseStatus;
      ++responseCount;
      if (status == STATUS_Pending) {
        // Each pending response may bring its own status detail; it is freed here so that the next
        // one does not leak it. The detail of the final response is kept and passes to the caller.
        delete *statusDetail;
        *statusDetail = nullptr;
        // The data set has to be read off the association even though it is not used, or its bytes
        // would be taken for the next command.
        if (response->DataSetType != DIMSE_DATASET_NULL) {
          // Data sets of pending responses are read and dropped.
          DcmDataset* ignored = nullptr;
          cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, State().dimseTimeout, &rspPresID, &ignored,
                                              nullptr, nullptr);
          delete ignored;
        }
        MoveCallback(request, responseCount, response);
      } else if (response->DataSetType != DIMSE_DATASET_NULL) {
        // The identifier of the final response is handed to the caller, which deletes it.
        cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, State().dimseTimeout, &rspPresID,
                                            responseIds, nullptr, nullptr);
      }
    }
    if (active) {
      // Traffic on either side restarts the clock, so the limit bounds silence and not the whole
      // move. With a limit of 30 seconds, a study that takes ten minutes is fine as long as
      // something arrives every 30 seconds.
      deadline = Clock::now() + limit;
      continue;
    }
    // Reached only when this pass found nothing to do, so the loop condition still holds and at
    // least one socket is added. The listening socket is left out while a sub-association is open,
    // since a waiting connection would not be accepted yet and would make poll() return at once,
    // over and over.
    std::vector<int> sockets;
    if (status == STATUS_Pending) {
      sockets.push_back(ConnectionSocket::Of(assoc));
    }
    if (subAssoc != nullptr) {
      sockets.push_back(ConnectionSocket::Of(subAssoc));
    } else if (status == STATUS_Pending) {
      sockets.push_back(DUL_networkSocket(net->network));
    }
    if (!WaitReadable(sockets, deadline) && Clock::now() >= deadline) {
      OFLOG_ERROR(Logger(), "no DIMSE message for " << State().dimseTimeout << " seconds");
      cond = DIMSE_NODATAAVAILABLE;
    }
  }
  // Set here only after an error or time-out, as a normal exit from the loop requires it to be
  // null. The peer is told by an abort before the memory is released.
  if (subAssoc != nullptr) {
    ASC_abortAssociation(subAssoc);
    ASC_dropSCPAssociation(subAssoc, State().dimseTimeout);
    ASC_destroyAssociation(&subAssoc);
  }
  return cond;
}

OFCondition MoveSCU(T_ASC_Association* assoc, T_ASC_Network* net) {
  const DIC_US msgId = assoc->nextMsgID++;
  // A copy, so the request works on its own data set and the shared keys stay as they were.
  DcmDataset identifier(OverrideKeys());
  const T_ASC_PresentationContextID presID = ASC_findAcceptedPresentationContextID(assoc, kMoveModel);
  // No context means that the PACS did not accept the move model; this returns before anything is
  // sent.
  if (presID == 0) {
    return DIMSE_NOVALIDPRESENTATIONCONTEXTID;
  }
  T_DIMSE_C_MoveRQ request;
  std::memset(&request, 0, sizeof(request));
  request.MessageID = msgId;
  OFStandard::strlcpy(request.AffectedSOPClassUID, kMoveModel, sizeof(request.AffectedSOPClassUID));
  request.Priority = DIMSE_PRIORITY_MEDIUM;
  request.DataSetType = DIMSE_DATASET_PRESENT;
  // C-MOVE carries no address, just the title of the receiver. The PACS must therefore have our
  // title configured with this host and the store port, or it cannot deliver.
  OFStandard::strlcpy(request.MoveDestination, assoc->params->DULparams.callingAPTitle,
                      sizeof(request.MoveDestination));
  if (Logger().isEnabledFor(OFLogger::DEBUG_LOG_LEVEL)) {
    OFString text;
    OFLOG_INFO(Logger(), "Sending Move Request");
    OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, request, DIMSE_OUTGOING, nullptr, presID));
  } else {
    OFLOG_INFO(Logger(), "Sending Move Request (MsgID " << msgId << ")");
  }
  OFLOG_INFO(Logger(), "Request Identifiers:" << OFendl << DcmObject::PrintHelper(identifier));

  T_DIMSE_C_MoveRSP response;
  std::memset(&response, 0, sizeof(response));
  DcmDataset* statusDetail = nullptr;
  DcmDataset* responseIds = nullptr;
  OFCondition cond =
      RunMove(assoc, presID, &request, &identifier, net, &response, &statusDetail, &responseIds);
  if (cond.bad()) {
    OFString text;
    OFLOG_ERROR(Logger(), "Move Request Failed: " << DimseCondition::dump(text, cond));
  } else {
    // A failure status from the PACS is only logged: cond stays good because the exchange itself
    // worked, and the caller releases the association normally.
    if (response.DimseStatus == STATUS_MOVE_Warning_SubOperationsCompleteOneOrMoreFailures) {
      OFLOG_WARN(Logger(), "Move response with warning status (" << DU_cmoveStatusString(response.DimseStatus)
                                                                 << ")");
    } else if (response.DimseStatus != STATUS_Success &&
               response.DimseStatus != STATUS_MOVE_Cancel_SubOperationsTerminatedDueToCancelIndication) {
      OFLOG_WARN(Logger(), "Move response with error status (" << DU_cmoveStatusString(response.DimseStatus)
                                                               << ")");
    }
    if (Logger().isEnabledFor(OFLogger::DEBUG_LOG_LEVEL)) {
      OFString text;
      OFLOG_INFO(Logger(), "Received Final Move Response");
      OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, response, DIMSE_INCOMING));
      if (responseIds != nullptr) {
        OFLOG_DEBUG(Logger(), "Response Identifiers:" << OFendl << DcmObject::PrintHelper(*responseIds));
      }
    } else {
      OFLOG_INFO(Logger(), "Received Final Move Response (" << DU_cmoveStatusString(response.DimseStatus) << ")");
    }
  }
  if (statusDetail != nullptr) {
    OFLOG_DEBUG(Logger(), "Status Detail:" << OFendl << DcmObject::PrintHelper(*statusDetail));
    delete statusDetail;
  }
  delete responseIds;
  return cond;
}

// Logs at the fatal level and returns; it does not end the program, so callers still have to clean
// up.
void Fatal(const char* what, const OFCondition& cond) {
  OFString text;
  OFLOG_FATAL(Logger(), what << DimseCondition::dump(text, cond));
}

}  // namespace

void RetrieveDICOM(const std::string& peer, unsigned int port, const std::string& peerTitle, unsigned int storePort,
                   const std::string& ownTitle, const std::string& patientID, const std::string& studyID) {
  static std::mutex retrieveMutex;
  // Held until the network is dropped. A second call would otherwise overwrite State() and the
  // identifier in mid-retrieve and try to listen on a store port still in use.
  const std::lock_guard<std::mutex> lock(retrieveMutex);

  // A conforming PACS moves a study by its instance UID at the study level.
  AddOverrideKey("QueryRetrieveLevel=STUDY");
  AddOverrideKey("PatientID=" + patientID);
  AddOverrideKey("StudyInstanceUID=" + studyID);
  State().folder = QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData).string();
  // At least one second: a setting of 0 or -5 becomes 1, since a limit of 0 would make RunMove
  // give up at its first idle pass.
  State().dimseTimeout = std::max(1, ConfigManager::GetIntVariable("dicomTimeout"));
  State().peerAddresses = ResolveAddresses(peer);
  // Sub-association addresses are compared as numbers.
  dcmDisableGethostbyaddr.set(OFTrue);
  // Every socket read of the network layer (release and abort hand-shakes
  // included) waits no longer than the DIMSE limit.
  dcmSocketReceiveTimeout.set(State().dimseTimeout);

  OFLOG_DEBUG(Logger(), "$dcmtk: movescu v" OFFIS_DCMTK_VERSION " " OFFIS_DCMTK_RELEASEDATE " $");
  if (!dcmDataDict.isDictionaryLoaded()) {
    OFLOG_WARN(Logger(), "no data dictionary loaded, check environment variable: " << DCM_DICT_ENVIRONMENT_VARIABLE);
  }
  // With an error code the check returns false for a path that cannot be examined instead of
  // throwing.
  std::error_code error;
  if (State().folder.empty() || !std::filesystem::is_directory(State().folder, error)) {
    OFLOG_FATAL(Logger(), "specified output directory does not exist");
    return;
  }
  if (access(State().folder.c_str(), W_OK) != 0) {
    OFLOG_FATAL(Logger(), "specified output directory is not writeable");
    return;
  }

  T_ASC_Network* net = nullptr;
  // The association hand-shakes (an abort waits for the peer to close) are
  // bounded by the DIMSE limit too when it is the shorter one.
  const int acseTimeout = std::min(kAcseTimeout, State().dimseTimeout);
  // The port must be listening before the move is sent, because the PACS connects back while the
  // C-MOVE is still pending.
  OFCondition cond = ASC_initializeNetwork(NET_ACCEPTORREQUESTOR, static_cast<int>(storePort), acseTimeout, &net);
  if (cond.bad()) {
    Fatal("cannot create network: ", cond);
    return;
  }

  T_ASC_Parameters* params = nullptr;
  T_ASC_Association* assoc = nullptr;
  cond = ASC_createAssociationParameters(&params, kMaxPDU);
  if (cond.bad()) {
    Fatal("", cond);
  }
  if (params != nullptr) {
    ASC_setAPTitles(params, ownTitle.c_str(), peerTitle.c_str(), nullptr);
    char localHost[256] = {};
    gethostname(localHost, sizeof(localHost) - 1);
    const std::string peerAddress = peer + ":" + std::to_string(port);
    ASC_setPresentationAddresses(params, localHost, peerAddress.c_str());
    // Presentation context IDs have to be odd numbers, hence 1 and 3.
    cond = AddPresentationContext(params, 1, kFindModel);
    if (cond.good()) {
      cond = AddPresentationContext(params, 3, kMoveModel);
    }
    if (cond.bad()) {
      Fatal("", cond);
    }
    OFString text;
    OFLOG_DEBUG(Logger(), "Request Parameters:" << OFendl << ASC_dumpParameters(text, params, ASC_ASSOC_RQ));
    OFLOG_INFO(Logger(), "Requesting Association");
    cond = ASC_requestAssociation(net, params, &assoc);
    if (cond.bad()) {
      if (cond == DUL_ASSOCIATIONREJECTED) {
        T_ASC_RejectParameters reject;
        ASC_getRejectParameters(params, &reject);
        OFLOG_FATAL(Logger(), "Association Rejected:" << OFendl << ASC_printRejectParameters(text, &reject));
      } else {
        OFLOG_FATAL(Logger(), "Association Request Failed:" << OFendl << DimseCondition::dump(text, cond));
      }
    }
  }

  // A failed or rejected association ends the retrieve here: nothing can be
  // moved over it.
  if (cond.good() && assoc != nullptr) {
    OFString text;
    OFLOG_DEBUG(Logger(), "Association Parameters Negotiated:" << OFendl
                                                               << ASC_dumpParameters(text, assoc->params, ASC_ASSOC_AC));
    // Logged only; MoveSCU then finds no context for the move model and returns an error, which
    // leads to the abort below.
    if (ASC_countAcceptedPresentationContexts(assoc->params) == 0) {
      OFLOG_FATAL(Logger(), "No Acceptable Presentation Contexts");
    }
    OFLOG_INFO(Logger(), "Association Accepted (Max Send PDV: " << assoc->sendPDVLength << ")");

    cond = MoveSCU(assoc, net);
    if (cond == EC_Normal) {
      OFLOG_INFO(Logger(), "Releasing Association");
      cond = ASC_releaseAssociation(assoc);
      if (cond.bad()) {
        OFLOG_FATAL(Logger(), "Association Release Failed:");
        Fatal("", cond);
      }
    } else if (cond == DUL_PEERREQUESTEDRELEASE) {
      OFLOG_ERROR(Logger(), "Protocol Error: Peer requested release (Aborting)");
      OFLOG_INFO(Logger(), "Aborting Association");
      cond = ASC_abortAssociation(assoc);
      if (cond.bad()) {
        Fatal("Association Abort Failed: ", cond);
      }
    } else if (cond == DUL_PEERABORTEDASSOCIATION) {
      // The association is already gone, so there is nothing to release or abort.
      OFLOG_INFO(Logger(), "Peer Aborted Association");
    } else {
      OFLOG_ERROR(Logger(), "Move SCU Failed: " << DimseCondition::dump(text, cond));
      OFLOG_INFO(Logger(), "Aborting Association");
      cond = ASC_abortAssociation(assoc);
      if (cond.bad()) {
        Fatal("Association Abort Failed: ", cond);
      }
    }
  }

  // Destroying an association also frees the parameters it was requested with. They are freed on
  // their own only when no association was created; doing both would free them twice.
  if (assoc != nullptr) {
    cond = ASC_destroyAssociation(&assoc);
    if (cond.bad()) {
      Fatal("", cond);
    }
  } else if (params != nullptr) {
    ASC_destroyAssociationParameters(&params);
  }
  // Comes last, since the association uses the network. Every path that opened the network ends
  // here, because the early returns all come before that.
  cond = ASC_dropNetwork(&net);
  if (cond.bad()) {
    Fatal("", cond);
  }
}
