// The BossDB web volume service: its JSON resources (collections,
// experiment, coordinate frame, channels) and Blosc cutouts, served from
// 127.0.0.1. The input holds the bodies of the answers, in the order the
// reader asks; a part that starts with "HTTP/" is sent as it stands (status
// and headers included). Requests beyond the parts get 404.
#include <string>
#include <vector>

#include "foundation/voxels/bossdbreader.h"
#include "fuzzing.h"
#include "loopbackserver.h"
#include "online/urlservice.h"

namespace {

constexpr size_t kParts = 16;

vxfuzz::LoopbackServer* s_server = nullptr;

void Start() {
  s_server = new vxfuzz::LoopbackServer();
  WebUtils::Service::GetInstance().Init(1, WebUtils::ConnectionSettings(2, 2, false, true, 1, false));
  BossDB::ServiceSettings settings;
  settings.baseUrl = s_server->Url("/v1");
  settings.token = "fuzz";
  settings.maxAttempts = 2;
  settings.retryDelayMs = 0;
  BossDB::SetServiceSettings(settings);
}

}  // namespace

VX_FUZZ_TARGET_STARTED(bossdb, &Start) {
  vxfuzz::LoopbackServer& server = *s_server;

  std::vector<std::string> parts;
  for (std::string_view part : vxfuzz::SplitParts(data, size, kParts)) parts.emplace_back(part);
  server.SetAnswer([parts](const std::string& target, int index) {
    if (index >= static_cast<int>(parts.size())) return vxfuzz::HttpResponse(404, "application/json", "{}");
    const std::string& part = parts[static_cast<size_t>(index)];
    if (part.rfind("HTTP/", 0) == 0) return part;
    const bool cutout = target.find("/cutout/") != std::string::npos;
    return vxfuzz::HttpResponse(200, cutout ? "application/blosc" : "application/json", part);
  });

  BossDBReader browser;
  browser.GetCollections();
  browser.GetCollectionExperiments("col1");
  DataProvider reader = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(8));
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
