#include "online/userauthenticator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/requestwaiter.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUserAuthFileName = "UserAuth.bin";

// The address of the log-in server, or empty when there is none we may send
// credentials to: https, or http only on this machine.
std::string LoginServerAddress() {
  const std::string base = WebUtils::GetBackEndAddress("loginServerAddress");
  if (base.empty() || base.rfind("https://", 0) == 0) return base;
  if (WebUtils::IsRedirectAllowed("https://localhost/", base, false)) return base;  // http on loopback
  LogMessage(LOG_WARNING, "Log-in: the setting loginServerAddress is not https; nothing is sent.");
  return {};
}

// A path segment from the back end's own data that still may be sent raw:
// nothing that ends the path, escapes or climbs out of it.
bool IsPlainLoginSegment(const std::string& text, bool slashes) {
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '%' || c == '\\') return false;
    if (c == '/' && !slashes) return false;
  }
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + begin, end - begin);
    if (part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::string AnswerText(const Json::Value& object, const char* key) {
  const Json::Value* value = object.find(key, key + std::strlen(key));
  return value && value->isString() ? value->asString() : std::string();
}

void WriteCredentials(QX::Serialiser& out, const UserAuthenticator::UserCredentials& c) {
  out.Write(c.version);
  for (const std::string* text : {&c.email, &c.userToken, &c.userTokenExpiration, &c.awsTokenID, &c.awsTokenSecret,
                                  &c.awsTokenExpiration, &c.awsSessionToken, &c.awsRoleID, &c.firstName, &c.lastName,
                                  &c.role}) {
    QXSerialisation::WriteString(out, *text);
  }
  out.Write(c.rememberMe);
}

// Throws the serialiser's error for a short or damaged file, and for bytes
// after the last field (not a file of this layout).
void ReadCredentials(const QX::FileHandle& file, UserAuthenticator::UserCredentials& c) {
  QX::Serialiser in(file, false, true);
  in.Read(c.version);
  for (std::string* text : {&c.email, &c.userToken, &c.userTokenExpiration, &c.awsTokenID, &c.awsTokenSecret,
                            &c.awsTokenExpiration, &c.awsSessionToken, &c.awsRoleID, &c.firstName, &c.lastName,
                            &c.role}) {
    in.Read(*text);
  }
  in.Read(c.rememberMe);
  if (file.Tell() != file.GetSize()) throw std::runtime_error("unexpected bytes after the last field");
}

// The whole file in one read, so the start costs one open; false when there
// is none. Throws for a file that cannot be read or is too large to be ours.
bool ReadUserAuthFile(const fs::path& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error(std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) {
    ::close(fd);
    throw std::runtime_error("not a credentials file");
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return true;
}

// Replaces the file through a private temporary file beside it (written,
// synced, renamed), so a reader sees the old or the new content.
bool ReplaceUserAuthFile(const fs::path& path, const char* data, size_t size) {
  if (!QX::FileSystem::MkDirs(path.parent_path())) return false;
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return false;
  bool written = true;
  for (size_t done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  QX::SyncPathToDisk(path.parent_path().string(), true);
  return true;
}

}  // namespace

UserAuthenticator::UserAuthenticator() {
  const fs::path path = QX::FileSystem::GetAbsolutePath(kUserAuthFileName, QX::Location::ProgramData);
  UserCredentials stored;
  try {
    std::string bytes;
    if (!ReadUserAuthFile(path, bytes)) return;  // none: logged out
    ReadCredentials(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size())), stored);
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "Log-in: the remembered credentials (%s) cannot be read (%s); starting logged out.",
               kUserAuthFileName, error.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials = stored;
  }
  if (HasExpired(stored.awsTokenExpiration)) LogInWithToken();
}

bool UserAuthenticator::HasExpired(const std::string& expiration) {
  // Year, month, day "T" hour, minute, second; fields not read stay 0, and
  // whatever follows the seconds (a zone letter, a fraction) is ignored.
  int fields[6] = {};
  static const char kSeparators[] = {'-', '-', 'T', ':', ':'};
  const char* at = expiration.data();
  const char* const end = at + expiration.size();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (at == end || *at != kSeparators[i - 1]) break;
      ++at;
    }
    const std::from_chars_result read = std::from_chars(at, end, fields[i]);
    if (read.ec != std::errc()) break;
    at = read.ptr;
  }
  if (fields[0] < 1970) return true;  // empty, unreadable or long past
  std::tm expiry{};
  expiry.tm_year = fields[0] - 1900;
  expiry.tm_mon = fields[1] - 1;
  expiry.tm_mday = fields[2];
  expiry.tm_hour = fields[3];
  expiry.tm_min = fields[4];
  expiry.tm_sec = fields[5];
  // Both sides as UTC, whatever the local zone and its daylight saving.
  const time_t expires = ::timegm(&expiry);
  if (expires == static_cast<time_t>(-1)) return true;
  return std::time(nullptr) >= expires;
}

int UserAuthenticator::LogIn(const LoginFields& fields) {
  const std::string base = LoginServerAddress();
  if (base.empty()) return kNoServer;
  const std::string credentials = fields.email + ":" + fields.password;
  std::string text = Base64Encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                  static_cast<int>(credentials.size()));
  for (char& c : text) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return AccountRequest(UrlPathJoin(base, "login", text), &fields);
}

int UserAuthenticator::LogInWithToken() {
  UserCredentials current;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    current = m_credentials;
  }
  if (HasExpired(current.userTokenExpiration)) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_credentials = UserCredentials();
      m_credentials.version = 0;
    }
    if (!QX::FileSystem::Delete(kUserAuthFileName, QX::Location::ProgramData)) {
      LogMessage(LOG_WARNING, "Log-in: the expired credentials (%s) could not be deleted.", kUserAuthFileName);
    }
    return kTokenExpired;
  }
  const size_t colon = current.awsRoleID.rfind(':');
  const std::string roleName = colon == std::string::npos ? current.awsRoleID : current.awsRoleID.substr(colon + 1);
  const std::string base = LoginServerAddress();
  if (base.empty()) return kNoServer;
  // The role name may hold path levels ("role/name"); the token may not.
  if (!IsPlainLoginSegment(current.userToken, false) || !IsPlainLoginSegment(roleName, true)) {
    LogMessage(LOG_WARNING, "Log-in: the stored token or role holds characters not allowed in a path; not sent.");
    return kRefusedArgument;
  }
  return AccountRequest(UrlPathJoin(base, "loginWithToken", current.userToken, roleName), nullptr);
}

int UserAuthenticator::AccountRequest(const std::string& url, const LoginFields* login) {
  struct Exchange {
    WebUtils::RequestWaiter waiter;
    WebUtils::UrlResponsePtr response;  // set before the waiter is signalled
  };
  auto exchange = std::make_shared<Exchange>();
  WebUtils::UrlRequest request;
  request.SetUrl(url);
  request.SetMethod(WebUtils::UrlRequest::GET);
  request.SetMaxBodySize(kMaxAnswerBytes);
  request.SetCallback([exchange](WebUtils::UrlResponsePtr response) {
    exchange->response = std::move(response);
    exchange->waiter.Signal();
  });
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  service.AddRequest(request);
  const int seconds = std::max(1, ConfigManager::GetVariable<int>("loginAnswerSeconds"));
  if (!exchange->waiter.WaitFor(std::chrono::seconds(seconds))) {
    // The transfer stops at its next progress call; its end is awaited
    // (briefly) so no part of this log-in runs on after it returned.
    service.Cancel(request);
    exchange->waiter.WaitFor(std::chrono::seconds(3));
    LogMessage(LOG_WARNING, "Log-in: no answer within %d s.", seconds);
    return kNoAnswer;
  }
  const Json::Value answer = exchange->response ? exchange->response->GetJson() : Json::Value();
  const int code = ApplyAnswer(answer, login);
  if (code == kLoggedIn) {
    SaveOrForget();
  } else {
    LogMessage(LOG_WARNING, "Log-in: the server gave no user token (HTTP %d, result %d).",
               exchange->response ? exchange->response->GetStatus() : 0, code);
  }
  return code;
}

int UserAuthenticator::ApplyAnswer(const Json::Value& answer, const LoginFields* login) {
  // Null, and an empty object or array, set no code of the handler's own.
  if (answer.isNull() || ((answer.isObject() || answer.isArray()) && answer.empty())) return kNoAnswer;
  if (!answer.isObject() || AnswerText(answer, "user_token").empty()) return kNoUserToken;
  std::lock_guard<std::mutex> lock(m_mutex);
  UserCredentials& c = m_credentials;
  if (login) {
    // The e-mail and the choice change only with the token they belong to.
    c.email = login->email;
    c.rememberMe = login->rememberMe;
    c.userToken = AnswerText(answer, "user_token");
    c.userTokenExpiration = AnswerText(answer, "user_token_expiration");
  }
  c.awsTokenID = AnswerText(answer, "aws_key_id");
  c.awsTokenSecret = AnswerText(answer, "aws_key_secret");
  c.awsTokenExpiration = AnswerText(answer, "aws_key_expiration");
  c.awsSessionToken = AnswerText(answer, "aws_session_token");
  c.awsRoleID = AnswerText(answer, "aws_role_id");
  // The account record, when the answer carries it.
  for (const auto& [key, field] : {std::pair{"first_name", &c.firstName}, std::pair{"last_name", &c.lastName},
                                   std::pair{"role", &c.role}}) {
    const Json::Value* value = answer.find(key, key + std::strlen(key));
    if (value && value->isString()) *field = value->asString();
  }
  return kLoggedIn;
}

void UserAuthenticator::SaveOrForget() {
  UserCredentials stored;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stored = m_credentials;
  }
  if (!stored.rememberMe) {
    // Remembered credentials of an earlier log-in must not outlive this choice.
    if (!QX::FileSystem::Delete(kUserAuthFileName, QX::Location::ProgramData)) {
      LogMessage(LOG_WARNING, "Log-in: the remembered credentials (%s) could not be deleted.", kUserAuthFileName);
    }
    return;
  }
  // No cloud secret at rest: the next start renews them with the token.
  stored.awsTokenSecret.clear();
  stored.awsSessionToken.clear();
  stored.awsTokenExpiration.clear();
  QX::FileHandle memory(new MemoryFileAppenable());
  QX::Serialiser out(memory, true, false);
  WriteCredentials(out, stored);
  const fs::path path = QX::FileSystem::GetAbsolutePath(kUserAuthFileName, QX::Location::ProgramData);
  if (!ReplaceUserAuthFile(path, memory.GetPointerConst(), memory.GetSize())) {
    LogMessage(LOG_WARNING, "Log-in: the credentials could not be remembered in %s: %s", kUserAuthFileName,
               std::strerror(errno));
  }
}

bool UserAuthenticator::IsLoggedIn() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_credentials.userToken.empty();
}

#define VX_CREDENTIAL_GETTER(name, member)              \
  std::string UserAuthenticator::name() const {         \
    std::lock_guard<std::mutex> lock(m_mutex);          \
    return m_credentials.member;                        \
  }
VX_CREDENTIAL_GETTER(GetEmail, email)
VX_CREDENTIAL_GETTER(GetUserToken, userToken)
VX_CREDENTIAL_GETTER(GetFirstName, firstName)
VX_CREDENTIAL_GETTER(GetLastName, lastName)
VX_CREDENTIAL_GETTER(GetAwsTokenID, awsTokenID)
VX_CREDENTIAL_GETTER(GetAwsTokenSecret, awsTokenSecret)
VX_CREDENTIAL_GETTER(GetAwsTokenExpiration, awsTokenExpiration)
VX_CREDENTIAL_GETTER(GetAwsSessionToken, awsSessionToken)
VX_CREDENTIAL_GETTER(GetAwsRoleID, awsRoleID)
#undef VX_CREDENTIAL_GETTER
