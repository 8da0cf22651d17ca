// CloudXRConcierge: the hardware address it sends, checked inside a network
// namespace the test makes (only loopback, or loopback and one device with a
// known address), so the machine's own interfaces play no part.
#include "cloudxr/cloudxrconcierge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "platform/networkadapters.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

constexpr const char* kExpectEnv = "VX_CONCIERGE_EXPECTED_PATH";

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs inside the namespace only (started by the test below): the address
// request reaches a concierge on the namespace's own loopback.
class ConciergeInNamespace : public vxtest::SettingsHomeTest {};

TEST_F(ConciergeInNamespace, SendsTheFirstHardwareAddress) {
  const char* expected = std::getenv(kExpectEnv);
  if (!expected) GTEST_SKIP() << "runs inside the namespace of HardwareAddressInANamespace";
  const std::string log = Home() + "/concierge.log";
  vxtest::PyServer server("concierge_server.py", {log});
  ASSERT_TRUE(server.Running());
  ConfigManager::SetVariable("cloudXRConciergeAddress", server.Url(""));
  ConfigManager::SetVariable("reportHardwareAddress", true);
  CloudXRConcierge concierge;
  EXPECT_TRUE(concierge.SendMacAddress());
  ASSERT_TRUE(vxtest::PollUntil([&] { return !Lines(log).empty(); }));
  EXPECT_EQ(Lines(log).front(), std::string("POST ") + expected);
}

TEST(CloudXRConcierge, HardwareAddressInANamespace) {
  if (vxtest::RunProcess({"unshare", "-n", "true"}).exitCode != 0) GTEST_SKIP() << "no network namespace allowed here";
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // The kernel may lack the dummy device: a tap device with the same
  // address serves as well.
  const std::string device =
      "{ ip link add dummy0 address 02:00:00:aa:bb:cc type dummy 2>/dev/null ||"
      " { ip tuntap add dev tap0 mode tap && ip link set tap0 address 02:00:00:aa:bb:cc; }; } || exit 77; ";
  const struct {
    bool withDevice;
    const char* path;
  } cases[] = {{true, "/serverApp/acceptMacAddress/02:00:00:AA:BB:CC/"}, {false, "/serverApp/acceptMacAddress//"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string script = std::string("ip link set lo up || exit 77; ") + (c.withDevice ? device : "") +
                               "exec \"$1\" --gtest_filter=ConciergeInNamespace.*";
    ::setenv(kExpectEnv, c.path, 1);
    const vxtest::ProcessResult result = vxtest::RunProcess({"unshare", "-n", "sh", "-c", script, "sh", self});
    ::unsetenv(kExpectEnv);
    if (result.exitCode == 77) GTEST_SKIP() << "cannot make the namespace's devices: " << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  }
}

}  // namespace
