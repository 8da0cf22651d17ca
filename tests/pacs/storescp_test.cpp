// The storage service of the retrieve against a small scripted PACS on
// DCMTK's network layer: it accepts our C-MOVE, opens one sub-association to
// the store port, runs its script of sub-operations on it and records what
// the store service answered.
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "configsettings/configmanager.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/dcmnet/dul.h"
#include "pacs/movescu.h"
#include "pacs/pacstesting.h"
#include "platform/thread.h"
#include "support/temphome.h"

namespace {

// Plays the PACS inside the test process, on a thread of its own, while the test thread runs the
// real retrieve against it. ScriptedPacs accepts one association, reads the C-MOVE and its
// identifier, connects back to the store port, runs its steps there in order and then answers the
// move. Each step leaves one number, a DIMSE status or a negative marker, which the tests compare
// along with the files in the receiving folder and the log. The results are shared between the two
// threads without a lock, so the accessors join the PACS thread first and belong after the
// retrieve.
constexpr int kWait = 15;  // seconds; every wait of the scripted PACS
constexpr const char* kOwnTitle = "VOXENTA";
// In order of preference, explicit before implicit. The same list serves for accepting the move
// association and for proposing the sub-association.
const char* const kSyntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};

// Good for a single retrieve: the thread ends after one association, and a second retrieve would
// need a new object.
class ScriptedPacs {
 public:
  // RawStore: a C-STORE command written by hand, for announced UIDs that
  // DCMTK's message structures cannot hold.
  enum class Op { Store, Echo, NEventReport, RawStore };
  // Echo and NEventReport ignore both strings, and RawStore ignores inData.
  struct Step {
    Op op;
    std::string announced;  // Affected SOP Instance UID of a store
    std::string inData;     // SOP Instance UID in its data set (empty: the announced one)
  };
  // Both markers are negative, so they cannot collide with a DIMSE status, which is an unsigned
  // 16-bit value.
  static constexpr int kFailed = -1;
  static constexpr int kAborted = -2;

  // The port is already listening when the constructor returns, because the network is opened
  // before the thread starts. A retrieve may therefore connect at once, even if Serve has not yet
  // reached its accept call.
  ScriptedPacs(std::vector<Step> steps, int storePort) : m_steps(std::move(steps)), m_storePort(storePort) {
    m_port = pacstest::FreePort();
    EXPECT_TRUE(ASC_initializeNetwork(NET_ACCEPTORREQUESTOR, m_port, kWait, &m_net).good());
    m_thread = Platform::StartThread("scriptedpacs", [this] { Serve(); });
  }
  // The thread has to end before the network is dropped, since Serve and RunScript use m_net.
  // Destroying a std::thread that is still joinable would also terminate the program.
  ~ScriptedPacs() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
    ASC_dropNetwork(&m_net);
  }

  int Port() const { return m_port; }
  // Once the retrieve has returned: the status of each step, kFailed or
  // kAborted (the sub-association was aborted by the receiver).
  std::vector<int> Results() {
    // Joining makes the thread's writes visible here. The check lets both accessors and the
    // destructor follow one another, as a thread can be joined only once.
    if (m_thread.joinable()) {
      m_thread.join();
    }
    return m_results;
  }
  bool SubAssociationRejected() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
    return m_rejected;
  }

 private:
  void Serve() {
    T_ASC_Association* assoc = nullptr;
    // Gives up after kWait when no retrieve connects. The results then stay empty, and a join
    // returns instead of hanging.
    if (ASC_receiveAssociation(m_net, &assoc, 16384, nullptr, nullptr, OFFalse, DUL_NOBLOCK, kWait).bad()) {
      if (assoc != nullptr) {
        ASC_destroyAssociation(&assoc);
      }
      return;
    }
    const char* models[] = {UID_MOVEPatientRootQueryRetrieveInformationModel,
                            UID_FINDPatientRootQueryRetrieveInformationModel};
    ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, models, 2, const_cast<const char**>(kSyntaxes), 2);
    ASC_acknowledgeAssociation(assoc);
    T_DIMSE_Message move;
    T_ASC_PresentationContextID presID = 0;
    if (DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, kWait, &presID, &move, nullptr).good() &&
        move.CommandField == DIMSE_C_MOVE_RQ) {
      DcmDataset* identifier = nullptr;
      // The identifier is not used, but it must be read off the association, or it would stand in
      // the way of the release request awaited further down.
      DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, kWait, &presID, &identifier, nullptr, nullptr);
      delete identifier;
      // Runs between the move request and its response, so the sub-operations reach the store
      // service while the retrieve is still waiting for its move to finish.
      RunScript();
      T_DIMSE_C_MoveRSP response;
      std::memset(&response, 0, sizeof(response));
      // Success whatever the steps returned, so a final Success in the retrieve's log says nothing
      // about the single stores.
      response.DimseStatus = STATUS_Success;
      response.DataSetType = DIMSE_DATASET_NULL;
      DIMSE_sendMoveResponse(assoc, presID, &move.msg.CMoveRQ, &response, nullptr, nullptr);
      T_DIMSE_Message release;
      // DCMTK reports the peer's wish to release as the condition of a receive call, not as a
      // message, so this comparison is the expected way out.
      if (DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, kWait, &presID, &release, nullptr) ==
          DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(assoc);
      }
    }
    // Gives the peer up to kWait to close the connection before the association is destroyed.
    ASC_dropSCPAssociation(assoc, kWait);
    ASC_destroyAssociation(&assoc);
  }

  void RunScript() {
    T_ASC_Parameters* params = nullptr;
    ASC_createAssociationParameters(&params, 16384);
    ASC_setAPTitles(params, "PACS", kOwnTitle, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(m_storePort);
    ASC_setPresentationAddresses(params, "localhost", address.c_str());
    // Presentation context IDs must be odd. The stores and the event report are sent on ID 1,
    // which WritePDV also has fixed, so the two places must stay in step.
    ASC_addPresentationContext(params, 1, UID_CTImageStorage, const_cast<const char**>(kSyntaxes), 2);
    ASC_addPresentationContext(params, 3, UID_VerificationSOPClass, const_cast<const char**>(kSyntaxes), 2);
    T_ASC_Association* sub = nullptr;
    const OFCondition cond = ASC_requestAssociation(m_net, params, &sub);
    if (cond.bad()) {
      // True for a rejection by the store service alone; a connection that fails in another way
      // leaves it false. No step is recorded in either case.
      m_rejected = cond == DUL_ASSOCIATIONREJECTED;
      // Once an association exists it owns the parameters and frees them with itself. Without one
      // they still have to be freed here.
      if (sub != nullptr) {
        ASC_destroyAssociation(&sub);
      } else {
        ASC_destroyAssociationParameters(&params);
      }
      return;
    }
    bool open = true;
    for (const Step& step : m_steps) {
      // After an abort the remaining steps are not sent but still recorded as kFailed, so
      // results[i] stays the answer to step i. A step that merely failed does not end the script.
      const int result = open ? RunStep(sub, step) : kFailed;
      open = open && result != kAborted;
      m_results.push_back(result);
    }
    // A release needs a peer that answers, so after an abort the connection is simply dropped.
    if (open) {
      ASC_releaseAssociation(sub);
    } else {
      ASC_dropAssociation(sub);
    }
    ASC_destroyAssociation(&sub);
  }

  // Returns the status the store service answered with, kAborted if it aborted the
  // sub-association, or kFailed for other errors. An echo reports any error as kFailed.
  int RunStep(T_ASC_Association* sub, const Step& step) {
    // Message IDs count up from 1 on a new association, which is why the echo in the first step is
    // logged as MsgID 1.
    const DIC_US id = sub->nextMsgID++;
    if (step.op == Op::Echo) {
      DIC_US status = 0;
      DcmDataset* detail = nullptr;
      const OFCondition cond = DIMSE_echoUser(sub, id, DIMSE_NONBLOCKING, kWait, &status, &detail);
      delete detail;
      return cond.good() ? status : kFailed;
    }
    // A valid DIMSE request that a storage service does not expect. It travels on the CT context,
    // so it is the command and not the context that gets refused.
    if (step.op == Op::NEventReport) {
      T_DIMSE_Message message;
      std::memset(&message, 0, sizeof(message));
      message.CommandField = DIMSE_N_EVENT_REPORT_RQ;
      T_DIMSE_N_EventReportRQ& report = message.msg.NEventReportRQ;
      report.MessageID = id;
      OFStandard::strlcpy(report.AffectedSOPClassUID, UID_CTImageStorage, sizeof(report.AffectedSOPClassUID));
      OFStandard::strlcpy(report.AffectedSOPInstanceUID, "1.2.3", sizeof(report.AffectedSOPInstanceUID));
      report.EventTypeID = 1;
      report.DataSetType = DIMSE_DATASET_NULL;
      if (DIMSE_sendMessageUsingMemoryData(sub, 1, &message, nullptr, nullptr, nullptr, nullptr).bad()) {
        return kFailed;
      }
      T_DIMSE_Message answer;
      T_ASC_PresentationContextID presID = 0;
      // Only an abort counts as the expected reaction; even a well-formed answer gives kFailed.
      return DIMSE_receiveCommand(sub, DIMSE_NONBLOCKING, kWait, &presID, &answer, nullptr) ==
                     DUL_PEERABORTEDASSOCIATION
                 ? kAborted
                 : kFailed;
    }
    if (step.op == Op::RawStore) {
      return RawStore(sub, id, step.announced);
    }
    DcmDataset data;
    data.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data.putAndInsertString(DCM_SOPInstanceUID, (step.inData.empty() ? step.announced : step.inData).c_str());
    data.putAndInsertString(DCM_Modality, "CT");
    data.putAndInsertString(DCM_PatientID, "P");
    T_DIMSE_C_StoreRQ request;
    std::memset(&request, 0, sizeof(request));
    request.MessageID = id;
    OFStandard::strlcpy(request.AffectedSOPClassUID, UID_CTImageStorage, sizeof(request.AffectedSOPClassUID));
    // The field holds 64 characters and a terminator. A UID of 64 fits whole, but one of 70 would
    // be cut to 64 here, so such a UID has to go through RawStore.
    OFStandard::strlcpy(request.AffectedSOPInstanceUID, step.announced.c_str(),
                        sizeof(request.AffectedSOPInstanceUID));
    request.DataSetType = DIMSE_DATASET_PRESENT;
    request.Priority = DIMSE_PRIORITY_MEDIUM;
    T_DIMSE_C_StoreRSP response;
    std::memset(&response, 0, sizeof(response));
    DcmDataset* detail = nullptr;
    const OFCondition cond = DIMSE_storeUser(sub, 1, &request, nullptr, &data, nullptr, nullptr, DIMSE_NONBLOCKING,
                                             kWait, &response, &detail);
    delete detail;
    if (cond == DUL_PEERABORTEDASSOCIATION) {
      return kAborted;
    }
    return cond.good() ? response.DimseStatus : kFailed;
  }

  // The bytes of a data set in the transfer syntax, as one PDV carries them.
  static std::string Encode(DcmDataset& data, E_TransferSyntax xfer) {
    // The process ID keeps test processes running side by side apart. Within one process the name
    // is reused, so two calls must not overlap.
    const std::string file = std::filesystem::temp_directory_path() / ("rawpdv-" + std::to_string(getpid()));
    data.saveFile(file.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    return bytes;
  }

  static bool WritePDV(T_ASC_Association* sub, std::string& bytes, DUL_DATAPDV type) {
    // Sends everything as one fragment marked as the last, on presentation context 1.
    DUL_PDV pdv{bytes.size(), 1, type, OFTrue, bytes.data()};
    DUL_PDVLIST list{};
    list.count = 1;
    list.pdv = &pdv;
    return DUL_WritePDVs(&sub->DULassociation, &list).good();
  }

  int RawStore(T_ASC_Association* sub, DIC_US id, const std::string& announced) {
    DcmDataset command;
    command.putAndInsertUint16(DCM_CommandField, DIMSE_C_STORE_RQ);
    command.putAndInsertString(DCM_AffectedSOPClassUID, UID_CTImageStorage);
    command.putAndInsertUint16(DCM_MessageID, id);
    command.putAndInsertUint16(DCM_Priority, 0);
    // Any value other than 0x0101 announces that a data set follows the command.
    command.putAndInsertUint16(DCM_CommandDataSetType, 0);
    command.putAndInsertString(DCM_AffectedSOPInstanceUID, announced.c_str());
    DcmDataset data;
    data.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data.putAndInsertString(DCM_SOPInstanceUID, announced.c_str());
    // DICOM fixes implicit little endian for commands whatever was negotiated; the data set uses
    // the first syntax proposed for the context.
    std::string commandBytes = Encode(command, EXS_LittleEndianImplicit);
    std::string dataBytes = Encode(data, EXS_LittleEndianExplicit);
    if (!WritePDV(sub, commandBytes, DUL_COMMANDPDV)) {
      return kFailed;
    }
    // The result is left aside because the receiver may already have aborted on the command. The
    // receive below then reports that abort.
    WritePDV(sub, dataBytes, DUL_DATASETPDV);
    T_DIMSE_Message answer;
    T_ASC_PresentationContextID presID = 0;
    const OFCondition cond = DIMSE_receiveCommand(sub, DIMSE_NONBLOCKING, kWait, &presID, &answer, nullptr);
    if (cond == DUL_PEERABORTEDASSOCIATION) {
      return kAborted;
    }
    return cond.good() && answer.CommandField == DIMSE_C_STORE_RSP ? answer.msg.CStoreRSP.DimseStatus : kFailed;
  }

  std::vector<Step> m_steps;
  int m_storePort;
  int m_port = 0;
  T_ASC_Network* m_net = nullptr;
  std::thread m_thread;
  std::vector<int> m_results;
  bool m_rejected = false;
};

class StoreServiceTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_tempDCM = pacstest::MakeTempDCM();
    m_storePort = pacstest::FreePort();
    // Shorter than the 15 seconds of kWait, so when both sides wait, the retrieve gives up before
    // the scripted PACS does.
    ConfigManager::SetVariable("dicomTimeout", 5);
  }

  // Patient and study are arbitrary, since the script runs without looking at the identifier. The
  // host can differ from the address the PACS delivers from.
  void Retrieve(const ScriptedPacs& pacs, const char* host = "127.0.0.1") {
    RetrieveDICOM(host, static_cast<unsigned>(pacs.Port()), "PACS", static_cast<unsigned>(m_storePort), kOwnTitle,
                  "P", "1.2.826.0.1.3680043.8.498.9");
  }

  std::string m_tempDCM;
  int m_storePort = 0;
};

using Op = ScriptedPacs::Op;

TEST_F(StoreServiceTest, EachSubOperationGetsTheStatusItsContentCalls) {
  const std::string good = "1.2.826.0.1.3680043.8.498.1";
  // 64 characters is the longest UID that DICOM allows.
  const std::string longest(64, '1');
  struct Case {
    ScriptedPacs::Step step;
    int status;
  };
  // The steps share one sub-association and run in this order. The second store of the same UID
  // needs the first one's file to overwrite, and the event report must come last because its abort
  // would turn later steps into kFailed.
  const Case cases[] = {
      {{Op::Echo, "", ""}, STATUS_Success},
      {{Op::Store, good, ""}, STATUS_Success},
      {{Op::Store, good, ""}, STATUS_Success},  // overwrites, with a warning
      {{Op::Store, longest, ""}, STATUS_Success},
      // Kept, as the PACS was told: the data set is not the announced instance.
      {{Op::Store, "1.2.3.4", "1.2.3.5"}, STATUS_STORE_Error_DataSetDoesNotMatchSOPClass},
      // Announced UIDs that would not give a plain file name in the folder.
      {{Op::Store, "1.2/3", ""}, STATUS_STORE_Error_CannotUnderstand},
      {{Op::Store, "..", ""}, STATUS_STORE_Error_CannotUnderstand},
      {{Op::Store, "1..2", ""}, STATUS_STORE_Error_CannotUnderstand},
      {{Op::Store, "../../escaped", ""}, STATUS_STORE_Error_CannotUnderstand},
      {{Op::Store, "1.2.", ""}, STATUS_STORE_Error_CannotUnderstand},
      // The sub-association still serves after refusals.
      {{Op::Store, "1.2.3.6", ""}, STATUS_Success},
      {{Op::NEventReport, "", ""}, ScriptedPacs::kAborted},
  };
  std::vector<ScriptedPacs::Step> steps;
  for (const Case& c : cases) {
    steps.push_back(c.step);
  }
  pacstest::RetrieveLog log;
  ScriptedPacs pacs(steps, m_storePort);
  Retrieve(pacs);
  const std::vector<int> results = pacs.Results();
  // Fatal, because the loop below uses the index of a result to look up its case.
  ASSERT_EQ(results.size(), std::size(cases)) << log.Text();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].status)
        << "step " << i << " (" << cases[i].step.announced << ")\n"
        << log.Text();
  }
  std::vector<std::string> expected = {"CT." + good, "CT." + longest, "CT.1.2.3.4", "CT.1.2.3.6"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pacstest::Names(m_tempDCM), expected);
  EXPECT_FALSE(std::filesystem::exists(m_tempDCM + "/../../escaped"));
  EXPECT_EQ(log.Count("DICOM file already exists, overwriting: "), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("Received Echo Request (MsgID 1)")) << log.Text();
  EXPECT_TRUE(log.Contains("Expected C-ECHO or C-STORE request but received DIMSE command 0x0100")) << log.Text();
  EXPECT_TRUE(log.Contains("DIMSE failure (aborting sub-association): ")) << log.Text();
  EXPECT_TRUE(log.Contains("Received Final Move Response (Success)")) << log.Text();
}

TEST_F(StoreServiceTest, InstanceThatCannotBeWrittenLeavesNothingBehind) {
  const std::string uid = "1.2.826.0.1.3680043.8.498.2";
  // A folder where the file would go: the rename into place fails.
  std::filesystem::create_directory(m_tempDCM + "/CT." + uid);
  pacstest::RetrieveLog log;
  // The second store shows that a failed write does not end the sub-association.
  ScriptedPacs pacs({{Op::Store, uid, ""}, {Op::Store, "1.2.3.7", ""}}, m_storePort);
  Retrieve(pacs);
  EXPECT_EQ(pacs.Results(), (std::vector<int>{STATUS_STORE_Refused_OutOfResources, STATUS_Success})) << log.Text();
  EXPECT_TRUE(log.Contains("cannot write DICOM file: " + m_tempDCM + "/CT." + uid)) << log.Text();
  // The folder made above is listed too. An exact list also rules out a temporary file left beside
  // it.
  EXPECT_EQ(pacstest::Names(m_tempDCM), (std::vector<std::string>{"CT.1.2.3.7", "CT." + uid}));
  EXPECT_TRUE(std::filesystem::is_empty(m_tempDCM + "/CT." + uid));
}

TEST_F(StoreServiceTest, SubAssociationFromAnotherHostIsRefused) {
  // The PACS is addressed as 127.0.0.2 but delivers from 127.0.0.1.
  pacstest::RetrieveLog log;
  // The store is never sent: the refusal comes while the sub-association is being requested,
  // before the first step.
  ScriptedPacs pacs({{Op::Store, "1.2.3.8", ""}}, m_storePort);
  Retrieve(pacs, "127.0.0.2");
  EXPECT_TRUE(pacs.SubAssociationRejected()) << log.Text();
  EXPECT_TRUE(log.Contains("Sub-Association refused: 127.0.0.1")) << log.Text();
  EXPECT_TRUE(pacstest::Names(m_tempDCM).empty());
}

TEST_F(StoreServiceTest, OverlongAnnouncedUIDIsRefusedWithoutAFile) {
  // 70 characters: the network layer cannot parse the command, so the
  // sub-association is aborted and nothing is written.
  pacstest::RetrieveLog log;
  // Sent as RawStore so that all 70 characters reach the store service.
  ScriptedPacs pacs({{Op::RawStore, std::string(70, '1'), ""}}, m_storePort);
  Retrieve(pacs);
  EXPECT_EQ(pacs.Results(), (std::vector<int>{ScriptedPacs::kAborted})) << log.Text();
  EXPECT_TRUE(log.Contains("DIMSE failure (aborting sub-association): ")) << log.Text();
  EXPECT_TRUE(pacstest::Names(m_tempDCM).empty());
}

}  // namespace
