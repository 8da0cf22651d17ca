// AwsClient: signed requests to one cloud service endpoint over the HTTP
// layer (online/urlservice.h), and the service's answer with its error code
// and message when it failed.
//
// Endpoints come from settings; only https, or http to a loopback host, is
// accepted (EndpointFromSetting), and the HTTP layer always verifies
// certificates. Answers are capped at kMaxAnswerBytes and awaited at most the
// setting "cloudAnswerSeconds". Nothing secret is logged: not the secret,
// the session token or a signature.
//
// Threads: Send blocks the calling thread until the answer or the time
// limit; never call it on an HTTP worker. A client is immutable after
// construction, so one may be shared by threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aws/awssigner.h"

namespace WebUtils {
class Service;
}

struct AwsRequest {
  std::string method = "POST";  // "GET", "POST", "PUT" or "DELETE"
  std::string path = "/";       // encoded as it goes on the wire
  AwsSigning::Pairs query;      // not encoded; the client encodes them
  AwsSigning::Pairs headers;    // besides host, date, token and signature
  std::string body;
  // A large body shared instead of copied (an upload's part); sent in place
  // of body.
  std::shared_ptr<const std::string> sharedBody;
  // The body's SHA-256 (AwsSigning::PayloadHash) when the caller took it
  // while reading the body; empty: the client hashes it.
  std::string payloadHash;
  // The HTTP service whose connections carry the request; null: the
  // process-wide one.
  WebUtils::Service* service = nullptr;
  // When set, the answer's body streams into this file (a temporary file
  // beside it, renamed only on success) and is not capped in size.
  std::string bodyFile;
  // Percent of the answer's body received so far (HTTP worker thread).
  std::function<void(int)> progress;
  // When set and raised, the request is given up as "Cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // The answer may take this long for its whole body; 0: "cloudAnswerSeconds".
  int seconds = 0;
};

struct AwsOutcome {
  bool success = false;  // a 2xx answer arrived
  int status = 0;        // HTTP status; 0 when no answer arrived
  std::string body;
  std::string contentType;
  std::string etag;  // the ETag header, as sent
  // For a failure: the service's error code ("ExpiredToken", "InvalidInstanceID.NotFound" ...),
  // or "NetworkError" when no answer arrived, and its message.
  std::string errorCode;
  std::string errorMessage;
};

class AwsClient {
 public:
  static constexpr uint64_t kMaxAnswerBytes = uint64_t{16} << 20;

  // endpoint: "https://host[:port]" without a path.
  AwsClient(std::string endpoint, std::string region, std::string service, AwsCredentials credentials);

  AwsOutcome Send(const AwsRequest& request) const;

  const std::string& GetEndpoint() const { return m_endpoint; }

  // The setting's endpoint when it is https, or http to a loopback host;
  // empty (and logged) otherwise.
  static std::string EndpointFromSetting(const char* setting);

 private:
  std::string m_endpoint;
  std::string m_host;  // the Host header: the endpoint's authority
  std::string m_region;
  std::string m_service;
  AwsCredentials m_credentials;
};
