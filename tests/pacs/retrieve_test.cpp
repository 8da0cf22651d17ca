// The retrieve against DCMTK's dcmqrscp as the PACS, on 127.0.0.1 with free
// ports, storing into a private temporary folder, strict on the move
// identifier (--check-move).
#include "pacs/movescu.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>

#include "configsettings/configmanager.h"
#include "pacs/pacstesting.h"
#include "support/python.h"
#include "support/temphome.h"

// Runs whole retrieves and judges them from outside, by the file names in the receiving folder and
// by the captured log text. A test writes small studies under its temporary home, loads them into
// a PACS that was given the fixture's store port, starts a log capture and then calls the
// retrieve, which returns when it has ended. Both sides share the store port: the PACS delivers to
// it while the retrieve listens on it. The last test goes through the host executable instead, so
// its settings must be saved before that process starts.
extern char** environ;

namespace {

using pacstest::Names;
using vxtest::RunProcess;

using pacstest::Dcmqrscp;
using pacstest::ExpectedNames;
using pacstest::Instance;
using pacstest::kOwnTitle;
using pacstest::WriteStudy;

class RetrieveTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_tempDCM = pacstest::MakeTempDCM();
    m_storePort = pacstest::FreePort();
  }

  // Gives back no result, so a test reads the outcome from m_tempDCM and from a RetrieveLog that
  // it created before the call. The receiving folder is not an argument either; the retrieve finds
  // it by itself.
  void Retrieve(int pacsPort, const std::string& patient, const std::string& study,
                const std::string& pacsTitle = "PACS") {
    RetrieveDICOM("127.0.0.1", static_cast<unsigned>(pacsPort), pacsTitle, static_cast<unsigned>(m_storePort),
                  kOwnTitle, patient, study);
  }

  std::string m_tempDCM;
  int m_storePort = 0;
};

TEST_F(RetrieveTest, EveryInstanceOfTheStudyArrivesAsSent) {
  const std::string studyA = "1.2.826.0.1.3680043.8.498.7001";
  const std::string studyB = "1.2.826.0.1.3680043.8.498.7002";
  // The two studies differ in patient and in size, 5 and 2 instances, so files of the wrong study
  // would show up in the name comparisons.
  const auto a = WriteStudy(Home() + "/a", "PA", studyA, 5);
  const auto b = WriteStudy(Home() + "/b", "PB", studyB, 2);
  Dcmqrscp pacs(Home() + "/pacs", m_storePort);
  pacs.Load(a);
  pacs.Load(b);

  pacstest::RetrieveLog log;
  Retrieve(pacs.Port(), "PA", studyA);
  EXPECT_EQ(Names(m_tempDCM), ExpectedNames(a)) << log.Text();
  EXPECT_TRUE(log.Contains("Received Final Move Response (Success)")) << log.Text();

  // The files carry the PACS's AE title and the original pixels.
  std::vector<std::string> compare = {m_tempDCM};
  // Appends original and received path in turn behind the folder, which gives 1 + 2 * 5 = 11
  // entries.
  for (const auto& instance : a) {
    const std::string received = m_tempDCM + "/" + instance.modality + "." + instance.uid;
    const auto dump = RunProcess({"dcmdump", "-q", "+P", "0002,0016", received});
    EXPECT_NE(dump.output.find("(0002,0016) AE [PACS]"), std::string::npos) << dump.output;
    compare.push_back(instance.file);
    compare.push_back(received);
  }
  // The folder is sys.argv[1], so the script starts at argv[2] and takes even positions as
  // originals and odd ones as received files.
  const auto pixels = vxtest::RunPython(
      "import sys, numpy, pydicom\n"
      "args = sys.argv[2:]\n"
      "for original, received in zip(args[0::2], args[1::2]):\n"
      "    assert numpy.array_equal(pydicom.dcmread(original).pixel_array, pydicom.dcmread(received).pixel_array), received\n"
      "print('ok', len(args) // 2)\n",
      compare);
  EXPECT_ORACLE_OK(pixels);
  // The loop in the script would also pass on an empty list; the printed count shows that 10
  // paths, or 5 pairs, were compared.
  EXPECT_NE(pixels.output.find("ok 5"), std::string::npos) << pixels.output;

  // A second retrieve asks only for its own study.
  std::filesystem::remove_all(m_tempDCM);
  // The folder has to exist again before the next retrieve, which ends with an error when it is
  // missing.
  std::filesystem::create_directories(m_tempDCM);
  pacstest::RetrieveLog second;
  Retrieve(pacs.Port(), "PB", studyB);
  EXPECT_EQ(Names(m_tempDCM), ExpectedNames(b)) << second.Text();
  const std::string secondText = second.Text();
  // This check is fatal because substr would throw std::out_of_range if the marker were not found.
  ASSERT_NE(secondText.find("Request Identifiers:"), std::string::npos) << secondText;
  const std::string identifiers = secondText.substr(secondText.find("Request Identifiers:"));
  EXPECT_NE(identifiers.find(studyB), std::string::npos) << identifiers;
  EXPECT_EQ(identifiers.find(studyA), std::string::npos) << identifiers;
  // The brackets belong to the search text, since a bare PA would also match inside PACS.
  EXPECT_EQ(identifiers.find("[PA]"), std::string::npos) << identifiers;
}

TEST_F(RetrieveTest, FailedStartsEndTheRetrieve) {
  const std::string study = "1.2.826.0.1.3680043.8.498.7003";
  const auto instances = WriteStudy(Home() + "/s", "PS", study, 2);
  Dcmqrscp pacs(Home() + "/pacs", m_storePort);
  pacs.Load(instances);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    int port;
    const char* title;
    const char* expected;
  };
  // Listening socket of the first case, or -1 when there is none. The arrange function sets it by
  // reference and the loop closes it.
  int blocker = -1;
  // The order matters: the last case removes the receiving folder and nothing puts it back, so a
  // case added after it would run without one.
  const Case cases[] = {
      {"store port taken",
       [&] {
         blocker = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(static_cast<uint16_t>(m_storePort));
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // A failed ASSERT in here leaves the lambda, not the test, so the retrieve of this case
         // would still run.
         ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ASSERT_EQ(listen(blocker, 1), 0);
       },
       pacs.Port(), "PACS", "cannot create network: "},
      {"nothing listening", [] {}, pacstest::FreePort(), "PACS", "Association Request Failed:"},
      {"unknown called AE title", [] {}, pacs.Port(), "NOBODY", "Association Rejected:"},
      {"no receiving folder", [&] { std::filesystem::remove(m_tempDCM); }, pacs.Port(), "PACS",
       "specified output directory does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    pacstest::RetrieveLog log;
    Retrieve(c.port, "PS", study, c.title);
    EXPECT_TRUE(log.Contains(c.expected)) << log.Text();
    // Nothing is moved over an association that failed.
    EXPECT_FALSE(log.Contains("Association Accepted")) << log.Text();
    EXPECT_FALSE(log.Contains("Sending Move Request")) << log.Text();
    // In the last case the folder itself is gone, and Names has to report that as empty too.
    EXPECT_TRUE(Names(m_tempDCM).empty());
    // Frees the store port before the next case, which would otherwise fail on the taken port
    // instead of on its own cause.
    if (blocker >= 0) {
      close(blocker);
      blocker = -1;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(m_tempDCM)) << "the retrieve never creates the receiving folder";
}

TEST_F(RetrieveTest, StoppedPacsEndsTheRetrieveAfterTheDimseLimit) {
  const std::string study = "1.2.826.0.1.3680043.8.498.7004";
  const auto instances = WriteStudy(Home() + "/s", "PT", study, 6);
  Dcmqrscp pacs(Home() + "/pacs", m_storePort);
  pacs.Load(instances);
  ConfigManager::SetVariable("dicomTimeout", 2);

  pacstest::RetrieveLog log;
  bool stopped = false;
  // Runs while the retrieve is in progress. Stopping at the first store request leaves most of the
  // six instances undelivered, and the flag keeps later messages from stopping the PACS again.
  log.onMessage = [&](const std::string& message) {
    if (!stopped && message.find("Received Store Request") != std::string::npos) {
      stopped = true;
      pacs.Stop();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  Retrieve(pacs.Port(), "PT", study);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // If no store request was seen, the PACS was never stopped and the timings below would mean
  // nothing.
  ASSERT_TRUE(stopped) << log.Text();
  // One full limit of 2 seconds must have run out; a shorter time would mean that something else
  // ended the retrieve.
  EXPECT_GE(seconds, 2.0);
  // Each wait (the store, the move response, the abort of each association)
  // ends after the limit.
  EXPECT_LT(seconds, 14.0) << log.Text();
  EXPECT_TRUE(log.Contains("Move SCU Failed: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Aborting Association")) << log.Text();
  EXPECT_LT(Names(m_tempDCM).size(), instances.size());
  for (const auto& name : Names(m_tempDCM)) {
    // A name with .part would be an instance that was left half received.
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

TEST_F(RetrieveTest, HostCommandRetrievesIntoTheReceivingFolder) {
  const std::string study = "1.2.826.0.1.3680043.8.498.7005";
  const auto instances = WriteStudy(Home() + "/s", "PH", study, 2);
  Dcmqrscp pacs(Home() + "/pacs", m_storePort);
  pacs.Load(instances);
  ConfigManager::SetVariable("dicomStorePort", m_storePort);
  // The command line below carries no store port, so the separate process has to get it from the
  // saved settings.
  ConfigManager::SaveConfig();

  const auto result = RunProcess({VOXENTA_CONVERT_EXE, "retrieve", "127.0.0.1", std::to_string(pacs.Port()), "PACS",
                                  kOwnTitle, "PH", study});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (const std::string& name : ExpectedNames(instances)) {
    EXPECT_NE(result.output.find("file " + name + "\n"), std::string::npos) << result.output;
  }
  // The newline is part of the match, so that a count such as 20 does not pass as 2.
  EXPECT_NE(result.output.find("files 2\n"), std::string::npos) << result.output;
  EXPECT_EQ(Names(m_tempDCM), ExpectedNames(instances));

  // 70000 lies above 65535, the highest TCP port, so the command must refuse it with exit code 2.
  const auto refused = RunProcess({VOXENTA_CONVERT_EXE, "retrieve", "127.0.0.1", "70000", "PACS", kOwnTitle, "PH",
                                   study});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.output.find("bad port 70000"), std::string::npos) << refused.output;
}

}  // namespace
