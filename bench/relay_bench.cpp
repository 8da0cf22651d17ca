// Drawing a fresh access code from the room relay, on loopback against
// tests/oracles/room_relay.py listing 5,000 codes in use.
//
// BM_AccessCode/relay runs ServerSecretaryRelay::GetAccessCode: the GET of
// the codes in use, reading them into a set and drawing a code not among
// them. BM_AccessCode/plainGet is the yardstick: the same GET through the
// same HTTP service, waiting for its completion callback and nothing more.
// Goal: the first within 1.5x of the second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "multiplayer/serversecretaryrelay.h"
#include "online/requestwaiter.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"

namespace {

// The relay stand-in and the settings, once for the whole program.
vxbench::OracleServer& TheRelay() {
  static const std::string home = vxbench::MakeHome();
  static vxbench::OracleServer server("room_relay.py", {"", "--codes", "5000"});
  static const bool pointed = [] {
    ConfigManager::SetVariable("relayBaseAddress", server.Url(""));
    WebUtils::Service::GetInstance().EnsureStarted();
    return true;
  }();
  (void)pointed;
  return server;
}

void BM_AccessCode_Relay(benchmark::State& state) {
  if (!TheRelay().Running()) return state.SkipWithError("relay did not start");
  const ServerSecretaryRelay relay;
  for (auto _ : state) {
    const std::string code = relay.GetAccessCode();
    if (code.size() != ServerSecretaryRelay::kAccessCodeLength) return state.SkipWithError("no code");
    benchmark::DoNotOptimize(code.data());
  }
}
BENCHMARK(BM_AccessCode_Relay)->Name("BM_AccessCode/relay")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AccessCode_PlainGet(benchmark::State& state) {
  if (!TheRelay().Running()) return state.SkipWithError("relay did not start");
  const std::string url = TheRelay().Url("/serverApp/getAccessCodes/");
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  for (auto _ : state) {
    auto waiter = std::make_shared<WebUtils::RequestWaiter>();
    WebUtils::UrlRequest request;
    request.SetUrl(url);
    request.SetMethod(WebUtils::UrlRequest::GET);
    int status = 0;
    request.SetCallback([waiter, &status](WebUtils::UrlResponsePtr response) {
      status = response ? response->GetStatus() : 0;
      waiter->Signal();
    });
    service.AddRequest(request);
    while (!waiter->WaitFor(std::chrono::milliseconds(1000))) {
    }
    if (status != 200) return state.SkipWithError("GET failed");
  }
}
BENCHMARK(BM_AccessCode_PlainGet)->Name("BM_AccessCode/plainGet")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
