// The user authenticator against the loopback log-in stand-in
// (tests/oracles/login_server.py), which logs every request it receives; the
// remembered credentials are read and written by tests/oracles/user_auth.py.
#include "online/userauthenticator.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "online/urlservice.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/crashharness.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

struct UserAuthenticatorTestAccess {
  static bool HasExpired(const std::string& text) { return UserAuthenticator::HasExpired(text); }
};

namespace {

namespace fs = std::filesystem;

// Base64 of "ada@lab.org:ab?cd>e" holds "/" and "+" and ends in padding.
const UserAuthenticator::LoginFields kAda{"ada@lab.org", "ab?cd>e", false};
// The encoded credentials travel as one path segment, so "_" and "-" stand where plain Base64 has
// "/" and "+"; a raw "/" would split the segment. The "==" padding stays.
const char* const kAdaPath = "/login/YWRdCBuhHj1qibq9YWI_Y2Q-ZQ==/";

// Formats in UTC without a zone suffix, so that callers can append "Z" or a fraction themselves.
// The text takes 19 characters, which fits the 32-byte buffer with its terminator.
std::string UtcText(time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

class LoginTest : public vxtest::SettingsHomeTest {
 protected:
  // The server goes first because its log lies under Home(), which belongs to the base fixture.
  void TearDown() override {
    m_server.reset();
    SettingsHomeTest::TearDown();
  }

  // Replaces a running server with a new one and redirects later log-ins to it, even those of an
  // authenticator that already exists. The ASSERT leaves only this helper, not the calling test.
  void StartServer(const std::string& mode = "normal", const std::vector<std::string>& extra = {}) {
    // A new log name for each start makes Paths() count from zero again, so a test can expect
    // exactly one request after a restart.
    m_log = Home() + "/login" + std::to_string(m_starts++) + ".log";
    std::vector<std::string> args = {"--log", m_log, "--mode", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    m_server = std::make_unique<vxtest::PyServer>("login_server.py", args);
    ASSERT_TRUE(m_server->Running());
    ConfigManager::SetVariable("loginServerAddress", m_server->Url(""));
  }

  // Paths the stand-in received since it started.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Json::Value& value : vxtest::ReadJsonLines(m_log)) paths.push_back(value["path"].asString());
    return paths;
  }

  static std::string AuthFile() {
    return QX::FileSystem::GetAbsolutePath("UserAuth.bin", QX::Location::ProgramData).string();
  }
  // Writes the remembered credentials with the oracle; texts not given are empty.
  static void Remember(const std::string& json) {
    // The directory may not exist yet when a test writes the file before any authenticator has
    // run.
    fs::create_directories(fs::path(AuthFile()).parent_path());
    ASSERT_ORACLE_OK(vxtest::RunOracle("user_auth.py", {"write", AuthFile(), json}));
  }
  // Uses EXPECT because the ASSERT forms need a function returning void; after a failed read the
  // output is still parsed and returned.
  static Json::Value Remembered() {
    const vxtest::ProcessResult read = vxtest::RunOracle("user_auth.py", {"read", AuthFile()});
    EXPECT_ORACLE_OK(read);
    return vxtest::ParseJson(read.output);
  }

  std::unique_ptr<vxtest::PyServer> m_server;
  std::string m_log;
  int m_starts = 0;
};

// Every getter at once, for comparing whole states.
std::vector<std::string> Getters(const UserAuthenticator& auth) {
  // The order here fixes the order of the expected lists below: e-mail, user token, first and last
  // name, then the five cloud values. Logged out is nine empty texts, written as
  // std::vector<std::string>(9).
  return {auth.GetEmail(),          auth.GetUserToken(),         auth.GetFirstName(),
          auth.GetLastName(),       auth.GetAwsTokenID(),        auth.GetAwsTokenSecret(),
          auth.GetAwsTokenExpiration(), auth.GetAwsSessionToken(), auth.GetAwsRoleID()};
}

TEST_F(LoginTest, PasswordLogInSendsTheEncodedCredentialsAndTakesTheAnswer) {
  StartServer();
  UserAuthenticator auth;
  EXPECT_FALSE(auth.IsLoggedIn());
  EXPECT_TRUE(Paths().empty());  // no file: nothing sent at construction

  ASSERT_EQ(auth.LogIn(kAda), UserAuthenticator::kLoggedIn);
  EXPECT_EQ(Paths(), std::vector<std::string>{kAdaPath});
  EXPECT_TRUE(auth.IsLoggedIn());
  EXPECT_EQ(Getters(auth), (std::vector<std::string>{"ada@lab.org", "tok-ada@lab.org", "Ada", "Byron", "AKID-1",
                                                     "cloudsecret-1", "2099-01-01T00:00:00Z", "session-1",
                                                     "arn:aws:iam::7:role/viewer"}));
  EXPECT_FALSE(fs::exists(AuthFile()));  // not remembered

  // A refused password: code 2, and the e-mail does not move to the new one.
  const std::vector<std::string> before = Getters(auth);
  // Remember-me is set here, so the missing file checked below shows that a refused log-in stores
  // nothing.
  EXPECT_EQ(auth.LogIn({"eve@lab.org", "wrong", true}), UserAuthenticator::kNoUserToken);
  EXPECT_EQ(Getters(auth), before);
  EXPECT_FALSE(fs::exists(AuthFile()));
}

// Starts from a successful log-in, so that a failed one has a state it could damage. An answer
// that is a JSON object but lacks the token gets a different code from one that is empty,
// oversized or not JSON.
TEST_F(LoginTest, AnswersWithoutAUserTokenChangeNothing) {
  const struct {
    const char* mode;
    int code;
  } cases[] = {
      {"notjson", UserAuthenticator::kNoAnswer},   {"empty", UserAuthenticator::kNoAnswer},
      {"object", UserAuthenticator::kNoUserToken}, {"huge", UserAuthenticator::kNoAnswer},
  };
  StartServer();
  UserAuthenticator auth;
  ASSERT_EQ(auth.LogIn(kAda), UserAuthenticator::kLoggedIn);
  const std::vector<std::string> before = Getters(auth);
  for (const auto& c : cases) {
    // The authenticator was built while the first server ran; reaching this one shows that the
    // address is read at log-in, not kept from construction.
    StartServer(c.mode);
    EXPECT_EQ(auth.LogIn({"eve@lab.org", "pw", true}), c.code) << c.mode;
    EXPECT_EQ(Getters(auth), before) << c.mode;
    // One request per attempt: a bad answer is not retried.
    EXPECT_EQ(Paths().size(), 1u) << c.mode;
  }
  EXPECT_FALSE(fs::exists(AuthFile()));
}

// A usable user token is enough to log in. The other members are optional, and a wrong type costs
// only that member, not the whole answer.
TEST_F(LoginTest, MembersOfTheWrongTypesReadAsEmptyTexts) {
  StartServer("wrongtypes");
  UserAuthenticator auth;
  ASSERT_EQ(auth.LogIn(kAda), UserAuthenticator::kLoggedIn);
  EXPECT_EQ(Getters(auth), (std::vector<std::string>{"ada@lab.org", "tok-w", "", "", "", "", "", "", ""}));
}

TEST_F(LoginTest, TokenLogInSendsTheRoleNameAndRenewsOnlyTheCloudCredentials) {
  StartServer();
  // The path carries the part of the role after its last colon: "arn:aws:iam::7:role/viewer" gives
  // "role/viewer", and a role without a colon is sent whole. Nothing after the colon leaves an
  // empty segment, hence "//". A slash is allowed in a role but not in a token, while "?" and ".."
  // are refused because they would change which path the server sees.
  const struct {
    const char* role;
    const char* token;
    const char* path;  // null: refused unsent
  } cases[] = {
      {"arn:aws:iam::7:role/viewer", "tok-a", "/loginWithToken/tok-a/role/viewer/"},
      {"viewer", "tok-a", "/loginWithToken/tok-a/viewer/"},
      {"arn:aws:iam::7:", "tok-a", "/loginWithToken/tok-a//"},
      {"", "tok-a", "/loginWithToken/tok-a//"},
      {"arn:x?y", "tok-a", nullptr},
      {"arn:role/../../admin", "tok-a", nullptr},
      {"arn:viewer", "a/b", nullptr},
      {"arn:viewer", "..", nullptr},
  };
  // Counts the requests expected so far; the server runs through the whole table, so its log keeps
  // growing and refused rows must leave the count alone.
  size_t sent = 0;
  for (const auto& c : cases) {
    Json::Value fields;
    fields["email"] = "ada@lab.org";
    fields["userToken"] = c.token;
    fields["userTokenExpiration"] = "2099-01-01T00:00:00";
    // A cloud expiry far ahead keeps the constructor from renewing, so the one request seen later
    // comes from the explicit call.
    fields["awsTokenExpiration"] = "2099-01-01T00:00:00";
    fields["awsRoleID"] = c.role;
    fields["firstName"] = "Ada";
    Remember(Json::FastWriter().write(fields));
    UserAuthenticator auth;
    ASSERT_EQ(Paths().size(), sent) << "the cloud credentials were still good: nothing sent";
    if (!c.path) {
      EXPECT_EQ(auth.LogInWithToken(), UserAuthenticator::kRefusedArgument) << c.role << " " << c.token;
      EXPECT_EQ(Paths().size(), sent);
      continue;
    }
    EXPECT_EQ(auth.LogInWithToken(), UserAuthenticator::kLoggedIn) << c.role;
    ASSERT_EQ(Paths().size(), ++sent);
    EXPECT_EQ(Paths().back(), c.path);
    // The user token and first name still come from the file, and the last name stays empty
    // because the file had none. The cloud values and the role are replaced by the answer, even
    // where the file held just "viewer".
    EXPECT_EQ(Getters(auth), (std::vector<std::string>{"ada@lab.org", c.token, "Ada", "", "AKID-2", "cloudsecret-2",
                                                       "2099-01-01T00:00:00Z", "session-2",
                                                       "arn:aws:iam::7:role/viewer"}));
  }
}

TEST_F(LoginTest, AnExpiredUserTokenClearsEverythingAndDeletesTheFile) {
  StartServer();
  Remember(R"({"email":"ada@lab.org","userToken":"tok-a","userTokenExpiration":"2000-01-01T00:00:00",
               "awsTokenID":"AKID","awsTokenExpiration":"2099-01-01T00:00:00","rememberMe":true})");
  UserAuthenticator auth;
  // Construction looks at the cloud expiry first. As that is still good, the expired user token
  // goes unnoticed until a renewal is asked for.
  EXPECT_TRUE(auth.IsLoggedIn());
  EXPECT_EQ(auth.LogInWithToken(), UserAuthenticator::kTokenExpired);
  EXPECT_FALSE(auth.IsLoggedIn());
  EXPECT_EQ(Getters(auth), std::vector<std::string>(9));
  EXPECT_FALSE(fs::exists(AuthFile()));
  EXPECT_TRUE(Paths().empty());
  // Found at construction (the cloud credentials have expired too): the same.
  Remember(R"({"userToken":"tok-a","userTokenExpiration":"2000-01-01T00:00:00"})");
  // This file has no cloud expiry, and an empty expiry counts as expired, so the constructor
  // attempts the renewal itself and meets the old user token.
  UserAuthenticator later;
  EXPECT_FALSE(later.IsLoggedIn());
  EXPECT_FALSE(fs::exists(AuthFile()));
  EXPECT_TRUE(Paths().empty());
}

// The times differ from now by an hour, less than the zone offsets, so reading them as local time
// would flip the result. In the zone 14 hours ahead, now + 1 h taken as local would lie 13 hours
// in the past; in the zone 12 hours behind, now - 1 h would lie 11 hours ahead.
TEST(UserAuthenticatorExpiry, ComparesUtcTimesInEveryTimeZone) {
  const time_t now = std::time(nullptr);
  const struct {
    std::string text;
    bool expired;
  } cases[] = {
      {"2000-01-01T00:00:00", true},
      {UtcText(now + 3600), false},
      {UtcText(now + 3600) + "Z", false},
      {UtcText(now + 3600) + ".123456Z", false},
      {UtcText(now - 3600) + "Z", true},
      {UtcText(now - 5), true},
      {"", true},
      {"soon", true},
      {"2099-13-45T99:99:99", false},  // normalised, still far ahead
      {"99999999999999999999-01-01T00:00:00", true},  // unreadable
  };
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Afterwards the pointer
  // serves only to tell whether TZ was set.
  const std::string savedTz = saved ? saved : "";
  // POSIX zone texts count the offset westwards, so "<+14>-14" is 14 hours ahead of UTC and
  // "<-12>12" is 12 hours behind. The empty entry leaves the zone as the process started with it.
  for (const char* zone : {"", "<+14>-14", "<-12>12"}) {
    if (*zone) setenv("TZ", zone, 1);
    tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(UserAuthenticatorTestAccess::HasExpired(c.text), c.expired) << "[" << c.text << "] in TZ " << zone;
    }
  }
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    // An unset TZ and an empty one mean different things, so the variable is removed rather than
    // set to an empty text.
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoginTest, RememberMeKeepsAPrivateFileWithoutCloudSecrets) {
  StartServer();
  {
    UserAuthenticator auth;
    ASSERT_EQ(auth.LogIn({kAda.email, kAda.password, true}), UserAuthenticator::kLoggedIn);
  }
  struct stat info {};
  ASSERT_EQ(::stat(AuthFile().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json::Value stored = Remembered();
  // The whole object is compared, so an extra stored member fails too. The cloud secret, session
  // and expiry are blank, while the role stays because the next renewal puts it in its path. The
  // blank expiry is what makes the next start renew.
  const Json::Value expected = vxtest::ParseJson(R"({"version":1,"email":"ada@lab.org","userToken":"tok-ada@lab.org",
      "userTokenExpiration":"2099-01-01T00:00:00Z","awsTokenID":"AKID-1","awsTokenSecret":"",
      "awsTokenExpiration":"","awsSessionToken":"","awsRoleID":"arn:aws:iam::7:role/viewer",
      "firstName":"Ada","lastName":"Byron","role":"researcher","rememberMe":true})");
  EXPECT_EQ(stored, expected) << stored.toStyledString();
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(fs::path(AuthFile()).parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".UserAuth"), std::string::npos) << entry.path();
  }

  // The next start renews the cloud credentials with the token, once.
  UserAuthenticator next;
  EXPECT_EQ(Paths(), (std::vector<std::string>{kAdaPath, "/loginWithToken/tok-ada@lab.org/role/viewer/"}));
  EXPECT_TRUE(next.IsLoggedIn());
  EXPECT_EQ(next.GetUserToken(), "tok-ada@lab.org");
  EXPECT_EQ(next.GetAwsTokenSecret(), "cloudsecret-2");
  EXPECT_EQ(next.GetFirstName(), "Ada");
  // The renewal brought a new cloud secret into memory, and the file must still not hold it.
  EXPECT_EQ(Remembered()["awsTokenSecret"].asString(), "");

  // A log-in without remember-me forgets the earlier file.
  EXPECT_EQ(next.LogIn(kAda), UserAuthenticator::kLoggedIn);
  EXPECT_FALSE(fs::exists(AuthFile()));
}

TEST_F(LoginTest, DamagedTruncatedOrForeignFilesStartLoggedOut) {
  StartServer();
  // A good file, then the damaged forms of its bytes.
  Remember(R"({"email":"ada@lab.org","userToken":"tok-a","userTokenExpiration":"2099-01-01T00:00:00",
               "awsTokenExpiration":"2099-01-01T00:00:00","rememberMe":true})");
  const std::string good = vxtest::ReadFile(AuthFile());
  std::string hugeLength = good;
  // The first four bytes are the version and the next four the length of the e-mail, lowest byte
  // first, so these bytes read as 0x7fffffff. The reader has to check a length against the bytes
  // left before it allocates or copies.
  hugeLength.replace(4, 4, std::string("\xff\xff\xff\x7f", 4));  // e-mail claims 2 GiB
  std::string negative = good;
  // The same field read as a signed number is -2, which a check for too large a length alone would
  // let through.
  negative.replace(4, 4, std::string("\xfe\xff\xff\xff", 4));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version only", good.substr(0, 4)},
      {"cut inside a text", good.substr(0, 12)},
      {"no flag", good.substr(0, good.size() - 1)},
      {"2 GiB text", hugeLength},
      {"negative length", negative},
      {"trailing bytes", good + "more"},
      {"foreign", "<?xml version=\"1.0\"?><config/>\n"},
  };
  for (const auto& c : cases) {
    vxtest::WriteFile(AuthFile(), c.bytes);
    // A new capture for each case, opened before the constructor runs, so a message from an
    // earlier case cannot satisfy the check.
    vxtest::LogCapture log;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its own,
    // and the object is needed afterwards.
    std::unique_ptr<UserAuthenticator> auth;
    ASSERT_NO_THROW(auth = std::make_unique<UserAuthenticator>()) << c.name;
    EXPECT_FALSE(auth->IsLoggedIn()) << c.name;
    EXPECT_EQ(Getters(*auth), std::vector<std::string>(9)) << c.name;
    EXPECT_TRUE(log.Contains("cannot be read")) << c.name << ": " << log.Text();
    EXPECT_TRUE(fs::exists(AuthFile())) << c.name;  // not ours to delete
  }
  EXPECT_TRUE(Paths().empty());
}

TEST_F(LoginTest, NoUsableAddressSendsNothing) {
  // No address, plain http to a host other than the loopback, a scheme that is not http, and https
  // with a query are each turned down.
  for (const char* address : {"", "http://192.0.2.1", "ftp://127.0.0.1", "https://127.0.0.1/x?a=b"}) {
    ConfigManager::SetVariable("loginServerAddress", std::string(address));
    UserAuthenticator auth;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(auth.LogIn(kAda), UserAuthenticator::kNoServer) << address;
    // A connection attempt to an unreachable host would normally take longer, so the short bound
    // shows that the address was refused before any was made.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << address;
    EXPECT_FALSE(auth.IsLoggedIn());
    EXPECT_EQ(auth.GetEmail(), "");
  }
}

TEST_F(LoginTest, SilentOrSlowServersEndWithTheAnswerTimeLimit) {
  ConfigManager::SetVariable("loginAnswerSeconds", 2);
  // The limit covers the answer as a whole. One that restarted with each received piece would let
  // a slow but steady server hold the log-in far beyond it.
  for (const char* mode : {"hang", "trickle"}) {
    StartServer(mode);
    UserAuthenticator auth;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(auth.LogIn(kAda), UserAuthenticator::kNoAnswer) << mode;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound, with 100 ms of slack under the two seconds, shows that the time limit ended
    // the wait and not an early connection error.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900)) << mode;
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << mode;
    EXPECT_FALSE(auth.IsLoggedIn()) << mode;
  }
}

TEST_F(LoginTest, SecretsNeverReachTheLog) {
  StartServer();
  // The trace writes request lines to the log, where the credentials would show since they are
  // part of the path. It is switched off again below so that later tests do not inherit it.
  WebUtils::SetTransferTrace(true);
  vxtest::LogCapture log;
  {
    UserAuthenticator auth;
    EXPECT_EQ(auth.LogIn({kAda.email, kAda.password, true}), UserAuthenticator::kLoggedIn);
    // The refused log-in leaves the file of the first one in place, and the next authenticator
    // depends on that file.
    EXPECT_EQ(auth.LogIn({kAda.email, "wrong", true}), UserAuthenticator::kNoUserToken);
  }
  UserAuthenticator renewed;  // renews with the remembered token
  EXPECT_EQ(renewed.GetAwsTokenSecret(), "cloudsecret-2");
  // With the server gone the next call fails, which puts the messages of the error path under the
  // same check.
  m_server->Stop();
  EXPECT_EQ(renewed.LogInWithToken(), UserAuthenticator::kNoAnswer);  // unreachable
  WebUtils::SetTransferTrace(false);
  // These two lines prove that the trace was on and captured; without them the search for secrets
  // would also pass on an empty log.
  EXPECT_TRUE(log.Contains("GET /login/[redacted] HTTP/1.1")) << log.Text();
  EXPECT_TRUE(log.Contains("GET /loginWithToken/[redacted] HTTP/1.1")) << log.Text();
  // The list holds plain secrets as well as encoded pieces, such as the start of the segment in
  // kAdaPath, since a log could leak either form.
  for (const char* secret : {"ab?cd>e", "YWRdCBuhHj1qibq9", "tok-ada", "cloudsecret", "session-", "role/viewer",
                             "d3Jvbmc"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret << " in\n" << log.Text();
  }
}

// Getters read while log-ins apply their answers see one answer whole.
TEST_F(LoginTest, ConcurrentGettersNeverSeeHalfAnAnswer) {
  StartServer();
  // Gives the token log-ins something to work with, while the good cloud expiry keeps the
  // constructor from sending. There is no key id yet, so the reader skips rounds until the first
  // answer arrives.
  Remember(R"({"userToken":"tok-a","userTokenExpiration":"2099-01-01T00:00:00",
               "awsTokenExpiration":"2099-01-01T00:00:00","awsRoleID":"arn:viewer"})");
  UserAuthenticator auth;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // An unchanged key id around the read means one answer throughout.
      const std::string id = auth.GetAwsTokenID();
      const std::string secret = auth.GetAwsTokenSecret();
      if (auth.GetAwsTokenID() != id || id.empty()) continue;
      // The id and secret of one answer end alike: "AKID-1" goes with "cloudsecret-1", so "AKID-2"
      // beside "cloudsecret-1" counts as mixed. The size test comes first because substr would
      // throw on a start beyond the end of a short secret.
      if (secret.size() < 2 || id.substr(id.size() - 2) != secret.substr(secret.size() - 2)) ++mixed;
    }
  });
  for (int i = 0; i < 6; ++i) {
    // Alternating the two kinds makes neighbouring answers differ in their suffix; repeating one
    // kind would hide a mixture. EXPECT rather than ASSERT, because returning early would destroy
    // a thread that is still joinable and end the process.
    EXPECT_EQ(i % 2 ? auth.LogInWithToken() : auth.LogIn(kAda), UserAuthenticator::kLoggedIn);
  }
  stop = true;
  // The reader uses auth and the counters by reference, so it must finish before they go out of
  // scope and before the count is final.
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

// The HTTP service reads its trusted authorities when it starts: a child
// process, which starts with none, logs in over https.
int SecureLoginChild(const std::vector<std::string>& args) {
  ConfigManager::SetVariable("loginServerAddress", args[0]);
  ConfigManager::SetVariable("httpCaFile", args[1]);
  UserAuthenticator auth;
  const int code = auth.LogIn(kAda);
  vxtest::Report("code=%d in=%d", code, auth.IsLoggedIn() ? 1 : 0);
  return 0;
}
// Registered during static initialisation, so the name is known before main runs. RunChild below
// must use the same name.
const bool s_secureRegistered = vxtest::RegisterChild("login-secure", &SecureLoginChild);

TEST_F(LoginTest, HttpsLogInTrustsOnlyTheGivenAuthority) {
  vxtest::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  // The certificate signs itself, so the same file serves as server certificate and as trusted
  // authority. It names the IP address because the client connects by address, and -nodes leaves
  // the key without a passphrase.
  ASSERT_ORACLE_OK(vxtest::RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}));
  StartServer("normal", {"--cert", cert, "--key", key});
  const std::string base = m_server->SecureUrl("");
  vxtest::ChildRun run = vxtest::RunChild("login-secure", {base, cert});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("code=0 in=1"), std::string::npos) << run.output;
  // The same server without an authority: the child still exits normally but reports a failed
  // log-in.
  run = vxtest::RunChild("login-secure", {base, ""});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("code=4 in=0"), std::string::npos) << run.output;
  // One request from two runs: the untrusting child gave up before sending its path, and so before
  // sending the credentials in it.
  EXPECT_EQ(Paths(), std::vector<std::string>{kAdaPath});
}

}  // namespace
