// Shared by the molecule readers' tests: fixed-width names as text, and a
// fixture that records every message box a reader raises and writes its
// input files into a private folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "molecules/moleculeparser.h"
#include "platform/messagebox.h"
#include "support/temphome.h"

namespace moleculetest {

template <size_t N>
std::string Chars(const std::array<char, N>& chars) {
  return std::string(chars.data(), N);
}

inline std::string Trim(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Records every message box; answers none.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boxes().clear();
    m_previous = Platform::SetMessageBoxHandler(&Record);
  }
  void TearDown() override { Platform::SetMessageBoxHandler(m_previous); }

  static std::vector<std::string>& Boxes() {
    static std::vector<std::string> boxes;
    return boxes;
  }
  static int Record(const Platform::MessageBoxRequest& request) {
    Boxes().push_back(request.caption + ": " + request.text);
    return Platform::IDOK;
  }

  std::string WriteInput(const std::string& text, const std::string& name) {
    const std::string path = m_dir.File(name);
    vxtest::WriteFile(path, text);
    return path;
  }

  vxtest::TempDir m_dir;
  HetDictionary m_empty;

 private:
  Platform::MessageBoxHandler m_previous = nullptr;
};

}  // namespace moleculetest
