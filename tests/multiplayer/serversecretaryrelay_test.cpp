// The room relay client against the loopback relay stand-in
// (tests/oracles/room_relay.py), which logs every request it receives.
#include "multiplayer/serversecretaryrelay.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "statesync/stateprocessorregister.h"
#include "support/crashharness.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// One entry of the relay's log. Requests() fills it by position, so the order method, path, body
// has to stay as it is.
struct Request {
  std::string method, path, body;
};

// Passed to the test relay as its first argument and then expected back in paths, bodies and room
// answers, so both sides compare the hash of the running build rather than a fixed text.
std::string Hash() { return StateProcessorRegister::GetProcessorHash(); }

// Accepts exactly six characters from 0-9 and a-z. An empty failure result fails on its length, so
// this check also proves that a code was handed out at all.
bool IsFreshCode(const std::string& code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

class RelayTest : public vxtest::SettingsHomeTest {
 protected:
  // The server object goes before the base class tears down the home, because the relay's log file
  // lies under Home().
  void TearDown() override {
    m_relay.reset();
    SettingsHomeTest::TearDown();
  }

  // Starts the stand-in with the extra arguments and points the relay
  // setting at it.
  void StartRelay(const std::vector<std::string>& extra = {}) {
    // A new log name for each start (relay0.log, relay1.log and so on) keeps the requests of an
    // earlier relay out of Requests(). m_seen is not reset here, so a test that restarts after
    // calling NewRequests() must set it to 0 itself.
    m_log = Home() + "/relay" + std::to_string(m_starts++) + ".log";
    std::vector<std::string> args = {Hash(), "--log", m_log};
    args.insert(args.end(), extra.begin(), extra.end());
    // On a restart the new server is constructed before the assignment destroys the old one, so
    // for a moment both exist.
    m_relay = std::make_unique<vxtest::PyServer>("room_relay.py", args);
    // A fatal assertion leaves only this helper, not the calling test. The relay setting is then
    // not changed.
    ASSERT_TRUE(m_relay->Running());
    ConfigManager::SetVariable("relayBaseAddress", Base());
  }
  std::string Base() const { return m_relay->Url(""); }

  // What the relay received so far, in order.
  std::vector<Request> Requests() const {
    // The whole log is read again on each call, so the result covers everything since the last
    // StartRelay.
    std::vector<Request> requests;
    for (const Json::Value& value : vxtest::ReadJsonLines(m_log)) {
      // A member missing from the log line becomes an empty string, as jsoncpp converts null that
      // way.
      requests.push_back({value["method"].asString(), value["path"].asString(), value["body"].asString()});
    }
    return requests;
  }
  // The requests that arrived since the last call.
  std::vector<Request> NewRequests() {
    std::vector<Request> all = Requests();
    // The clamp keeps the start iterator inside the vector when the log is shorter than m_seen.
    // With m_seen 7 and a new log of 3 entries it starts at 3, the end, and returns nothing.
    std::vector<Request> fresh(all.begin() + std::min(m_seen, all.size()), all.end());
    m_seen = all.size();
    return fresh;
  }

  // Null until StartRelay has run. Base() dereferences it, so it may be called only after that.
  std::unique_ptr<vxtest::PyServer> m_relay;
  std::string m_log;
  // Count of entries in the current log that NewRequests() has already returned.
  size_t m_seen = 0;
  int m_starts = 0;
};

// Every operation of one relay object, as a function of it.
struct Operation {
  const char* name;
  std::function<void(const ServerSecretaryRelay&)> run;
};

// A room at a fixed time, which the schedule path shows as 2025/3/4/15/30 without zero padding.
// Only the duration and the access code vary, as these are the values the relay client checks
// before sending.
PrivateRoomInfo Room(double duration, const std::string& code = "abc123") {
  PrivateRoomInfo room;
  room.year = 2025;
  room.month = 3;
  room.day = 4;
  room.hour = 15;
  room.minute = 30;
  room.duration = duration;
  room.accessCode = code;
  return room;
}

TEST_F(RelayTest, OperationsSendTheirMethodPathAndBody) {
  StartRelay();
  ServerSecretaryRelay relay;  // account "-1"
  // Each row pairs a call with the one request it must cause. Room(1.2) is expected as 2 in the
  // path, since durations are rounded up, and the -1 before it is the account identifier of a
  // relay object that was given none.
  const struct {
    std::function<void()> call;
    const char* method;
    std::string path;
    std::string body;
  } cases[] = {
      {[] { ServerSecretaryRelay::GetServerInfos(); }, "POST", "/serverApp/prepareAndSendRooms/",
       "{\"Processor hash\":\"" + Hash() + "\"}\n"},
      {[] { ServerSecretaryRelay::FindPrivateRoom("abc123"); }, "POST", "/serverApp/findPrivateInstance/abc123/", ""},
      {[&] { relay.GetAccessCode(); }, "GET", "/serverApp/getAccessCodes/", ""},
      {[&] { relay.GetPrivateRooms(); }, "POST", "/serverApp/getScheduledRoomsForKey/-1/", ""},
      {[&] { relay.SchedulePrivateInstance(Room(1.2)); }, "POST",
       "/serverApp/schedulePrivateInstance/2025/3/4/15/30/abc123/-1/2/" + Hash() + "/", ""},
      {[] { ServerSecretaryRelay::DeleteScheduledRoom("room-1"); }, "POST", "/serverApp/cancelScheduledRoom/room-1/",
       ""},
      {[] { ServerSecretaryRelay::checkValidRoomHash("yes"); }, "GET", "/serverApp/checkValidRoomHash/yes/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.call();
    // Taking the new requests after each call leaves nothing behind for the next row, so the count
    // of one is exact per operation.
    const std::vector<Request> sent = NewRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].body, c.body);
  }

  // The same object is used again, which shows that the identifier is read at the time of the call
  // and replaces the initial -1.
  relay.SetLicenseID("acct-7");
  relay.GetPrivateRooms();
  const std::vector<Request> sent = NewRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/serverApp/getScheduledRoomsForKey/acct-7/");
}

TEST_F(RelayTest, AnswersAreReadMemberByMember) {
  StartRelay();
  const std::vector<ServerInfo> rooms = ServerSecretaryRelay::GetServerInfos();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].name, "room-a");
  EXPECT_EQ(rooms[0].address, (10u << 24) | 5u);
  EXPECT_EQ(rooms[0].address >> 24, 10u);
  EXPECT_EQ(rooms[0].region, "local");
  EXPECT_EQ(rooms[0].userCount, 3u);
  EXPECT_EQ(rooms[0].procHash, Hash());
  EXPECT_EQ(rooms[0].accessCode, "");
  EXPECT_EQ(rooms[0].pingTime, 0.0);
  // Missing members read as zero or empty.
  EXPECT_EQ(rooms[1].name, "room-b");
  EXPECT_EQ(rooms[1].address, 0u);
  EXPECT_EQ(rooms[1].userCount, 0u);
  EXPECT_EQ(rooms[1].region, "");
  EXPECT_EQ(rooms[1].procHash, "");

  const ServerInfo found = ServerSecretaryRelay::FindPrivateRoom("GOOD");
  EXPECT_EQ(found.name, "room-1");
  EXPECT_EQ(found.address, (127u << 24) | 1u);
  EXPECT_EQ(found.procHash, Hash());
  // The room is returned by value, so the name DNE is what tells a caller that no room has this
  // code.
  EXPECT_EQ(ServerSecretaryRelay::FindPrivateRoom("unknown1").name, "DNE");

  ServerSecretaryRelay relay;
  const std::vector<PrivateRoomInfo> scheduled = relay.GetPrivateRooms();
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].year, 2025);
  EXPECT_EQ(scheduled[0].month, 3);
  EXPECT_EQ(scheduled[0].day, 4);
  EXPECT_EQ(scheduled[0].hour, 15);
  EXPECT_EQ(scheduled[0].minute, 30);
  EXPECT_EQ(scheduled[0].duration, 0.0);
  EXPECT_EQ(scheduled[0].accessCode, "abc123");
  EXPECT_EQ(scheduled[1].accessCode, "zz9");

  EXPECT_TRUE(relay.SchedulePrivateInstance(Room(1.2)));
  EXPECT_TRUE(ServerSecretaryRelay::DeleteScheduledRoom("room-1"));
  // The relay object answers both deletions, so the result has to come from the answer and not
  // merely from the request having gone through.
  EXPECT_FALSE(ServerSecretaryRelay::DeleteScheduledRoom("room-2"));
}

TEST_F(RelayTest, RoomHashIsValidOnlyForTheExactBodyTrue) {
  StartRelay();
  const struct {
    const char* hash;  // the stand-in's key for its answer
    bool valid;
  } cases[] = {{"yes", true}, {"lower", false}, {"newline", false}, {"caps", false}, {"empty", false},
               {"unknown", false}};
  // The key travels in the path as the hash, so one running relay can serve all six answers. Only
  // the first may count as valid.
  for (const auto& c : cases) {
    EXPECT_EQ(ServerSecretaryRelay::checkValidRoomHash(c.hash), c.valid) << c.hash;
  }
}

// The failure results: empty lists, false, "DNE", and no access code.
void ExpectFailureResults(const ServerSecretaryRelay& relay) {
  EXPECT_TRUE(ServerSecretaryRelay::GetServerInfos().empty());
  const ServerInfo none = ServerSecretaryRelay::FindPrivateRoom("GOOD");
  EXPECT_EQ(none.name, "DNE");
  EXPECT_EQ(none.address, 0u);
  EXPECT_EQ(none.userCount, 0u);
  EXPECT_EQ(none.procHash, "");
  // Without a readable list of codes in use, a new code could not be checked against it, so none
  // is handed out.
  EXPECT_EQ(relay.GetAccessCode(), "");
  EXPECT_TRUE(relay.GetPrivateRooms().empty());
  EXPECT_FALSE(relay.SchedulePrivateInstance(Room(1.0)));
  EXPECT_FALSE(ServerSecretaryRelay::DeleteScheduledRoom("room-1"));
  EXPECT_FALSE(ServerSecretaryRelay::checkValidRoomHash("yes"));
}

TEST_F(RelayTest, StatusOtherThan200GivesTheFailureResults) {
  // 201 is in the list because it is a success status in HTTP, yet the client must accept 200
  // alone.
  for (const char* status : {"404", "500", "201"}) {
    SCOPED_TRACE(status);
    StartRelay({"--mode", "status", "--status", status});
    ExpectFailureResults(ServerSecretaryRelay());
    // One request for each of the seven operations, so a failed answer is not asked for again.
    EXPECT_EQ(NewRequests().size(), 7u);
    // The next start writes a new log. With m_seen left at 7, its seven requests would be skipped
    // as already seen and the count would be 0.
    m_seen = 0;
  }
}

TEST_F(RelayTest, HostileAnswersGiveFailureOrEmptyResults) {
  ServerSecretaryRelay relay;
  // None of these answers is a list, so the operations that expect one give their failure result.
  // The single room lookup differs, because an object is the form it expects.
  for (const char* mode : {"notjson", "object", "huge"}) {
    SCOPED_TRACE(mode);
    StartRelay({"--mode", mode});
    EXPECT_TRUE(ServerSecretaryRelay::GetServerInfos().empty());
    EXPECT_EQ(relay.GetAccessCode(), "");
    EXPECT_TRUE(relay.GetPrivateRooms().empty());
    const ServerInfo room = ServerSecretaryRelay::FindPrivateRoom("GOOD");
    // An object of no room members names an empty room; anything else none.
    EXPECT_EQ(room.name, std::string(mode) == "object" ? "" : "DNE");
    EXPECT_EQ(room.address, 0u);
  }

  // Arrays of things that are not rooms or codes.
  StartRelay({"--mode", "array"});
  EXPECT_TRUE(ServerSecretaryRelay::GetServerInfos().empty());
  EXPECT_TRUE(relay.GetPrivateRooms().empty());
  EXPECT_EQ(ServerSecretaryRelay::FindPrivateRoom("GOOD").name, "DNE");
  // The answer is a list, even if it holds no usable code, so nothing is known to be in use and a
  // code is drawn. Compare the empty result above, where no list could be read.
  EXPECT_TRUE(IsFreshCode(relay.GetAccessCode()));

  // Members of the wrong types read as zero or empty.
  StartRelay({"--mode", "wrongtypes"});
  const std::vector<ServerInfo> rooms = ServerSecretaryRelay::GetServerInfos();
  // An element that is an object still counts as a room when its members cannot be used, so the
  // list keeps its length and the fields fall back to defaults.
  ASSERT_EQ(rooms.size(), 2u);
  for (const ServerInfo& info : rooms) {
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.address, 0u);
    EXPECT_EQ(info.region, "");
    EXPECT_EQ(info.userCount, 0u);
    EXPECT_EQ(info.procHash, "");
  }
  const ServerInfo found = ServerSecretaryRelay::FindPrivateRoom("GOOD");
  EXPECT_EQ(found.name, "");
  EXPECT_EQ(found.address, 0u);
  EXPECT_EQ(found.userCount, 0u);
  EXPECT_TRUE(IsFreshCode(relay.GetAccessCode()));
  const std::vector<PrivateRoomInfo> scheduled = relay.GetPrivateRooms();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].year, 0);
  EXPECT_EQ(scheduled[0].month, 0);
  EXPECT_EQ(scheduled[0].accessCode, "");
}

TEST_F(RelayTest, ArgumentsArePercentEncodedAndCannotChangeThePath) {
  StartRelay();
  // A percent sign is itself encoded, so %2F becomes %252F and decodes once to the original text.
  // The UTF-8 letter is encoded byte by byte. Dots need no encoding, so "." and ".." would stay
  // path steps and have to be refused instead.
  const struct {
    std::string raw;
    std::string segment;  // empty: refused, nothing sent
  } cases[] = {
      {"room-1", "room-1"},  {"abc123", "abc123"},      {"a/b", "a%2Fb"},        {"x?y=1", "x%3Fy%3D1"},
      {"100%", "100%25"},    {"a b", "a%20b"},          {"../x", "..%2Fx"},      {"%2F", "%252F"},
      {"a#b", "a%23b"},      {"\xc3\xa9", "%C3%A9"},    {"..", ""},              {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ServerSecretaryRelay::DeleteScheduledRoom(c.raw);
    ServerSecretaryRelay::checkValidRoomHash(c.raw);
    const std::vector<Request> sent = NewRequests();
    if (c.segment.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // One request from each of the two calls, in the order they were made.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/serverApp/cancelScheduledRoom/" + c.segment + "/");
    EXPECT_EQ(sent[1].path, "/serverApp/checkValidRoomHash/" + c.segment + "/");
  }

  // Access codes pass the one check before anything is sent.
  ServerSecretaryRelay relay;
  // Access codes are refused rather than encoded, even where DeleteScheduledRoom would encode the
  // same text, such as "a/b". The last entry is one character over the limit of 64.
  for (const std::string& code :
       std::vector<std::string>{"a/b", "x?y", "100%", "a b", "..", "", "ab\xc3\xa9", std::string(65, 'a')}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(ServerSecretaryRelay::IsValidAccessCode(code));
    EXPECT_EQ(ServerSecretaryRelay::FindPrivateRoom(code).name, "DNE");
    EXPECT_FALSE(relay.SchedulePrivateInstance(Room(1.0, code)));
    EXPECT_TRUE(NewRequests().empty());
  }
  // Exactly 64 characters still pass, and capitals are allowed, although the codes drawn by
  // GetAccessCode use lower case only.
  EXPECT_TRUE(ServerSecretaryRelay::IsValidAccessCode(std::string(64, 'Z')));

  // The account identifier from the host is one segment too.
  relay.SetLicenseID("a/../b c");
  relay.GetPrivateRooms();
  const std::vector<Request> sent = NewRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/serverApp/getScheduledRoomsForKey/a%2F..%2Fb%20c/");
}

TEST_F(RelayTest, WithoutAnHttpRelayNothingIsSent) {
  StartRelay();
  const std::string port = std::to_string(m_relay->Port());
  // Where an entry names a port, it is that of the running relay, so a request sent despite the
  // bad form would reach it and be logged. The entries cover a missing or different scheme, a
  // missing host, a query, a fragment and a space.
  for (const std::string& base : std::vector<std::string>{
           "", "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, "file:///etc/passwd", "http://", "http:///x",
           "http://127.0.0.1:" + port + "/?q=1", "http://127.0.0.1:" + port + "#f", "http://127.0.0.1:" + port + " /x"}) {
    SCOPED_TRACE(base);
    ConfigManager::SetVariable("relayBaseAddress", base);
    ExpectFailureResults(ServerSecretaryRelay());
  }
  // Reads the whole log after the loop, so a request from any of the addresses would show.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RelayTest, AccessCodesAreFreshRandomAndNotInUse) {
  const std::string codesFile = Home() + "/codes.txt";
  StartRelay({"--codes", "5000", "--codes-file", codesFile});
  std::set<std::string> inUse;
  {
    std::ifstream in(codesFile);
    std::string line;
    while (std::getline(in, line)) inUse.insert(line);
  }
  // The set drops repeated codes, so the bound leaves room for a few duplicates among the 5000
  // while still proving that the file was read.
  ASSERT_GE(inUse.size(), 4990u);
  ServerSecretaryRelay relay;
  // Drawn in a hot loop, all within the same second: each one differs.
  std::set<std::string> drawn;
  // A generator seeded from the clock in seconds would repeat itself here. Six characters out of
  // 36 give 2176782336 codes, so 50 even draws have less than one chance in a million of a repeat.
  for (int i = 0; i < 50; ++i) {
    const std::string code = relay.GetAccessCode();
    EXPECT_TRUE(IsFreshCode(code)) << code;
    EXPECT_FALSE(inUse.count(code)) << code;
    drawn.insert(code);
  }
  EXPECT_EQ(drawn.size(), 50u);
}

TEST_F(RelayTest, UnreachableRelayGivesNoAccessCode) {
  StartRelay();
  m_relay->Stop();  // its port is now closed
  vxtest::LogCapture log;
  // No answer at all is treated like an unreadable list. The log line checked next shows that this
  // was the reason for the empty code.
  EXPECT_EQ(ServerSecretaryRelay().GetAccessCode(), "");
  EXPECT_TRUE(log.Contains("access codes in use could not be read"));
}

TEST_F(RelayTest, DurationsOutsideTheRelaysRangeAreRefused) {
  StartRelay();
  ServerSecretaryRelay relay;
  // The limit applies after rounding up: 32766.2 becomes 32767 and passes, while 32767.5 would
  // become 32768. -0.5 would round up to zero, so negative values must be refused before rounding.
  // NaN compares false with every bound and needs a check that does not let it through.
  const struct {
    double duration;
    const char* segment;  // null: refused
  } cases[] = {
      {1.2, "2"},
      {0.0, "0"},
      {1.0, "1"},
      {32766.2, "32767"},
      {32767.0, "32767"},
      {32767.5, nullptr},
      {40000.0, nullptr},
      {-0.5, nullptr},
      {-1.0, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    vxtest::LogCapture log;
    // The null segment doubles as the expected result, so a row cannot ask for success without
    // naming its path.
    EXPECT_EQ(relay.SchedulePrivateInstance(Room(c.duration)), c.segment != nullptr);
    const std::vector<Request> sent = NewRequests();
    if (!c.segment) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(log.Contains("was not scheduled"));
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path,
              std::string("/serverApp/schedulePrivateInstance/2025/3/4/15/30/abc123/-1/") + c.segment + "/" + Hash() + "/");
  }
}

TEST_F(RelayTest, AccountIdentifierIsNeverLogged) {
  const std::string secret = "acct-secret-7781";
  // Created before the first StartRelay and kept through all restarts, so it has to pick up the
  // changed relay address at each call.
  ServerSecretaryRelay relay;
  relay.SetLicenseID(secret);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--mode", "status", "--status", "500"}, {"--mode", "notjson"}}) {
    StartRelay(mode);
    vxtest::LogCapture log;
    relay.GetPrivateRooms();
    relay.SchedulePrivateInstance(Room(1.0));
    // This duration is refused before sending, which covers the message for a room that was not
    // scheduled as well as those for relay answers.
    relay.SchedulePrivateInstance(Room(-1.0));
    EXPECT_FALSE(log.Contains(secret)) << log.Text();
    // Guards against passing for the wrong reason: a log without the identifier proves little if
    // no request was sent.
    EXPECT_FALSE(NewRequests().empty());
    m_seen = 0;
  }
  // Nor when the relay cannot be reached at all.
  m_relay->Stop();
  vxtest::LogCapture log;
  relay.GetPrivateRooms();
  relay.SchedulePrivateInstance(Room(1.0));
  EXPECT_FALSE(log.Contains(secret)) << log.Text();
  // 0 takes the place of an HTTP status when no answer came. The message names the operation and
  // leaves out the path, which would hold the identifier.
  EXPECT_TRUE(log.Contains("Room relay: getScheduledRoomsForKey answered 0.")) << log.Text();
}

TEST_F(RelayTest, DeleteTokenPathRemovesOnlyTokenJson) {
  const fs::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::ProgramData);
  fs::create_directories(folder);
  // The neighbours differ by a suffix, by case or by the whole name, so a match by prefix or
  // without regard to case would remove one too many. Token.json is a separate file only on a
  // case-sensitive file system.
  for (const char* name : {"token.json", "token.json.bak", "Token.json", "other.json"}) {
    vxtest::WriteFile((folder / name).string(), "{}");
  }
  ServerSecretaryRelay::DeleteTokenPath();
  EXPECT_FALSE(fs::exists(folder / "token.json"));
  for (const char* name : {"token.json.bak", "Token.json", "other.json"}) EXPECT_TRUE(fs::exists(folder / name)) << name;
  // Missing: nothing happens. A folder of that name is not ours.
  ServerSecretaryRelay::DeleteTokenPath();
  // The inner folder makes token.json a folder with content, so a recursive removal would be
  // noticed.
  fs::create_directories(folder / "token.json" / "inner");
  ServerSecretaryRelay::DeleteTokenPath();
  EXPECT_TRUE(fs::exists(folder / "token.json" / "inner"));
}

// The two cases below need an HTTP service of their own (a short inactivity
// limit, or the trusted authority read at its start): they run in a child
// process, which starts with none.
int SilentRelayChild(const std::vector<std::string>& args) {
  ConfigManager::SetVariable("relayBaseAddress", args[0]);
  WebUtils::ConnectionSettings settings = WebUtils::ConnectionSettings::FromConfiguration();
  settings.m_connectTimeout = 2;
  settings.m_timeout = 2;
  // Must come before the first relay call, so that the requests run under the two second limits
  // set above.
  WebUtils::Service::GetInstance().Init(2, settings);
  const auto start = std::chrono::steady_clock::now();
  const ServerInfo room = ServerSecretaryRelay::FindPrivateRoom("abc123");
  const std::string code = ServerSecretaryRelay().GetAccessCode();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The parent searches for this exact text, so the format and its two searches in
  // SilentRelayEndsWithTheHttpInactivityLimit have to change together. The brackets make an empty
  // code visible.
  vxtest::Report("name=%s code=[%s] ms=%lld", room.name.c_str(), code.c_str(), static_cast<long long>(ms));
  return 0;
}
// Registration happens during static initialization, so the child process knows the name when it
// starts. The name must match the one given to RunChild.
const bool s_silentRegistered = vxtest::RegisterChild("relay-silent", &SilentRelayChild);

// Takes the relay address and the authority file, asks for the room list once and reports its
// size. It returns 0 even when the list is empty, so the parent judges by the output.
int SecureRelayChild(const std::vector<std::string>& args) {
  ConfigManager::SetVariable("relayBaseAddress", args[0]);
  // Set before the first request, because the authority is read when the HTTP service starts.
  ConfigManager::SetVariable("httpCaFile", args[1]);
  const std::vector<ServerInfo> rooms = ServerSecretaryRelay::GetServerInfos();
  vxtest::Report("rooms=%zu first=%s", rooms.size(), rooms.empty() ? "" : rooms[0].name.c_str());
  return 0;
}
const bool s_secureRegistered = vxtest::RegisterChild("relay-secure", &SecureRelayChild);

TEST_F(RelayTest, SilentRelayEndsWithTheHttpInactivityLimit) {
  StartRelay({"--mode", "hang"});
  // The 18 second limit for the child lies above the 12 seconds allowed below, so a slow run still
  // ends with a report that can be judged.
  const vxtest::ChildRun run = vxtest::RunChild("relay-silent", {Base()}, std::chrono::milliseconds(18000));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("name=DNE code=[]"), std::string::npos) << run.output;
  const int64_t ms = run.LastNumber("name=DNE code=[] ms=", -1);
  // Two waits of 2 s come to about 4000 ms, and the bound of 3000 leaves room for timer tolerance.
  // A single wait of about 2000 would fail.
  EXPECT_GE(ms, 3000) << run.output;  // two requests of at least 2 s each
  EXPECT_LT(ms, 12000) << run.output;
  // One request for each operation, so a request that timed out is not sent again.
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(RelayTest, HttpsRelayIsTrustedThroughTheAuthoritySetting) {
  vxtest::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  const vxtest::ProcessResult made = vxtest::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_ORACLE_OK(made);
  StartRelay({"--cert", cert, "--key", key});
  const std::string base = m_relay->SecureUrl("");
  // A self-signed certificate is its own issuer, so the same file serves as the relay's
  // certificate and as the authority the client trusts.
  vxtest::ChildRun run = vxtest::RunChild("relay-secure", {base, cert});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("rooms=2 first=room-a"), std::string::npos) << run.output;
  // Without the authority the self-signed relay is not trusted.
  run = vxtest::RunChild("relay-secure", {base, ""});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("rooms=0"), std::string::npos) << run.output;
  // Only the trusted run reached the relay with a request. In the other, the TLS handshake failed
  // before any HTTP was sent, so the log holds one entry.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
