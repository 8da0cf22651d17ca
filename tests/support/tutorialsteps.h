// Tutorial steps for tests: a "Tutorial.xml" written into a folder of the
// test's own and loaded from there.
#pragma once

#include <string>

namespace vxtest {

// Writes xml as <folder>/Tutorial.xml and loads the tutorial's steps from it.
// The resources are then that folder, searched first, and the shipped data
// folder: a folder already holding the test's other fixtures keeps serving them.
void LoadTutorialSteps(const std::string& folder, const std::string& xml);

}  // namespace vxtest
