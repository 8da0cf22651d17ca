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

extern char** environ;

namespace {

using pacstest::Names;
using vxtest::RunProcess;

constexpr const char* kOwnTitle = "VOXENTA";

// One instance a study fixture wrote: modality, SOP Instance UID, file.
struct Instance {
  std::string modality;
  std::string uid;
  std::string file;
};

std::vector<Instance> WriteStudy(const std::string& folder, const std::string& patient, const std::string& study,
                                 int count) {
  const auto result = vxtest::RunOracle("dicom_fixtures.py", {"--study", folder, patient, study,
                                                              std::to_string(count)});
  EXPECT_ORACLE_OK(result);
  std::vector<Instance> instances;
  std::ifstream list(folder + "/instances.txt");
  Instance instance;
  while (list >> instance.modality >> instance.uid >> instance.file) {
    instances.push_back(instance);
  }
  return instances;
}

std::vector<std::string> ExpectedNames(const std::vector<Instance>& instances) {
  std::vector<std::string> names;
  for (const auto& instance : instances) {
    names.push_back(instance.modality + "." + instance.uid);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// dcmqrscp in the foreground with a configuration of its own: the AE "PACS"
// storing below folder, our AE title mapped to 127.0.0.1 and the store port.
// It serves each association in a child process (Debian's 3.6.7 build
// crashes after the first association in --single-process mode), all in a
// process group of their own, so that Stop() halts the move too.
class Dcmqrscp {
 public:
  Dcmqrscp(const std::string& folder, int storePort) : m_port(pacstest::FreePort()) {
    std::filesystem::create_directories(folder + "/db");
    const std::string config = folder + "/dcmqrscp.cfg";
    std::ofstream(config) << "NetworkTCPPort = " << m_port << "\nMaxPDUSize = 16384\nMaxAssociations = 4\n"
                          << "HostTable BEGIN\nvoxenta = (" << kOwnTitle << ", 127.0.0.1, " << storePort
                          << ")\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                          << "AETable BEGIN\nPACS " << folder << "/db RW (200, 1024mb) ANY\nAETable END\n";
    m_log = folder + "/dcmqrscp.log";
    const std::string& log = m_log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string port = std::to_string(m_port);
    const char* argv[] = {"dcmqrscp", "--check-move", "-dhl", "-c", config.c_str(), port.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&m_pid, "dcmqrscp", &actions, &attributes, const_cast<char**>(argv), environ) != 0) {
      m_pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(m_pid > 0 && pacstest::WaitListening(m_port)) << "dcmqrscp did not start";
  }
  ~Dcmqrscp() {
    if (::testing::Test::HasFailure()) {
      std::ifstream log(m_log);
      std::cout << "dcmqrscp log:\n" << std::string(std::istreambuf_iterator<char>(log), {}) << std::endl;
    }
    if (m_pid > 0) {
      kill(-m_pid, SIGCONT);
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  Dcmqrscp(const Dcmqrscp&) = delete;
  Dcmqrscp& operator=(const Dcmqrscp&) = delete;

  int Port() const { return m_port; }
  // Halts the server and the child serving an association (SIGSTOP).
  void Stop() { kill(-m_pid, SIGSTOP); }

  void Load(const std::vector<Instance>& instances) {
    std::vector<std::string> argv = {"storescu", "-aet", "LOADER", "-aec", "PACS", "127.0.0.1",
                                     std::to_string(m_port)};
    for (const auto& instance : instances) {
      argv.push_back(instance.file);
    }
    const auto result = RunProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

 private:
  int m_port;
  pid_t m_pid = -1;
  std::string m_log;
};

class RetrieveTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_tempDCM = pacstest::MakeTempDCM();
    m_storePort = pacstest::FreePort();
  }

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
  for (const auto& instance : a) {
    const std::string received = m_tempDCM + "/" + instance.modality + "." + instance.uid;
    const auto dump = RunProcess({"dcmdump", "-q", "+P", "0002,0016", received});
    EXPECT_NE(dump.output.find("(0002,0016) AE [PACS]"), std::string::npos) << dump.output;
    compare.push_back(instance.file);
    compare.push_back(received);
  }
  const auto pixels = vxtest::RunPython(
      "import sys, numpy, pydicom\n"
      "args = sys.argv[2:]\n"
      "for original, received in zip(args[0::2], args[1::2]):\n"
      "    assert numpy.array_equal(pydicom.dcmread(original).pixel_array, pydicom.dcmread(received).pixel_array), received\n"
      "print('ok', len(args) // 2)\n",
      compare);
  EXPECT_ORACLE_OK(pixels);
  EXPECT_NE(pixels.output.find("ok 5"), std::string::npos) << pixels.output;

  // A second retrieve asks only for its own study.
  std::filesystem::remove_all(m_tempDCM);
  std::filesystem::create_directories(m_tempDCM);
  pacstest::RetrieveLog second;
  Retrieve(pacs.Port(), "PB", studyB);
  EXPECT_EQ(Names(m_tempDCM), ExpectedNames(b)) << second.Text();
  const std::string secondText = second.Text();
  ASSERT_NE(secondText.find("Request Identifiers:"), std::string::npos) << secondText;
  const std::string identifiers = secondText.substr(secondText.find("Request Identifiers:"));
  EXPECT_NE(identifiers.find(studyB), std::string::npos) << identifiers;
  EXPECT_EQ(identifiers.find(studyA), std::string::npos) << identifiers;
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
  int blocker = -1;
  const Case cases[] = {
      {"store port taken",
       [&] {
         blocker = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(static_cast<uint16_t>(m_storePort));
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    EXPECT_TRUE(Names(m_tempDCM).empty());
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
  log.onMessage = [&](const std::string& message) {
    if (!stopped && message.find("Received Store Request") != std::string::npos) {
      stopped = true;
      pacs.Stop();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  Retrieve(pacs.Port(), "PT", study);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(stopped) << log.Text();
  EXPECT_GE(seconds, 2.0);
  // Each wait (the store, the move response, the abort of each association)
  // ends after the limit.
  EXPECT_LT(seconds, 14.0) << log.Text();
  EXPECT_TRUE(log.Contains("Move SCU Failed: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Aborting Association")) << log.Text();
  EXPECT_LT(Names(m_tempDCM).size(), instances.size());
  for (const auto& name : Names(m_tempDCM)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

TEST_F(RetrieveTest, HostCommandRetrievesIntoTheReceivingFolder) {
  const std::string study = "1.2.826.0.1.3680043.8.498.7005";
  const auto instances = WriteStudy(Home() + "/s", "PH", study, 2);
  Dcmqrscp pacs(Home() + "/pacs", m_storePort);
  pacs.Load(instances);
  ConfigManager::SetVariable("dicomStorePort", m_storePort);
  ConfigManager::SaveConfig();

  const auto result = RunProcess({VOXENTA_CONVERT_EXE, "retrieve", "127.0.0.1", std::to_string(pacs.Port()), "PACS",
                                  kOwnTitle, "PH", study});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (const std::string& name : ExpectedNames(instances)) {
    EXPECT_NE(result.output.find("file " + name + "\n"), std::string::npos) << result.output;
  }
  EXPECT_NE(result.output.find("files 2\n"), std::string::npos) << result.output;
  EXPECT_EQ(Names(m_tempDCM), ExpectedNames(instances));

  const auto refused = RunProcess({VOXENTA_CONVERT_EXE, "retrieve", "127.0.0.1", "70000", "PACS", kOwnTitle, "PH",
                                   study});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.output.find("bad port 70000"), std::string::npos) << refused.output;
}

}  // namespace
