/*
 * Sends a script to one machine as an AWS Systems Manager SendCommand request and checks that the
 * answer holds a command record. SetCredentials prepares the session that signs and sends the
 * request.
 */
#include "aws/ssmhandler.h"

#include <json/json.h>

#include <memory>

SSMHandler::SSMHandler(UserAuthenticator* owner) : m_session(owner, "ssmEndpoint", "us-east-2", "ssm") {}

void SSMHandler::SetCredentials() {
  m_session.SetCredentials();
}

void SSMHandler::ClearCredentials() {
  m_session.ClearCredentials();
}

bool SSMHandler::SendPowerShellCommand(const std::string& instanceId, const std::string& commands,
                                       const std::string& workingDirectory) {
  Json::Value body(Json::objectValue);
  // append turns the still empty member into an array, the form used here for ids and parameters
  // alike.
  body["InstanceIds"].append(instanceId);
  body["DocumentName"] = "AWS-RunPowerShellScript";
  body["Parameters"]["commands"].append(commands);
  if (!workingDirectory.empty()) body["Parameters"]["workingDirectory"].append(workingDirectory);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;

  AwsRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AmazonSSM.SendCommand"}};
  request.body = Json::writeString(writer, body);
  AwsOutcome outcome = m_session.Send(request);
  if (outcome.success) {
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The order matters: isObject must hold before a member is looked up by name, since JsonCpp
    // rejects that on an array or a plain value.
    if (outcome.contentType.find("json") != std::string::npos &&
        reader->parse(outcome.body.data(), outcome.body.data() + outcome.body.size(), &answer, nullptr) &&
        answer.isObject() && answer["Command"].isObject()) {
      return true;
    }
    // Reached after a successful request with an unusable answer, which then shares the error path
    // below.
    outcome.errorMessage = "the answer is not the command's JSON record";
  }
  AwsSession::ReportError("SSM error running PowerShell command: " + outcome.errorMessage, __FILE__,
                          __LINE__);
  return false;
}
