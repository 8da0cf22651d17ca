/*
 * Keeps a client built from the owner's current credentials and sends requests through it,
 * renewing them when the service reports an expired token. Send copies the client pointer under
 * the lock and does the network exchange outside it, so several requests can run at once. After an
 * expiry it compares that copy with the current client to decide whether a log-in is still needed,
 * then retries at most once.
 */
#include "aws/awssession.h"

#include "online/userauthenticator.h"
#include "qxframework/qxassert.h"

AwsSession::AwsSession(UserAuthenticator* owner, const char* endpointSetting, std::string region,
                       std::string service)
    : m_owner(owner),
      m_endpointSetting(endpointSetting),
      m_region(std::move(region)),
      m_service(std::move(service)) {
  VXASSERT(owner, "a cloud handler needs the user authenticator");
}

std::string AwsSession::UserIdFromRole(const std::string& roleId) {
  const size_t colon = roleId.rfind(':');
  return colon == std::string::npos ? roleId : roleId.substr(colon + 1);
}

bool AwsSession::IsExpiredToken(const std::string& errorCode) {
  // The query services name it "ExpiredToken", the JSON services "ExpiredTokenException".
  return errorCode == "ExpiredToken" || errorCode == "ExpiredTokenException";
}

void AwsSession::ReportError(const std::string& text, const char* file, int line) {
  LogMessage(LOG_ERROR, "%s", text.c_str());
  PrintFunc("File:%s\nline:%d\n", file, line);
}

void AwsSession::SetCredentials() {
  std::lock_guard<std::mutex> lock(*m_lock);
  SetCredentialsLocked();
}

// The caller must hold m_lock, which is not recursive; Send calls this while already holding it.
void AwsSession::SetCredentialsLocked() {
  m_credentials =
      AwsCredentials{m_owner->GetAwsTokenID(), m_owner->GetAwsTokenSecret(), m_owner->GetAwsSessionToken()};
  m_userId = UserIdFromRole(m_owner->GetAwsRoleID());
  // Dropped first, so empty credentials leave no client and Send refuses.
  m_client.reset();
  if (!m_credentials.Empty()) {
    m_client = std::make_shared<AwsClient>(AwsClient::EndpointFromSetting(m_endpointSetting), m_region,
                                           m_service, m_credentials);
  }
}

void AwsSession::ClearCredentials() {
  std::lock_guard<std::mutex> lock(*m_lock);
  m_credentials = AwsCredentials{};
  m_userId.clear();
  m_client.reset();
}

AwsOutcome AwsSession::Send(const AwsRequest& request) {
  std::shared_ptr<AwsClient> client;
  {
    std::lock_guard<std::mutex> lock(*m_lock);
    // The copy keeps this client alive even if another thread replaces or clears m_client during
    // the request.
    client = m_client;
  }
  if (!client) {
    LogMessage(LOG_ERROR, "Cloud: no credentials are set (not logged in); the %s request is not sent.",
               m_service.c_str());
    AwsOutcome refused;
    refused.errorCode = "NoCredentials";
    refused.errorMessage = "not logged in";
    return refused;
  }
  AwsOutcome outcome = client->Send(request);
  if (outcome.success || !IsExpiredToken(outcome.errorCode)) return outcome;
  {
    std::lock_guard<std::mutex> lock(*m_lock);
    // Another request of this session may have renewed it meanwhile.
    if (m_client == client) {
      // Runs with the lock held, so other expired requests wait and then find a different client.
      // The log-in must therefore not call back into this session's SetCredentials or
      // ClearCredentials.
      if (m_owner->LogInWithToken() != UserAuthenticator::kLoggedIn) return outcome;
      // The retry must carry the renewed credentials, not the expired ones.
      SetCredentialsLocked();
    }
    client = m_client;
  }
  // The credentials may have been cleared while the request ran; the expired-token outcome is then
  // returned without a retry.
  if (!client) return outcome;
  return client->Send(request);
}
