/*
 * Talks to a running PyServer by running curl: one function changes its controls, the other turns
 * its JSON log into strings in array order.
 */
#include "support/dvidserver.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "support/python.h"

namespace vxtest {

void ControlDVIDServer(const PyServer& server, const std::string& query) {
  // With -f an HTTP error status also makes curl exit nonzero.
  EXPECT_ORACLE_OK(RunProcess({"curl", "-s", "-f", server.Url("/control?" + query)}));
}

std::vector<std::string> DVIDServerLog(const PyServer& server, bool clear) {
  const ProcessResult result = RunProcess({"curl", "-s", "-f", server.Url(clear ? "/log?clear=1" : "/log")});
  Json::Value entries;
  std::istringstream(result.output) >> entries;
  std::vector<std::string> paths;
  for (const Json::Value& entry : entries) paths.push_back(entry.asString());
  return paths;
}

}  // namespace vxtest
