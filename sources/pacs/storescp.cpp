// The storage service of a retrieve: accepts the PACS's sub-associations,
// answers C-ECHO and writes every C-STORE into the receiving folder.
#include "pacs/detail/retrievestate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/dcmnet/diutil.h"

namespace pacs::detail {
namespace {

// Largest PDU, in bytes, that we offer to receive on a sub-association.
constexpr int kMaxPDU = 16384;

// Transfer syntaxes accepted on sub-associations, most preferred first; the
// machine's own byte order comes first of the two explicit ones.
std::vector<const char*> PreferredSyntaxes() {
  // Compressed syntaxes come before the plain ones, so the PACS can send images as it stores them.
  // No codec is needed for this, as the data set is written in the syntax it arrived in.
  std::vector<const char*> syntaxes = {
      UID_JPEG2000TransferSyntax,
      UID_JPEG2000LosslessOnlyTransferSyntax,
      UID_JPEGProcess2_4TransferSyntax,
      UID_JPEGProcess1TransferSyntax,
      UID_JPEGProcess14SV1TransferSyntax,
      UID_JPEGLSLossyTransferSyntax,
      UID_JPEGLSLosslessTransferSyntax,
      UID_RLELosslessTransferSyntax,
      UID_MPEG2MainProfileAtMainLevelTransferSyntax,
      UID_MPEG2MainProfileAtHighLevelTransferSyntax,
      UID_MPEG4HighProfileLevel4_1TransferSyntax,
      UID_MPEG4BDcompatibleHighProfileLevel4_1TransferSyntax,
      UID_MPEG4HighProfileLevel4_2_For2DVideoTransferSyntax,
      UID_MPEG4HighProfileLevel4_2_For3DVideoTransferSyntax,
      UID_MPEG4StereoHighProfileLevel4_2TransferSyntax,
      UID_HEVCMainProfileLevel5_1TransferSyntax,
      UID_HEVCMain10ProfileLevel5_1TransferSyntax,
      UID_DeflatedExplicitVRLittleEndianTransferSyntax,
      UID_LittleEndianExplicitTransferSyntax,
      UID_BigEndianExplicitTransferSyntax,
      UID_LittleEndianImplicitTransferSyntax,
  };
  if (gLocalByteOrder == EBO_BigEndian) {
    // Entries 18 and 19, counted from 0, are explicit little and big endian. Adding or removing an
    // entry above them means changing these indices.
    std::swap(syntaxes[18], syntaxes[19]);
  }
  return syntaxes;
}

// The time limit bounds the wait for the peer to close the connection. Setting the caller's
// pointer to null is what tells RunMove that the sub-association is over and lets SubOpCallback
// accept the next one.
void DropAssociation(T_ASC_Association** assoc) {
  ASC_dropSCPAssociation(*assoc, State().dimseTimeout);
  ASC_destroyAssociation(assoc);
  *assoc = nullptr;
}

// The peer's address as the network layer reports it (numeric: the retrieve
// turns reverse look-ups off).
bool FromPacsHost(T_ASC_Association* assoc) {
  const std::string address = assoc->params->DULparams.callingPresentationAddress;
  const auto& allowed = State().peerAddresses;
  // A plain text comparison, which works because both sides are in numeric form. An empty list,
  // left by a failed look-up, matches nothing.
  return std::find(allowed.begin(), allowed.end(), address) != allowed.end();
}

// Leaves *assoc set only when the sub-association has been acknowledged; refusal and failure both
// end with it null. No command is read here, that is left to later calls.
void AcceptSubAssoc(T_ASC_Network* net, T_ASC_Association** assoc) {
  OFCondition cond = ASC_receiveAssociation(net, assoc, kMaxPDU, nullptr, nullptr, OFFalse, DUL_NOBLOCK,
                                            State().dimseTimeout);
  if (cond.good()) {
    OFLOG_INFO(Logger(), "Sub-Association Received");
    OFString text;
    OFLOG_DEBUG(Logger(), "Parameters:" << OFendl << ASC_dumpParameters(text, (*assoc)->params, ASC_ASSOC_RQ));
    // Only the PACS we asked may deliver into the receiving folder.
    if (!FromPacsHost(*assoc)) {
      OFLOG_ERROR(Logger(), "Sub-Association refused: " << (*assoc)->params->DULparams.callingPresentationAddress
                                                          << " is not an address of the PACS host");
      T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                       ASC_REASON_SU_NOREASON};
      ASC_rejectAssociation(*assoc, &reject);
      DropAssociation(assoc);
      return;
    }
    std::vector<const char*> syntaxes = PreferredSyntaxes();
    const char* verification[] = {UID_VerificationSOPClass};
    // Contexts are accepted in two passes, first verification for C-ECHO and then the storage
    // classes DCMTK knows. A proposed class found in neither list stays unaccepted.
    cond = ASC_acceptContextsWithPreferredTransferSyntaxes((*assoc)->params, verification, 1, syntaxes.data(),
                                                           static_cast<int>(syntaxes.size()));
    if (cond.good()) {
      cond = ASC_acceptContextsWithPreferredTransferSyntaxes(
          (*assoc)->params, dcmAllStorageSOPClassUIDs, numberOfDcmAllStorageSOPClassUIDs, syntaxes.data(),
          static_cast<int>(syntaxes.size()));
    }
  }
  if (cond.good()) {
    cond = ASC_acknowledgeAssociation(*assoc);
  }
  if (cond.good()) {
    OFLOG_INFO(Logger(), "Sub-Association Acknowledged (Max Send PDV: " << (*assoc)->sendPDVLength << ")");
    // The sub-association is kept even so; it ends when the peer releases or aborts it, or when
    // RunMove's time limit runs out.
    if (ASC_countAcceptedPresentationContexts((*assoc)->params) == 0) {
      OFLOG_INFO(Logger(), "    (but no valid presentation contexts)");
    }
    OFString text;
    OFLOG_DEBUG(Logger(), ASC_dumpParameters(text, (*assoc)->params, ASC_ASSOC_AC));
    return;
  }
  OFString text;
  OFLOG_ERROR(Logger(), DimseCondition::dump(text, cond));
  // Shared by failures in receiving, negotiating and acknowledging. A failed receive may or may
  // not have created the association, hence the test.
  if (*assoc != nullptr) {
    DropAssociation(assoc);
  }
}

OFCondition EchoSCP(T_ASC_Association* assoc, T_DIMSE_Message* msg, T_ASC_PresentationContextID presID) {
  if (Logger().isEnabledFor(OFLogger::DEBUG_LOG_LEVEL)) {
    OFString text;
    OFLOG_INFO(Logger(), "Received Echo Request");
    OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, msg->msg.CEchoRQ, DIMSE_INCOMING, nullptr, presID));
  } else {
    OFLOG_INFO(Logger(), "Received Echo Request (MsgID " << msg->msg.CEchoRQ.MessageID << ")");
  }
  // A failed send is returned to SubOpSCP, which then ends the sub-association.
  OFCondition cond = DIMSE_sendEchoResponse(assoc, presID, &msg->msg.CEchoRQ, STATUS_Success, nullptr);
  if (cond.bad()) {
    OFString text;
    OFLOG_ERROR(Logger(), "Echo SCP Failed: " << DimseCondition::dump(text, cond));
  }
  return cond;
}

// Reaches StoreSCPCallback through its untyped data pointer. It owns neither pointer; both objects
// outlive the DIMSE_storeProvider call that uses them.
struct StoreContext {
  T_ASC_Association* assoc = nullptr;
  DcmFileFormat* file = nullptr;
  std::string fileName;  // empty when the announced UIDs cannot name a file
};

// Writes the data set to a private temporary file beside the target, flushes
// it and renames it into place, so a reader never sees half a file.
bool WriteAtomically(DcmFileFormat& file, const std::string& target, E_TransferSyntax xfer) {
  // mkstemp replaces the six X's, so "CT.1.2.3" might be written as "CT.1.2.3.partAb12Cd". Keeping
  // it in the target's folder keeps both on one file system, which rename() needs to be a single
  // step.
  std::string temp = target + ".partXXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    return false;
  }
  // Only the reserved name is needed, as saveFile opens the file again by its path.
  close(fd);
  bool ok = file.saveFile(temp.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL, EPD_noChange,
                          0, 0, EWM_fileformat)
                .good();
  if (ok) {
    // fsync() works on the file and not on the descriptor that wrote it, so a read-only one will
    // do. Renaming without the flush could leave the final name on incomplete data after a system
    // crash.
    const int sync = open(temp.c_str(), O_RDONLY);
    ok = sync >= 0 && fsync(sync) == 0;
    if (sync >= 0) {
      close(sync);
    }
  }
  // Skipped if saving or flushing failed, so an existing file under the target name is replaced
  // only by a complete one.
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
  }
  return ok;
}

// DIMSE_storeProvider calls this at the start, during and at the end of a transfer. The file is
// written in the end call, and the status set in rsp is what the PACS gets as its answer.
void StoreSCPCallback(void* data, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ* req, char* /*imageFileName*/,
                      DcmDataset** imageDataSet, T_DIMSE_C_StoreRSP* rsp, DcmDataset** statusDetail) {
  static OFLogger progressLogger = OFLog::getLogger("dcmtk.apps.movescu.progress");
  // Marks are printed only when the effective level is exactly INFO; at DEBUG they would run into
  // the detailed output.
  if (progressLogger.getChainedLogLevel() == OFLogger::INFO_LOG_LEVEL) {
    switch (progress->state) {
      case DIMSE_StoreBegin:
        std::fputs("RECV: ", stdout);
        break;
      case DIMSE_StoreEnd:
        std::fputs("\n", stdout);
        break;
      default:
        std::fputc('.', stdout);
        break;
    }
    std::fflush(stdout);
  }
  // Until the end state the data set is still incomplete.
  if (progress->state != DIMSE_StoreEnd || imageDataSet == nullptr || *imageDataSet == nullptr) {
    return;
  }
  auto* context = static_cast<StoreContext*>(data);
  *statusDetail = nullptr;
  if (context->fileName.empty()) {
    // The announced UIDs would not give a plain file name in the folder.
    OFLOG_ERROR(Logger(), "bad SOP Instance UID in store request: \"" << req->AffectedSOPInstanceUID << "\"");
    rsp->DimseStatus = STATUS_STORE_Error_CannotUnderstand;
    return;
  }
  const std::string path = (std::filesystem::path(State().folder) / context->fileName).string();
  std::error_code error;
  // Only decides whether to warn. The error code overload does not throw, and an error reads as
  // "not there".
  if (std::filesystem::exists(path, error)) {
    OFLOG_WARN(Logger(), "DICOM file already exists, overwriting: " << path);
  }
  // Saving in the syntax of arrival avoids any conversion of the pixel data.
  const E_TransferSyntax xfer = (*imageDataSet)->getOriginalXfer();
  if (!WriteAtomically(*context->file, path, xfer)) {
    OFLOG_ERROR(Logger(), "cannot write DICOM file: " << path);
    rsp->DimseStatus = STATUS_STORE_Refused_OutOfResources;
    return;
  }
  if (rsp->DimseStatus == STATUS_Success) {
    // The identifiers inside the data set must equal those announced in the command. The file is
    // already in place by now: a mismatch changes the status sent to the PACS but does not remove
    // the file.
    DIC_UI sopClass;
    DIC_UI sopInstance;
    if (!DU_findSOPClassAndInstanceInDataSet(*imageDataSet, sopClass, sizeof(sopClass), sopInstance,
                                             sizeof(sopInstance), OFFalse)) {
      OFLOG_FATAL(Logger(), "bad DICOM file: " << context->fileName);
      rsp->DimseStatus = STATUS_STORE_Error_CannotUnderstand;
    } else if (std::strcmp(sopClass, req->AffectedSOPClassUID) != 0 ||
               std::strcmp(sopInstance, req->AffectedSOPInstanceUID) != 0) {
      rsp->DimseStatus = STATUS_STORE_Error_DataSetDoesNotMatchSOPClass;
    }
  }
}

// The return value tells only whether the exchange worked. A file that could not be written is
// reported in the response status, so the sub-association stays open for the next instance.
OFCondition StoreSCP(T_ASC_Association* assoc, T_DIMSE_Message* msg, T_ASC_PresentationContextID presID) {
  T_DIMSE_C_StoreRQ* req = &msg->msg.CStoreRQ;
  const char* modality = dcmSOPClassUIDToModality(req->AffectedSOPClassUID);
  StoreContext context;
  context.assoc = assoc;
  // A valid UID holds nothing but digits and dots, so the name built from it cannot contain a
  // slash and point outside the folder.
  if (IsValidUID(req->AffectedSOPInstanceUID)) {
    // A CT image with UID 1.2.3 becomes "CT.1.2.3"; a class without a known modality gets "OT".
    // The same instance sent twice maps to the same name, and the later one replaces the earlier.
    context.fileName = std::string(modality != nullptr ? modality : "OT") + "." + req->AffectedSOPInstanceUID;
  }
  if (Logger().isEnabledFor(OFLogger::DEBUG_LOG_LEVEL)) {
    OFString text;
    OFLOG_INFO(Logger(), "Received Store Request");
    OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, *req, DIMSE_INCOMING, nullptr, presID));
  } else {
    OFLOG_INFO(Logger(), "Received Store Request (MsgID " << req->MessageID << ", "
                                                          << (modality != nullptr ? modality : "OT") << ")");
  }
  DcmFileFormat file;
  file.getMetaInfo()->putAndInsertString(DCM_SourceApplicationEntityTitle, assoc->params->DULparams.callingAPTitle);
  context.file = &file;
  // The data set stays owned by file. The provider fills it in place, so the callback can save
  // file with both the meta header and the received data.
  DcmDataset* dataset = file.getDataset();
  OFCondition cond = DIMSE_storeProvider(assoc, presID, req, nullptr, OFTrue, &dataset, StoreSCPCallback, &context,
                                         DIMSE_NONBLOCKING, State().dimseTimeout);
  if (cond.bad()) {
    // Nothing was written: files are written only once the whole data set is in.
    OFString text;
    OFLOG_ERROR(Logger(), "Store SCP Failed: " << DimseCondition::dump(text, cond));
  }
  return cond;
}

// Serves one command per call and then returns, so RunMove can look at the move's own responses
// between two instances.
void SubOpSCP(T_ASC_Association** assoc) {
  if (!ASC_dataWaiting(*assoc, 0)) {
    return;
  }
  T_DIMSE_Message msg;
  T_ASC_PresentationContextID presID = 0;
  OFCondition cond =
      DIMSE_receiveCommand(*assoc, DIMSE_NONBLOCKING, State().dimseTimeout, &presID, &msg, nullptr);
  // The handlers put their result into the same cond as the receive, so the branches at the end
  // cover errors from either.
  if (cond == EC_Normal) {
    switch (msg.CommandField) {
      case DIMSE_C_STORE_RQ:
        cond = StoreSCP(*assoc, &msg, presID);
        break;
      case DIMSE_C_ECHO_RQ:
        cond = EchoSCP(*assoc, &msg, presID);
        break;
      default: {
        char field[8];
        // Four hex digits and the terminator fit in the buffer: C-FIND, 0x0020, is shown as 0020.
        std::snprintf(field, sizeof(field), "%04x", static_cast<unsigned>(msg.CommandField));
        OFLOG_ERROR(Logger(), "Expected C-ECHO or C-STORE request but received DIMSE command 0x" << field);
        OFString text;
        OFLOG_DEBUG(Logger(), DIMSE_dumpMessage(text, msg, DIMSE_INCOMING, nullptr, presID));
        // Not a network error, but it makes the last branch below abort the sub-association.
        cond = DIMSE_BADCOMMANDTYPE;
        break;
      }
    }
  }
  // The normal end: the PACS asks for release when it has finished sending, and receiveCommand
  // reports that as a condition.
  if (cond == DUL_PEERREQUESTEDRELEASE) {
    ASC_acknowledgeRelease(*assoc);
    DropAssociation(assoc);
  } else if (cond == DUL_PEERABORTEDASSOCIATION) {
    DropAssociation(assoc);
  } else if (cond != EC_Normal) {
    OFString text;
    OFLOG_ERROR(Logger(), "DIMSE failure (aborting sub-association): " << DimseCondition::dump(text, cond));
    ASC_abortAssociation(*assoc);
    DropAssociation(assoc);
  }
}

}  // namespace

// Accepts 1 to 64 characters made of digit groups separated by single dots; uid must not be null.
// Leading zeros in a group are not checked, so "1.02" passes.
bool IsValidUID(const char* uid) {
  const size_t length = std::strlen(uid);
  if (length == 0 || length > 64) {
    return false;
  }
  bool digitBefore = false;
  for (size_t i = 0; i < length; ++i) {
    if (uid[i] >= '0' && uid[i] <= '9') {
      digitBefore = true;
    } else if (uid[i] == '.' && digitBefore) {
      // A dot needs a digit right before it: ".1" fails at the first character and "1..2" at the
      // second dot.
      digitBefore = false;
    } else {
      return false;
    }
  }
  // False after a trailing dot, so "1.2." is refused while "1.2" is accepted.
  return digitBefore;
}

// The caller's pointer is the whole state: null means accept a new sub-association, anything else
// means serve the open one. The caller should first see that something is waiting, as RunMove
// does.
void SubOpCallback(void* /*data*/, T_ASC_Network* net, T_ASC_Association** subAssoc) {
  if (net == nullptr) {
    return;
  }
  if (*subAssoc == nullptr) {
    AcceptSubAssoc(net, subAssoc);
  } else {
    SubOpSCP(subAssoc);
  }
}

}  // namespace pacs::detail
