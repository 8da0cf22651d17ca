#include "multiplayer/serversecretaryrelay.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "configsettings/configmanager.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxcommon/utilities.h"

ServerInfo ServerSecretaryRelay::FindPrivateRoom(const std::string& accessCode) {
  ServerInfo none;
  none.name = "DNE";
  const std::string base = ConfigManager::GetVariable<std::string>("relayBaseAddress");
  if (base.empty()) return none;

  struct Exchange {
    ServerInfo result;
    std::atomic<bool> done{false};
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->result = none;

  WebUtils::UrlRequest request;
  request.SetUrl(base + "/" + UrlPathJoin("serverApp", "findPrivateInstance", accessCode));
  request.SetMethod(2);
  request.SetCallback([exchange](WebUtils::UrlResponsePtr response) {
    if (response && response->GetStatus() == 200) {
      const Json::Value room = response->GetJson();
      if (room.isObject()) {
        auto text = [&room](const char* key) {
          return room[key].isString() ? room[key].asString() : std::string();
        };
        exchange->result.name = text("instance_id");
        exchange->result.address = str2ip(text("public_ip"));
        exchange->result.region = text("region");
        exchange->result.userCount = room["usercount"].isIntegral() ? room["usercount"].asUInt() : 0u;
        exchange->result.procHash = text("proc_hash");
      }
    }
    exchange->done.store(true, std::memory_order_release);
  });
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);
  while (!exchange->done.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exchange->result;
}
