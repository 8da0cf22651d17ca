// What a crash report left behind, for the tests that crash a child on
// purpose (see configsettings/crashdump.h for the files).
#pragma once

#include <string>

namespace vxtest {

// The text of the one "<stem>.backtrace.txt" in the folder; empty when there
// is none, or more than one.
std::string ReadCrashBacktrace(const std::string& folder);

}  // namespace vxtest
