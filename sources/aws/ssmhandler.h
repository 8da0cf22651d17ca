// SSMHandler: runs a PowerShell script on one of the user's cloud machines
// through the remote-command service (setting "ssmEndpoint", region
// us-east-2). The command runs later on the machine; its status and output
// are not awaited. See aws/awssession.h for the credential rules.
//
// Created by Core with the session's UserAuthenticator, kept for the session.
// Threads: one request at a time; every request blocks its caller.
#pragma once

#include <string>

#include "aws/awssession.h"

class UserAuthenticator;

class SSMHandler {
 public:
  explicit SSMHandler(UserAuthenticator* owner);

  void SetCredentials();
  void ClearCredentials();

  // True when the service accepted the command. commands is the whole script
  // as one value; workingDirectory is sent only when not empty.
  bool SendPowerShellCommand(const std::string& instanceId, const std::string& commands,
                             const std::string& workingDirectory);

 private:
  AwsSession m_session;
};
