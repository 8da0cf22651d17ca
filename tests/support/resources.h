// A temporary home with a resource folder of the test's own, the only
// resource location while the test runs: archives and search folders mounted
// before are forgotten at the start and again at the end.
#pragma once

#include <memory>
#include <string>

#include "support/python.h"
#include "support/temphome.h"

class Core;

namespace vxtest {

class ResourceTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& Resources() const { return m_resources; }
  // Writes a file below the resource folder, making its folders.
  void WriteResource(const std::string& name, const std::string& bytes);

 private:
  std::string m_resources;
};

// Copies a ZIP archive less one entry (Python's zipfile); the tool's result.
ProcessResult CopyArchiveWithout(const std::string& source, const std::string& target,
                                 const std::string& entry);

// The source tree's data folder as the only resources, with the shader and
// texture managers reading from it (GL objects built from the shipped files).
void UseShippedDataFolder();

// The shipped render list ("shaders/RenderSchemes.xml") as the global one,
// read again only when another list replaced it.
void UseShippedRenderSchemes();

// Ends a session core: its project closed, the program-wide pool's work
// and completions run, the core gone, the text engine's fonts freed.
void EndCoreSession(std::unique_ptr<Core>& core);

// Settings from the shipped defaults in a temporary home, the shared GL
// context current and the shipped data folder as the resources: what a
// volume project needs. Skips when there is no context.
class ShippedSessionTest : public SettingsHomeTest {
 protected:
  void SetUp() override;
};

// Makes a folder the working folder for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& folder);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string m_previous;
};

// <home>/session holding the data archive at `archive` less the render list
// (its programs take seconds to compile), the working folder while the
// result lives; the settings reset to the defaults. Null, with the failure
// recorded, when the archive cannot be copied.
std::unique_ptr<WorkingDirectory> EnterSessionFolder(const std::string& home, const std::string& archive);

}  // namespace vxtest
