// Runs a Python oracle with Debian's interpreter (/usr/bin/python3), which sees
// the python3-* packages the oracles use.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vxtest {

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv[0] with the remaining arguments (no shell), capturing its output.
ProcessResult RunProcess(const std::vector<std::string>& argv);

// Runs tests/oracles/<script> with the arguments.
ProcessResult RunOracle(const std::string& script, const std::vector<std::string>& args);

// Runs inline Python code with the arguments in sys.argv[1:].
ProcessResult RunPython(const std::string& code, const std::vector<std::string>& args = {});

// The key=value lines of an oracle's output (other lines are skipped; the
// first '=' splits).
std::map<std::string, std::string> KeyValueLines(const std::string& output);

// Lower-case hexadecimal of the bytes.
std::string Hex(const std::string& bytes);

// Every key and value of a closed LevelDB database as python3-plyvel reads
// it, both in hexadecimal; fails the test when plyvel fails.
std::map<std::string, std::string> DumpLevelDBWithPlyvel(const std::string& path);

}  // namespace vxtest

// Fails the test (with the oracle's output) unless the oracle exits 0.
#define EXPECT_ORACLE_OK(result) \
  EXPECT_EQ((result).exitCode, 0) << "oracle output:\n" << (result).output
#define ASSERT_ORACLE_OK(result) \
  ASSERT_EQ((result).exitCode, 0) << "oracle output:\n" << (result).output
