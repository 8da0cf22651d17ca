// ServerSecretaryRelay: client of the room relay, the web service that lists
// the public session servers (rooms) of a build, finds the server of a
// private room by its access code, hands out access codes not in use and
// keeps scheduled private rooms per account.
//
// The relay's base address is the setting "relayBaseAddress" (http or https,
// no trailing slash). With no address set, or one that is not http or https,
// nothing is sent and every operation gives its failure result. Request paths
// are the base, "serverApp", the operation and its arguments, each followed
// by "/"; every argument is percent-encoded, and an argument that would still
// change the path ("", "." or "..") or an access code that fails
// IsValidAccessCode is refused before anything is sent. Answers larger than
// kMaxAnswerBytes fail.
//
// The account identifier keys the account's rooms: it is sent to the relay
// and never written to the log.
//
// Threads: the operations block the calling thread until the HTTP service
// has finished the request (its inactivity limit ends a silent relay); any
// thread but the HTTP service's own workers (a completion handler would wait
// for the worker it holds). Copies are independent values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/serverinfo.h"

// A scheduled private room. The relay interprets date, time and duration.
struct PrivateRoomInfo {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  double duration = 0.0;  // hours; the relay's list does not report it (0)
  std::string accessCode;
};

class ServerSecretaryRelay {
 public:
  static constexpr size_t kAccessCodeLength = 6;
  static constexpr size_t kMaxAccessCodeLength = 64;
  // Longest scheduled duration the relay accepts (it reads a 16-bit number).
  static constexpr double kMaxDuration = 32767.0;
  static constexpr size_t kMaxAnswerBytes = 4u << 20;

  // Account identifier "-1" until SetLicenseID.
  ServerSecretaryRelay() = default;

  void SetLicenseID(const std::string& id);

  // The public rooms that run with this build's processor hash; empty on failure.
  static std::vector<ServerInfo> GetServerInfos();
  // The server of the private room with that access code; name "DNE" and
  // every other field empty or zero when the relay does not know the code,
  // fails, or the code is not valid.
  static ServerInfo FindPrivateRoom(const std::string& accessCode);
  // A fresh six-character code of [0-9a-z] that the relay does not list as
  // in use; the empty text when the codes in use cannot be fetched.
  const std::string GetAccessCode() const;
  // The account's scheduled private rooms; empty on failure.
  std::vector<PrivateRoomInfo> GetPrivateRooms() const;
  // True when the relay accepted the room. A duration outside 0 to
  // kMaxDuration (or not a number) or an invalid code is refused unsent.
  bool SchedulePrivateInstance(const PrivateRoomInfo& room) const;
  // True when the relay accepted the cancellation.
  static bool DeleteScheduledRoom(const std::string& roomId);
  // True only when the relay answers 200 with the body "True".
  static bool checkValidRoomHash(const std::string& hash);
  // Deletes the file "token.json" of the program-data folder, if it is one.
  static void DeleteTokenPath();

  // The one rule for access codes from users, launch requests and the local
  // sockets: 1 to kMaxAccessCodeLength ASCII letters and digits.
  static bool IsValidAccessCode(const std::string& code);

 private:
  // One random code from the system's random source; empty if it failed.
  std::string GenerateAccessCode() const;

  std::string m_licenseID = "-1";
};
