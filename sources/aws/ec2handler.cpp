/*
 * Lists, starts and stops EC2 instances through the service's form-encoded query interface. Each
 * call builds its parameters with QueryRequest, sends them through the session, which signs them
 * and renews an expired token, and has ParseAnswer check that the XML root is the expected one.
 * Failures are logged and returned as false or an empty list. Listing follows the service's page
 * tokens within fixed limits.
 */
#include "aws/ec2handler.h"

#include <cstring>
#include <pugixml.hpp>

namespace {

constexpr const char* kApiVersion = "2016-11-15";

// Writes the parameters into the POST body and leaves the URL's query empty. An action
// StartInstances with InstanceId.1 = i-12 gives
// "Action=StartInstances&InstanceId.1=i-12&Version=2016-11-15".
AwsRequest QueryRequest(AwsSigning::Pairs params) {
  AwsRequest request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  params.emplace_back("Version", kApiVersion);
  std::string body;
  for (const auto& [key, value] : params) {
    if (!body.empty()) body += '&';
    body += AwsSigning::UriEncode(key) + '=' + AwsSigning::UriEncode(value);
  }
  request.body = std::move(body);
  return request;
}

// Parses a successful answer whose root must be `root`; on failure the
// outcome is turned into one with the reason.
bool ParseAnswer(AwsOutcome& outcome, pugi::xml_document& xml, const char* root) {
  // The checks run from content type to syntax to root name, so the message names the first thing
  // that failed. xml holds a usable document only when this returns true.
  if (outcome.contentType.find("xml") == std::string::npos) {
    outcome.errorMessage = "the answer is not XML (" + outcome.contentType + ")";
  } else if (!xml.load_buffer(outcome.body.data(), outcome.body.size())) {
    outcome.errorMessage = "the answer is malformed XML";
  } else if (std::strcmp(xml.document_element().name(), root) != 0) {
    outcome.errorMessage = std::string("the answer is not a ") + root;
  } else {
    return true;
  }
  // Callers log errorMessage for either kind of failure, so a bad 2xx answer is made to look like
  // a failed request.
  outcome.success = false;
  outcome.errorCode = "MalformedAnswer";
  return false;
}

}  // namespace

EC2Handler::EC2Handler(UserAuthenticator* owner) : m_session(owner, "ec2Endpoint", "us-east-2", "ec2") {}

void EC2Handler::SetCredentials() {
  m_session.SetCredentials();
}

void EC2Handler::ClearCredentials() {
  m_session.ClearCredentials();
}

std::vector<EC2Handler::InstanceDetails> EC2Handler::DescribeInstances() {
  std::vector<InstanceDetails> instances;
  std::string nextToken;
  for (int page = 0;; ++page) {
    // Checked before the request, so at most kMaxPages requests go out and a token that never ends
    // cannot loop forever.
    if (page == kMaxPages) {
      AwsSession::ReportError(
          "EC2 error describing instances: more than " + std::to_string(kMaxPages) + " pages", __FILE__,
          __LINE__);
      return {};
    }
    // Built anew for each page because the list is moved into the request. The filter limits the
    // result to instances tagged with the session's user id.
    AwsSigning::Pairs params = {{"Action", "DescribeInstances"},
                                {"Filter.1.Name", "tag:UserID"},
                                {"Filter.1.Value.1", m_session.GetUserId()}};
    if (!nextToken.empty()) params.emplace_back("NextToken", nextToken);
    AwsOutcome outcome = m_session.Send(QueryRequest(std::move(params)));
    pugi::xml_document xml;
    if (!outcome.success || !ParseAnswer(outcome, xml, "DescribeInstancesResponse")) {
      AwsSession::ReportError("EC2 error describing instances: " + outcome.errorMessage, __FILE__, __LINE__);
      // Pages already collected are discarded, so a partial list is never returned. The caller
      // sees the same empty list as for a user without instances.
      return {};
    }
    const pugi::xml_node answer = xml.document_element();
    for (pugi::xml_node reservation : answer.child("reservationSet").children("item")) {
      for (pugi::xml_node instance : reservation.child("instancesSet").children("item")) {
        // Tested before adding, so exactly kMaxInstances are accepted and one more fails the whole
        // call.
        if (instances.size() == kMaxInstances) {
          AwsSession::ReportError(
              "EC2 error describing instances: more than " + std::to_string(kMaxInstances) + " instances",
              __FILE__, __LINE__);
          return {};
        }
        instances.push_back(
            {instance.child_value("instanceId"), instance.child("instanceState").child_value("name")});
      }
    }
    // A missing element reads as an empty string, which marks the last page. Absent sets likewise
    // give no iterations above.
    nextToken = answer.child_value("nextToken");
    if (nextToken.empty()) return instances;
  }
}

bool EC2Handler::StartInstance(const std::string& instanceId) {
  AwsOutcome outcome =
      m_session.Send(QueryRequest({{"Action", "StartInstances"}, {"InstanceId.1", instanceId}}));
  pugi::xml_document xml;
  // True means the service accepted the request; the instance states in the answer are not read,
  // so the instance may not be running yet.
  if (outcome.success && ParseAnswer(outcome, xml, "StartInstancesResponse")) return true;
  AwsSession::ReportError("EC2 error starting instance " + instanceId + ": " + outcome.errorMessage, __FILE__,
                          __LINE__);
  return false;
}

bool EC2Handler::StopInstance(const std::string& instanceId) {
  AwsOutcome outcome =
      m_session.Send(QueryRequest({{"Action", "StopInstances"}, {"InstanceId.1", instanceId}}));
  pugi::xml_document xml;
  // As with starting, only acceptance is confirmed; DescribeInstances reports the state
  // afterwards.
  if (outcome.success && ParseAnswer(outcome, xml, "StopInstancesResponse")) return true;
  AwsSession::ReportError("EC2 error stopping instance " + instanceId + ": " + outcome.errorMessage, __FILE__,
                          __LINE__);
  return false;
}
