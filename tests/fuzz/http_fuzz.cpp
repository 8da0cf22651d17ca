// HTTP responses: the input is everything a server on 127.0.0.1 sends back
// (status line, headers, body), read by a connection of the HTTP layer the
// way every request is. Several parts are answers to successive requests on
// the same connection, as a worker's connection serves one after another. Redirects are not followed (nothing may leave the
// machine); where a response names one, the redirect rule judges it.
#include <json/value.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzzing.h"
#include "loopbackserver.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"

namespace {

vxfuzz::LoopbackServer* s_server = nullptr;
WebUtils::UrlConnection* s_connection = nullptr;

void Start() {
  // Held for the whole run; a static rather than a pointer nobody reads, which
  // the leak checker would report.
  static WebUtils::CurlInstance curl;
  s_server = new vxfuzz::LoopbackServer();
  s_connection = new WebUtils::UrlConnection(WebUtils::ConnectionSettings(2, 2, false, true, 1, /*doRedirect=*/false));
}

}  // namespace

VX_FUZZ_TARGET_STARTED(http, &Start) {
  vxfuzz::LoopbackServer& server = *s_server;
  WebUtils::UrlConnection& connection = *s_connection;
  for (std::string_view part : vxfuzz::SplitParts(data, size, 3)) {
    const std::string raw(part);
    server.SetAnswer([raw](const std::string&, int) { return raw; });

    const std::string url = server.Url("/v1/resource");
    WebUtils::UrlRequest request;
    request.SetMethod(raw.size() % 2 ? WebUtils::UrlRequest::GET : WebUtils::UrlRequest::POST);
    request.SetUrl(url);
    request.AddHeader("Authorization", "Token fuzz");
    request.SetData("a=1");
    auto response = std::make_shared<WebUtils::UrlResponse>();
    if (connection.AttachRequest(request, response)) connection.RunRequest();

    response->GetStatus();
    std::string body;
    response->GetDataAsString(body);
    response->GetJson();
    for (const auto& [name, value] : response->GetHeaders()) {
      if (name == "Location" || name == "location") WebUtils::IsRedirectAllowed(url, value, true);
    }
  }
  return 0;
}
