// VersionChecker: asks the back end (setting "usageServerAddress") which build
// is the latest and, when it is newer than the running one, the name of its
// installer; the host reads the outcome and asks the user whether to update.
//
// The check starts from the constructor and runs on the HTTP service's
// workers: GET <base>/serverApp/latestVersion/?license=<id>&version=<build>,
// then, 100 ms after an answer naming a newer build, GET
// <base>/serverApp/getInstallerName/. Query values are percent-encoded.
// Nothing is downloaded or run here: the host decides what to do with the
// installer's name. With no back end set nothing is sent and the state is
// NoVersionInfo.
//
// Threads: construction, CheckForUpdate, the getters and AskShouldUpdate on
// the main thread. The answers are handled on HTTP workers; the installer
// name is stored before the state becomes UpdateAvailable (release/acquire),
// so a host that sees that state may read the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VersionChecker {
 public:
  enum UpdateState : int32_t { NoAnswer = 0, NoVersionInfo = 1, UpToDate = 2, UpdateAvailable = 3 };

  static constexpr const char* kQuestion = "A new version of Voxenta is available. Would you like to install it now?";
  static constexpr const char* kCaption = "Update Available";
  // The setting that remembers a question the user asked not to see again.
  static constexpr const char* kSuppressSetting = "VoxentaUpdate0";

  VersionChecker(const std::string& build, const std::string& accountId);
  ~VersionChecker();
  VersionChecker(const VersionChecker&) = delete;
  VersionChecker& operator=(const VersionChecker&) = delete;

  // Sends the version question; returns at once.
  void CheckForUpdate();

  // 2147483647 for a developer build ("local"), else the leading number.
  int GetBuildNumber() const;
  bool IsLocalBuild() const { return m_localBuild; }
  UpdateState IsUpdateAvailable() const;
  std::string GetUpdateInstallerName() const;

  // Shows the update question through the message-box layer with a "do not
  // show again" box; returns its answer (6 yes, 7 no), or 1 without asking
  // once the user suppressed it or when no box can be shown.
  int AskShouldUpdate() const;

  struct Shared;

 private:
  std::string m_accountId;
  bool m_localBuild = false;
  std::shared_ptr<Shared> m_shared;
};
