// The user's settings file, config.xml, loaded as at start-up.
#include <filesystem>

#include "configsettings/configmanager.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/filesystem.h"

VX_FUZZ_TARGET(config) {
  const std::filesystem::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::LocalAppData);
  std::filesystem::create_directories(folder);
  vxfuzz::WriteFile(std::filesystem::relative(folder / "config.xml", vxfuzz::Folder()).string(), data, size);
  ConfigManager::LoadConfig();
  // Settings of every type as the subsystems read them (all in the defaults).
  ConfigManager::GetVariable<bool>("childWindow");
  ConfigManager::GetVariable<int>("skyboxID");
  ConfigManager::GetVariable<float>("radiusMultiplier");
  ConfigManager::GetVariable<glm::vec2>("podiumOffset");
  ConfigManager::GetVariable<glm::vec3>("teleprompterPosition");
  ConfigManager::GetVariable<std::string>("defaultAudioOutput");
  // A damaged file is kept aside under a dated name: not for the next input.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    if (entry.path().filename() != "config.xml") std::filesystem::remove_all(entry.path(), ignored);
  return 0;
}
