#include "multiplayer/serversecretaryrelay.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <unordered_set>

#include "online/backendaddress.h"
#include "online/requestwaiter.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "platform/random.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "statesync/stateprocessorregister.h"

namespace {

constexpr char kRelayAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kRelayAlphabetSize = 36;
// A relay that lists nearly every code must not keep us drawing for ever.
constexpr int kMaxRelayDraws = 10000;

// The finished answer of one relay request.
struct RelayAnswer {
  bool sent = false;  // false: refused before sending (no relay, bad argument)
  int status = 0;
  WebUtils::UrlResponsePtr response;
  bool Ok() const { return status == 200 && response; }
  Json::Value JsonAnswer() const { return Ok() ? response->GetJson() : Json::Value(); }
};

// One path segment: percent-encoded, so that "/", "?", "%" or spaces in it
// cannot reach the relay as path syntax. Empty when the segment would still
// change the path ("", "." and ".." survive encoding).
std::string RelaySegment(const std::string& raw) {
  if (raw.empty() || raw == "." || raw == "..") return {};
  return WebUtils::UrlEncode(raw);
}

// Sends method and the path below "<base>/serverApp/<operation>/" with the
// given arguments (encoded here), waits for the answer and returns it.
RelayAnswer RelayExchange(const char* operation, int method, std::initializer_list<std::string> arguments,
                     const std::string& body = std::string()) {
  RelayAnswer answer;
  const std::string base = WebUtils::GetBackEndAddress("relayBaseAddress");
  if (base.empty()) return answer;
  std::string url = UrlPathJoin(base, "serverApp", operation);
  for (const std::string& argument : arguments) {
    const std::string segment = RelaySegment(argument);
    if (segment.empty()) {
      LogMessage(LOG_WARNING, "Room relay: %s not asked, one of its arguments is empty, \".\" or \"..\".", operation);
      return answer;
    }
    url += segment;
    url += '/';
  }

  auto waiter = std::make_shared<WebUtils::RequestWaiter>();
  auto result = std::make_shared<RelayAnswer>();
  WebUtils::UrlRequest request;
  request.SetUrl(url);
  request.SetMethod(method);
  if (!body.empty()) request.SetData(body);
  request.SetMaxBodySize(ServerSecretaryRelay::kMaxAnswerBytes);
  request.SetCallback([waiter, result](WebUtils::UrlResponsePtr response) {
    result->response = response;
    result->status = response ? response->GetStatus() : 0;
    waiter->Signal();
  });
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);
  // The service ends every request it was given with one callback (its
  // inactivity limit ends a silent relay), so this wait ends.
  while (!waiter->WaitFor(std::chrono::milliseconds(1000))) {
  }
  answer = *result;
  answer.sent = true;
  if (answer.status != 200) LogMessage(LOG_WARNING, "Room relay: %s answered %d.", operation, answer.status);
  return answer;
}

std::string RelayText(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

int32_t RelayInt(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isInt() ? value.asInt() : 0;
}

// A room object of the relay's answers; wrong types read as zero or empty.
ServerInfo ReadRelayRoom(const Json::Value& room) {
  ServerInfo info;
  if (!room.isObject()) return info;
  info.name = RelayText(room, "instance_id");
  info.address = str2ip(RelayText(room, "public_ip"));
  info.region = RelayText(room, "region");
  const Json::Value& users = room["usercount"];
  info.userCount = users.isUInt() ? users.asUInt() : 0u;
  info.procHash = RelayText(room, "proc_hash");
  return info;
}

}  // namespace

void ServerSecretaryRelay::SetLicenseID(const std::string& id) {
  if (&id == &m_licenseID) return;
  m_licenseID = id;
}

bool ServerSecretaryRelay::IsValidAccessCode(const std::string& code) {
  if (code.empty() || code.size() > kMaxAccessCodeLength) return false;
  for (unsigned char c : code) {
    const bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letterOrDigit) return false;
  }
  return true;
}

std::vector<ServerInfo> ServerSecretaryRelay::GetServerInfos() {
  Json::Value request(Json::objectValue);
  request["Processor hash"] = StateProcessorRegister::GetProcessorHash();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string body = Json::writeString(writer, request) + "\n";

  std::vector<ServerInfo> rooms;
  const Json::Value answer = RelayExchange("prepareAndSendRooms", WebUtils::UrlRequest::POST, {}, body).JsonAnswer();
  if (!answer.isArray()) return rooms;
  for (const Json::Value& room : answer) {
    if (room.isObject()) rooms.push_back(ReadRelayRoom(room));
  }
  return rooms;
}

ServerInfo ServerSecretaryRelay::FindPrivateRoom(const std::string& accessCode) {
  ServerInfo none;
  none.name = "DNE";
  if (!IsValidAccessCode(accessCode)) {
    LogMessage(LOG_WARNING, "Room relay: not an access code (letters and digits, at most %zu).",
               kMaxAccessCodeLength);
    return none;
  }
  const RelayAnswer answer = RelayExchange("findPrivateInstance", WebUtils::UrlRequest::POST, {accessCode});
  if (!answer.Ok()) return none;
  // A 200 answer that holds no room object still names no server.
  const Json::Value room = answer.JsonAnswer();
  return room.isObject() ? ReadRelayRoom(room) : none;
}

std::string ServerSecretaryRelay::GenerateAccessCode() const {
  std::string code;
  unsigned char bytes[32];
  while (code.size() < kAccessCodeLength) {
    if (!Platform::FillRandomBytes(bytes, sizeof(bytes))) {
      LOG_WITH_POSITION(LOG_ERROR, "The system's random source failed; no access code was made.");
      return {};
    }
    for (unsigned char byte : bytes) {
      // 252 = 7 * 36: larger bytes would favour the first letters.
      if (byte >= 252) continue;
      code += kRelayAlphabet[byte % kRelayAlphabetSize];
      if (code.size() == kAccessCodeLength) break;
    }
  }
  return code;
}

const std::string ServerSecretaryRelay::GetAccessCode() const {
  const RelayAnswer answer = RelayExchange("getAccessCodes", WebUtils::UrlRequest::GET, {});
  const Json::Value codes = answer.JsonAnswer();
  // Without the list a drawn code may already be taken.
  if (!codes.isArray()) {
    if (answer.sent) LogMessage(LOG_WARNING, "Room relay: the access codes in use could not be read.");
    return {};
  }
  std::unordered_set<std::string> inUse;
  inUse.reserve(codes.size());
  for (const Json::Value& code : codes) {
    if (code.isString()) inUse.insert(code.asString());
  }
  for (int draw = 0; draw < kMaxRelayDraws; ++draw) {
    std::string code = GenerateAccessCode();
    if (code.empty()) return {};
    if (!inUse.count(code)) return code;
  }
  LogMessage(LOG_WARNING, "Room relay: no free access code was found.");
  return {};
}

std::vector<PrivateRoomInfo> ServerSecretaryRelay::GetPrivateRooms() const {
  std::vector<PrivateRoomInfo> rooms;
  const Json::Value answer =
      RelayExchange("getScheduledRoomsForKey", WebUtils::UrlRequest::POST, {m_licenseID}).JsonAnswer();
  if (!answer.isArray()) return rooms;
  for (const Json::Value& entry : answer) {
    if (!entry.isObject()) continue;  // not a room
    PrivateRoomInfo room;
    room.year = RelayInt(entry, "year");
    room.month = RelayInt(entry, "month");
    room.day = RelayInt(entry, "day");
    room.hour = RelayInt(entry, "hour");
    room.minute = RelayInt(entry, "minute");
    room.accessCode = RelayText(entry, "accessCode");
    rooms.push_back(room);
  }
  return rooms;
}

bool ServerSecretaryRelay::SchedulePrivateInstance(const PrivateRoomInfo& room) const {
  // The relay reads the whole hours as a 16-bit number: a longer duration
  // would arrive as a negative or a much shorter one.
  if (!(room.duration >= 0.0 && room.duration <= kMaxDuration)) {
    LogMessage(LOG_WARNING, "Room relay: a duration of %g hours is outside 0 to %g; the room was not scheduled.",
               room.duration, kMaxDuration);
    return false;
  }
  if (!IsValidAccessCode(room.accessCode)) {
    LogMessage(LOG_WARNING, "Room relay: not an access code (letters and digits, at most %zu).",
               kMaxAccessCodeLength);
    return false;
  }
  const long hours = static_cast<long>(std::ceil(room.duration));
  const RelayAnswer answer =
      RelayExchange("schedulePrivateInstance", WebUtils::UrlRequest::POST,
               {std::to_string(room.year), std::to_string(room.month), std::to_string(room.day),
                std::to_string(room.hour), std::to_string(room.minute), room.accessCode, m_licenseID,
                std::to_string(hours), StateProcessorRegister::GetProcessorHash()});
  return answer.Ok();
}

bool ServerSecretaryRelay::DeleteScheduledRoom(const std::string& roomId) {
  return RelayExchange("cancelScheduledRoom", WebUtils::UrlRequest::POST, {roomId}).Ok();
}

bool ServerSecretaryRelay::checkValidRoomHash(const std::string& hash) {
  const RelayAnswer answer = RelayExchange("checkValidRoomHash", WebUtils::UrlRequest::GET, {hash});
  if (!answer.Ok()) return false;
  std::string body;
  answer.response->GetDataAsString(body);
  return body == "True";
}

void ServerSecretaryRelay::DeleteTokenPath() {
  // Only a file of that name: a folder there is not ours to remove.
  if (!QX::FileSystem::IsFile("token.json", QX::Location::ProgramData)) return;
  QX::FileSystem::Delete("token.json", QX::Location::ProgramData);
}
