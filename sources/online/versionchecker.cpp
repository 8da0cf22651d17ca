/*
 * Asks the back end two questions in turn and publishes the outcome as one atomic state. The
 * constructor sends the version question; its answer, handled on an HTTP worker, either settles
 * the state or leads to the question for the installer's name. Both callbacks hold a weak pointer
 * to the shared block, so an answer that comes after the checker is gone changes nothing. The
 * getters read that block, while AskShouldUpdate asks the user without looking at the state.
 */
#include "online/versionchecker.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <json/value.h>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "platform/messagebox.h"

// Kept apart from the checker so that the workers' callbacks need no pointer to the checker
// itself. buildNumber is written once, before the first request goes out, and so needs no lock.
struct VersionChecker::Shared {
  int32_t buildNumber = 0;
  std::atomic<int32_t> state{NoAnswer};
  std::mutex nameMutex;
  std::string installerName;  // guarded by nameMutex
};

namespace {

// The answers are small JSON objects; anything longer fails the transfer.
constexpr uint64_t kMaxAnswerBytes = 64 * 1024;

// The member's text (numbers and text alike), empty for anything else.
std::string MemberText(const Json::Value& answer, const char* name) {
  // The lookup on a const value gives null for a missing member, and null converts to empty text.
  // The test keeps asString from throwing on an array or object; the number 1250 comes back as
  // "1250".
  const Json::Value& value = answer[name];
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

void Send(const std::string& url, WebUtils::UrlRequest request, WebUtils::UrlRequest::Callback callback) {
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetUrl(url);
  request.SetMaxBodySize(kMaxAnswerBytes);
  request.SetCallback(std::move(callback));
  service.AddRequest(std::move(request));
}

void AskInstallerName(const std::string& base, const std::weak_ptr<VersionChecker::Shared>& weak) {
  Send(UrlPathJoin(base, "serverApp", "getInstallerName"), WebUtils::UrlRequest(),
       [weak](WebUtils::UrlResponsePtr response) {
         const std::shared_ptr<VersionChecker::Shared> shared = weak.lock();
         // Without a name the state is not raised, so after a first check it still reads NoAnswer.
         if (!shared || !response || !response->IsSucceeded()) return;
         const Json::Value answer = response->GetJson();
         if (!answer.isObject() || !answer.isMember("fileName")) return;  // stays as it was
         {
           std::lock_guard<std::mutex> lock(shared->nameMutex);
           shared->installerName = MemberText(answer, "fileName");
         }
         shared->state.store(VersionChecker::UpdateAvailable, std::memory_order_release);
       });
}

}  // namespace

VersionChecker::VersionChecker(const std::string& build, const std::string& accountId)
    : m_accountId(accountId), m_localBuild(build == "local"), m_shared(std::make_shared<Shared>()) {
  // INT_MAX makes a local build at least as new as the number in any answer, so an answered check
  // ends in UpToDate. Other text goes through atoi: "1234-rc" gives 1234, text without a leading
  // number 0.
  m_shared->buildNumber = m_localBuild ? INT_MAX : std::atoi(build.c_str());
  CheckForUpdate();
}

VersionChecker::~VersionChecker() = default;

void VersionChecker::CheckForUpdate() {
  const std::string base = WebUtils::GetBackEndAddress("usageServerAddress");
  if (base.empty()) {
    m_shared->state.store(NoVersionInfo, std::memory_order_release);
    return;
  }
  WebUtils::UrlRequest request;
  request.AddParameter("license", WebUtils::UrlEncode(m_accountId));
  request.AddParameter("version", std::to_string(m_shared->buildNumber));
  std::weak_ptr<Shared> weak = m_shared;
  Send(UrlPathJoin(base, "serverApp", "latestVersion"), request, [weak, base](WebUtils::UrlResponsePtr response) {
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    // A failed transfer (unreachable, too long) is no answer, whatever part of it arrived.
    const Json::Value answer = response && response->IsSucceeded() ? response->GetJson() : Json::Value();
    if (!answer.isObject() || !answer.isMember("version")) {
      shared->state.store(NoVersionInfo, std::memory_order_release);
      return;
    }
    // With build 1234, an answer of 1250 goes on to the installer's name, while 1234 or 1200 ends
    // here. Text that does not start with a number counts as 0.
    if (std::atoi(MemberText(answer, "version").c_str()) <= shared->buildNumber) {
      shared->state.store(UpToDate, std::memory_order_release);
      return;
    }
    // The back end wants a pause between the two questions.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    AskInstallerName(base, weak);
  });
}

int VersionChecker::GetBuildNumber() const { return m_shared->buildNumber; }

VersionChecker::UpdateState VersionChecker::IsUpdateAvailable() const {
  return static_cast<UpdateState>(m_shared->state.load(std::memory_order_acquire));
}

std::string VersionChecker::GetUpdateInstallerName() const {
  std::lock_guard<std::mutex> lock(m_shared->nameMutex);
  return m_shared->installerName;
}

int VersionChecker::AskShouldUpdate() const {
  Platform::MessageBoxRequest request;
  request.text = kQuestion;
  request.caption = kCaption;
  request.style = Platform::MB_YESNO | Platform::MB_ICONINFORMATION;
  bool suppressed = ConfigManager::GetVariable<bool>(kSuppressSetting);
  const bool wasSuppressed = suppressed;
  const int answer = Platform::ShowMessageBoxCheck(request, Platform::IDOK, suppressed);
  // Stored on the change from not suppressed to suppressed, so a question already silenced does
  // not write the setting again.
  if (suppressed && !wasSuppressed) ConfigManager::SetVariable(kSuppressSetting, true);
  return answer;
}
