// AwsSession: what every cloud handler (instances, commands, storage) keeps
// and does alike: the cloud credentials taken from the UserAuthenticator,
// the user id the user's resources are tagged with, the signed client for
// the handler's service, and the renewal of an expired session.
//
// Credentials: SetCredentials reads the owner's current cloud credentials
// and builds a new client; ClearCredentials drops both, so after a log-out
// no request goes out under the previous user's identity: Send then refuses
// with a log line and sends nothing. A request whose answer is the error
// "ExpiredToken" renews the session once through the owner's token log-in
// and, when that succeeded, is sent once more with the renewed credentials.
//
// Threads: no lock. One request at a time per session, and Set/Clear not
// while a request runs; the handlers' callers keep to that.
#pragma once

#include <memory>
#include <string>

#include "aws/awsclient.h"

class UserAuthenticator;

class AwsSession {
 public:
  // endpointSetting: the name of the setting holding the service's endpoint.
  AwsSession(UserAuthenticator* owner, const char* endpointSetting, std::string region, std::string service);

  void SetCredentials();
  void ClearCredentials();
  bool HasClient() const { return static_cast<bool>(m_client); }
  const std::string& GetUserId() const { return m_userId; }

  // A failed outcome with errorCode "NoCredentials" when there is no client.
  AwsOutcome Send(const AwsRequest& request);

  // The text after the last ":" of the role id; the whole id without ":".
  static std::string UserIdFromRole(const std::string& roleId);
  static bool IsExpiredToken(const std::string& errorCode);
  // The handlers' error report: the text at the error level, then the
  // source location.
  static void ReportError(const std::string& text, const char* file, int line);

 private:
  UserAuthenticator* m_owner;  // not owned, never null
  const char* m_endpointSetting;
  std::string m_region;
  std::string m_service;
  AwsCredentials m_credentials;
  std::shared_ptr<AwsClient> m_client;
  std::string m_userId;
};
