// EC2Handler: the user's cloud virtual machines: those tagged "UserID" with
// the user id are listed, and one is started or stopped. Requests go to the
// setting "ec2Endpoint" (region us-east-2) with the credentials of the
// session's UserAuthenticator; see aws/awssession.h for the credential rules.
//
// Created by Core with the session's UserAuthenticator, kept for the session.
// Threads: one request at a time; every request blocks its caller.
#pragma once

#include <string>
#include <vector>

#include "aws/awssession.h"

class UserAuthenticator;

class EC2Handler {
 public:
  struct InstanceDetails {
    std::string instanceID;
    std::string instanceState;  // "pending", "running", "stopped" ...
  };

  // A listing stops (as a failure) beyond these, so a server cannot make it
  // run or grow without end.
  static constexpr int kMaxPages = 1000;
  static constexpr size_t kMaxInstances = 1000000;

  explicit EC2Handler(UserAuthenticator* owner);

  void SetCredentials();
  void ClearCredentials();

  // Every instance tagged with the user id, all pages, in answer order; empty
  // (with an error line) when a request failed.
  std::vector<InstanceDetails> DescribeInstances();
  bool StartInstance(const std::string& instanceId);
  bool StopInstance(const std::string& instanceId);

  const std::string& GetUserId() const { return m_session.GetUserId(); }

 private:
  AwsSession m_session;
};
