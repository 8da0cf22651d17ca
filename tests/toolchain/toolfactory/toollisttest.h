// A tool chain started on a "Toolchain.xml" that the test writes into its
// own resource folder.
#pragma once

#include <memory>
#include <string>

#include "support/resources.h"
#include "toolchain/toolchain.h"

namespace vxtest {

class ToolListTest : public ResourceTest {
 protected:
  // The tool chain (without session) after reading xml as its tool list.
  std::shared_ptr<Toolchain> Load(const std::string& xml) {
    WriteResource("Toolchain.xml", xml);
    auto chain = std::make_shared<Toolchain>(nullptr);
    chain->Init();
    return chain;
  }
};

}  // namespace vxtest
