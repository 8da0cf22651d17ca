/*
 * Sends one signed HTTP request and blocks until it is answered, cancelled or out of time. Send
 * first completes the headers and signs them, then builds the HTTP request from the same path,
 * query and headers, and finally waits on an object it shares with the completion callback. An
 * answer outside 2xx goes through ParseError, which brings the XML, JSON and header forms of an
 * error down to one code and message. Failures are reported in the returned outcome.
 */
#include "aws/awsclient.h"

#include <json/json.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/requestwaiter.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"

namespace {

// The error code and message of a failed answer: the query services answer
// XML (<Errors><Error><Code/><Message/></Error></Errors>), the JSON services
// {"__type": "prefix#Code", "message": ...} or the header x-amzn-ErrorType.
void ParseError(AwsOutcome& outcome, const std::string& typeHeader) {
  pugi::xml_document xml;
  if (outcome.contentType.find("xml") != std::string::npos &&
      xml.load_buffer(outcome.body.data(), outcome.body.size())) {
    // The search matches an Error element at any depth, so it works with or without an enclosing
    // Errors element, and takes the first one.
    const pugi::xpath_node error = xml.select_node("//Error");
    if (error) {
      outcome.errorCode = error.node().child_value("Code");
      outcome.errorMessage = error.node().child_value("Message");
    }
  } else if (outcome.contentType.find("json") != std::string::npos) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A body that does not parse, or is not an object, leaves code and message empty for the
    // fallbacks below.
    if (reader->parse(outcome.body.data(), outcome.body.data() + outcome.body.size(), &value, nullptr) &&
        value.isObject()) {
      if (value["__type"].isString()) outcome.errorCode = value["__type"].asString();
      // When both spellings are present, "Message" wins because it is read last.
      for (const char* key : {"message", "Message"}) {
        if (value[key].isString()) outcome.errorMessage = value[key].asString();
      }
    }
  }
  // The body's code has precedence; the header only fills a gap. It is trimmed below like a code
  // from the body.
  if (outcome.errorCode.empty()) outcome.errorCode = typeHeader;
  // "com.example#Code" and "Code:http://..." name the code alone.
  const size_t hash = outcome.errorCode.rfind('#');
  // Everything up to the last "#" goes, then everything from the first ":" on.
  // "a.b#Throttled:http" becomes "Throttled:http" and then "Throttled".
  if (hash != std::string::npos) outcome.errorCode.erase(0, hash + 1);
  const size_t colon = outcome.errorCode.find(':');
  if (colon != std::string::npos) outcome.errorCode.erase(colon);
  // After this a failed answer has a non-empty code and message, even if its body was empty or of
  // another type.
  if (outcome.errorCode.empty()) outcome.errorCode = "UnknownError";
  if (outcome.errorMessage.empty()) outcome.errorMessage = "HTTP status " + std::to_string(outcome.status);
}

std::string HeaderNoCase(const std::map<std::string, std::string>& headers, const char* name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name) == 0) return value;
  }
  return {};
}

}  // namespace

AwsClient::AwsClient(std::string endpoint, std::string region, std::string service,
                     AwsCredentials credentials)
    : m_endpoint(std::move(endpoint)),
      m_region(std::move(region)),
      m_service(std::move(service)),
      m_credentials(std::move(credentials)) {
  while (!m_endpoint.empty() && m_endpoint.back() == '/') m_endpoint.pop_back();
  const size_t start = m_endpoint.find("://");
  m_host = start == std::string::npos ? m_endpoint : m_endpoint.substr(start + 3);
  m_host = m_host.substr(0, m_host.find('/'));
  std::transform(m_host.begin(), m_host.end(), m_host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

std::string AwsClient::EndpointFromSetting(const char* setting) {
  const std::string address = WebUtils::GetBackEndAddress(setting);
  // An empty setting is passed through without a log line; Send later answers it with
  // "NetworkError".
  if (address.empty() || address.rfind("https://", 0) == 0) return address;
  if (WebUtils::IsRedirectAllowed("https://localhost/", address, false)) return address;  // http on loopback
  LogMessage(LOG_ERROR, "Cloud: the setting %s is not https; nothing is sent.", setting);
  return {};
}

AwsOutcome AwsClient::Send(const AwsRequest& request) const {
  AwsOutcome outcome;
  if (m_endpoint.empty()) {
    outcome.errorCode = "NetworkError";
    outcome.errorMessage = "no usable endpoint is set for " + m_service;
    return outcome;
  }
  AwsSigning::RequestToSign toSign;
  toSign.method = request.method;
  toSign.canonicalPath = request.path.empty() ? "/" : request.path;
  toSign.canonicalQuery = AwsSigning::CanonicalQuery(request.query);
  toSign.headers = request.headers;
  toSign.headers.emplace_back("Host", m_host);
  // A reference, so a large shared body is not copied for hashing. sharedBody takes precedence
  // over body here and again when the HTTP request is filled.
  const std::string& body = request.sharedBody ? *request.sharedBody : request.body;
  toSign.payloadHash = request.payloadHash.empty() ? AwsSigning::PayloadHash(body) : request.payloadHash;
  // The storage service wants the body's hash as a header of its own.
  if (m_service == "s3") toSign.headers.emplace_back("X-Amz-Content-SHA256", toSign.payloadHash);
  // Signing has to follow the last change to the headers it covers: a header added to toSign later
  // would be missing from the signature, and changing a signed one would invalidate it.
  AwsSigning::Sign(toSign, m_credentials, m_region, m_service, AwsSigning::AmzDateNow());

  struct Exchange {
    WebUtils::RequestWaiter waiter;
    WebUtils::UrlResponsePtr response;  // set before the waiter is signalled
  };
  // Shared ownership keeps the waiter and the response alive for a callback that runs after Send
  // has given up and returned. Locals captured by reference would dangle then.
  auto exchange = std::make_shared<Exchange>();
  WebUtils::UrlRequest http;
  // The URL reuses the very strings that were signed. Encoding or ordering the query again in
  // another way would make the service compute a different signature.
  std::string url = m_endpoint + toSign.canonicalPath;
  if (!toSign.canonicalQuery.empty()) url += '?' + toSign.canonicalQuery;
  http.SetUrl(url);
  if (request.method == "GET") {
    http.SetMethod(WebUtils::UrlRequest::GET);
  } else if (request.method == "DELETE") {
    http.SetMethod(WebUtils::UrlRequest::DELETE);
  } else {
    http.SetMethod(request.method == "PUT" ? WebUtils::UrlRequest::PUT : WebUtils::UrlRequest::POST);
    if (request.sharedBody) {
      http.SetBody(request.sharedBody);
    } else {
      http.SetData(request.body);
    }
    // libcurl would otherwise wait for a "100 Continue" before large bodies.
    http.AddHeader("Expect", "");
  }
  for (const auto& [name, value] : toSign.headers) http.AddHeader(name, value);
  // The size cap applies only to answers held in memory; an answer streamed to a file may be
  // larger.
  if (request.bodyFile.empty()) {
    http.SetMaxBodySize(kMaxAnswerBytes);
  } else {
    http.SetBodyFile(request.bodyFile);
  }
  if (request.progress) http.SetProgressCallback(request.progress);
  http.SetCallback([exchange](WebUtils::UrlResponsePtr response) {
    // The response is stored before the signal, because the waiting thread reads it without a
    // further lock once it wakes.
    exchange->response = std::move(response);
    exchange->waiter.Signal();
  });
  WebUtils::Service& service = request.service ? *request.service : WebUtils::Service::GetInstance();
  // Only the process-wide service is started on demand; a service passed by the caller has to be
  // running already.
  if (!request.service) service.EnsureStarted();
  service.AddRequest(http);
  // A request's own limit replaces the setting when positive, and the result is at least one
  // second even if the setting is zero or negative.
  const int seconds =
      std::max(1, request.seconds > 0 ? request.seconds : ConfigManager::GetVariable<int>("cloudAnswerSeconds"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool answered = false;
  bool cancelled = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices lets the loop look at the cancel flag about every 50 ms. Without a flag it
    // wakes once a second, so the deadline can be overrun by about one slice.
    answered = exchange->waiter.WaitFor(std::chrono::milliseconds(request.cancel ? 50 : 1000));
    if (!answered && request.cancel && request.cancel->load()) {
      cancelled = true;
      break;
    }
  }
  if (!answered) {
    service.Cancel(http);
    // Gives the cancelled transfer up to three seconds to wind down. The result is ignored: an
    // answer that arrives in this time is still reported as cancelled or timed out.
    exchange->waiter.WaitFor(std::chrono::seconds(3));
    if (cancelled) {
      outcome.errorCode = "Cancelled";
      outcome.errorMessage = "cancelled";
      return outcome;
    }
    outcome.errorCode = "NetworkError";
    outcome.errorMessage = "no answer from " + m_endpoint + " within " + std::to_string(seconds) + " s";
    return outcome;
  }
  const WebUtils::UrlResponsePtr& response = exchange->response;
  // A transfer that broke off (refused, cut, over the size cap) has no status.
  if (!response || response->GetStatus() <= 0) {
    outcome.errorCode = "NetworkError";
    outcome.errorMessage = "no complete answer from " + m_endpoint;
    return outcome;
  }
  // From here the outcome carries a real HTTP status; the earlier returns leave it at 0, which
  // tells callers that no answer arrived.
  outcome.status = response->GetStatus();
  response->GetDataAsString(outcome.body);
  outcome.contentType = HeaderNoCase(response->GetHeaders(), "Content-Type");
  outcome.etag = HeaderNoCase(response->GetHeaders(), "ETag");
  outcome.success = outcome.status >= 200 && outcome.status < 300;
  if (!outcome.success) ParseError(outcome, HeaderNoCase(response->GetHeaders(), "x-amzn-ErrorType"));
  return outcome;
}
