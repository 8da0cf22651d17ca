#include "cloudxr/cloudxrconcierge.h"

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "platform/networkadapters.h"
#include "qxframework/qxassert.h"

const char* CloudXRConcierge::StatusWord(int status) {
  switch (status) {
    case Launching:
      return "Launching";
    case Ready:
      return "Ready";
    case Active:
      return "Active";
    default:
      return "Stale";
  }
}

bool CloudXRConcierge::SendMacAddress() {
  // The address identifies the machine: it leaves only with the user's consent.
  if (!ConfigManager::GetVariable<bool>("reportHardwareAddress")) return false;
  const std::string base = WebUtils::GetBackEndAddress("cloudXRConciergeAddress");
  if (base.empty()) return false;  // no concierge set
  Post(UrlPathJoin(base, "serverApp", "acceptMacAddress", Platform::GetFirstHardwareAddress()));
  return true;
}

void CloudXRConcierge::SendServerStatus(int status) {
  const std::string base = WebUtils::GetBackEndAddress("cloudXRConciergeAddress");
  if (base.empty()) return;  // no concierge set
  Post(UrlPathJoin(base, "serverApp", "acceptServerStatus", StatusWord(status)));
}

void CloudXRConcierge::SetErrorMessage(const char* message) {
  const char* text = message ? message : "";
  LogMessage(LOG_INFO, "setting error message - %s", text);
  m_errorMessage = text;
}

void CloudXRConcierge::SetKey(const std::string& key) {
  // The key itself stays out of the log.
  if (!m_key.empty() && key.empty()) LOG_WITH_POSITION(LOG_ERROR, "reset key");
  m_key = key;
}

void CloudXRConcierge::Post(const std::string& url) {
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  WebUtils::UrlRequest request;
  request.SetMethod(WebUtils::UrlRequest::POST);
  request.SetUrl(url);
  // Nobody waits for the answer; a failure is only worth a line in the log.
  request.SetCallback([url](WebUtils::UrlResponsePtr response) {
    if (!response || !response->IsSucceeded() || response->GetStatus() >= 400) {
      LogMessage(LOG_WARNING, "Concierge report failed (status %d): %s", response ? response->GetStatus() : 0,
                 url.c_str());
    }
  });
  service.AddRequest(std::move(request));
}
