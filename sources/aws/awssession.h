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
// Threads: Send may run on several threads at once (an upload's parts);
// the client is taken under a lock that copies of a session share, and an
// expired session is renewed by one of them at a time (the authenticator
// takes one log-in at a time), the others then using the renewed client.
// Set/Clear and the getters on the thread that owns the session object.
#pragma once

#include <memory>
#include <mutex>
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
  void SetCredentialsLocked();

  UserAuthenticator* m_owner;  // not owned, never null
  const char* m_endpointSetting;
  std::string m_region;
  std::string m_service;
  // Shared by copies; guards m_client, m_credentials and m_userId of each
  // copy and keeps renewals one at a time.
  std::shared_ptr<std::mutex> m_lock = std::make_shared<std::mutex>();
  AwsCredentials m_credentials;
  std::shared_ptr<AwsClient> m_client;
  std::string m_userId;
};
