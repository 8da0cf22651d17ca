#include "online/urlservice.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "configsettings/configmanager.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"

namespace WebUtils {

// ---------------------------------------------------------------------------
// libcurl's global state

namespace {

std::mutex g_curlMutex;
int g_curlCount = 0;
bool g_curlInitialised = false;

std::atomic<bool> g_transferTrace{false};

// Header names whose values must never reach a log.
bool IsSensitiveHeaderName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kParts[] = {"auth", "cookie", "token", "secret", "key", "session"};
  for (const char* part : kParts) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string RedactHeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || !IsSensitiveHeaderName(line.substr(0, colon))) return RedactCredentialPaths(line);
  return line.substr(0, colon) + ": [redacted]";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct UrlParts {
  std::string scheme, host, port;
};

bool ParseUrl(const std::string& url, UrlParts& parts) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  ok = ok && get(CURLUPART_SCHEME, parts.scheme, 0) && get(CURLUPART_HOST, parts.host, 0) &&
       get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(handle);
  parts.scheme = Lower(parts.scheme);
  parts.host = Lower(parts.host);
  return ok;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The absolute form of a Location value relative to the current URL.
bool ResolveLocation(const std::string& base, const std::string& location, std::string& resolved) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
  char* value = nullptr;
  ok = ok && curl_url_get(handle, CURLUPART_URL, &value, 0) == CURLUE_OK;
  if (ok) resolved = value;
  curl_free(value);
  curl_url_cleanup(handle);
  return ok;
}

}  // namespace

CurlInstance::CurlInstance() {
  std::lock_guard<std::mutex> lock(g_curlMutex);
  if (g_curlCount == 0) {
    LogMessage(LOG_INFO, "Initialize Curl");
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      LOG_WITH_POSITION(LOG_ERROR, "Curl initialization failed");
      curl_global_cleanup();
      g_curlInitialised = false;
      return;
    }
    g_curlInitialised = true;
  }
  ++g_curlCount;
  m_counted = true;
}

CurlInstance::~CurlInstance() {
  std::lock_guard<std::mutex> lock(g_curlMutex);
  // Only a reference that was counted is given back.
  if (!m_counted || !g_curlInitialised) return;
  if (--g_curlCount == 0) {
    LogMessage(LOG_INFO, "Destroy Curl");
    curl_global_cleanup();
    g_curlInitialised = false;
  }
}

ConnectionSettings ConnectionSettings::FromConfiguration() {
  ConnectionSettings settings;
  const int mib = ConfigManager::GetVariable<int>("httpBodyReserveMiB");
  if (mib > 0) settings.m_maxBodyReservation = uint64_t(mib) << 20;
  settings.m_caInfo = ConfigManager::GetVariable<std::string>("httpCaFile");
  return settings;
}

void SetTransferTrace(bool enabled) { g_transferTrace.store(enabled); }
bool GetTransferTrace() { return g_transferTrace.load(); }

bool IsRedirectAllowed(const std::string& fromUrl, const std::string& toUrl, bool carriesCredentials) {
  UrlParts to;
  if (!ParseUrl(toUrl, to)) return false;
  if (to.scheme != "https" && !(to.scheme == "http" && IsLoopbackHost(to.host))) return false;
  if (!carriesCredentials) return true;
  UrlParts from;
  if (!ParseUrl(fromUrl, from)) return false;
  return from.host == to.host && from.port == to.port;
}

// ---------------------------------------------------------------------------
// Transfer context and libcurl callbacks

struct UrlConnection::TransferContext {
  std::vector<std::string> headerLines;
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> lastActivity{0};
  uint64_t inactivityLimit = 600000;
  QX::FileHandle body;
  UrlResponse* response = nullptr;  // alive while the connection holds it
  uint64_t maxBodyReservation = ConnectionSettings::kDefaultMaxBodyReservation;
  std::atomic<uint64_t> received{0};
  std::atomic<int> progress{0};
  UrlRequest request = UrlRequest::Empty();
  // Largest body taken (0: no limit); a longer one fails the transfer.
  uint64_t maxBody = 0;
  // The current response's announced length (-1: none) and whether its body
  // arrives encoded (then the length is not the decoded size).
  int64_t announcedLength = -1;
  bool encodedBody = false;

  // Redirect checks: the URL being fetched, whether redirects are followed,
  // whether credentials ride along, and the status of the current response.
  std::string currentUrl;
  bool followRedirects = false;
  bool carriesCredentials = false;
  long currentStatus = 0;
  curl_off_t lastUploaded = 0;

  // A body streamed into a file: the temporary file beside the target is
  // `body` while toFile holds; fileFlushed is how far its writeback was asked.
  bool toFile = false;
  std::string fileTarget;
  std::string fileTemporary;
  uint64_t fileFlushed = 0;

  ~TransferContext() { CloseBodyFile(false); }

  // Creates the private temporary file beside target (a new name, never an
  // existing file) and makes it the body; false when it cannot.
  bool OpenBodyFile(const std::string& target) {
    CloseBodyFile(false);
    std::string pattern = target + ".partXXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    QX::FileHandle file(new QX::StdioFile(pattern, QX::IFile::FILE_WRITE), pattern);
    if (!file.Valid()) {
      ::unlink(pattern.c_str());
      return false;
    }
    body = file;
    toFile = true;
    fileTarget = target;
    fileTemporary = pattern;
    fileFlushed = 0;
    return true;
  }

  // Ends the file: with keep, syncs it and renames it onto the target (false
  // when that fails, and the temporary file is gone); without, removes it.
  bool CloseBodyFile(bool keep) {
    if (!toFile) return !keep;
    bool ok = keep && body.Sync();
    body = QX::FileHandle();  // closes it
    toFile = false;
    if (ok) ok = ::rename(fileTemporary.c_str(), fileTarget.c_str()) == 0;
    if (!ok) ::unlink(fileTemporary.c_str());
    return ok;
  }

  void Reset() {
    CloseBodyFile(false);
    headerLines.clear();
    cancel.store(false);
    body = QX::FileHandle();
    response = nullptr;
    received.store(0);
    inactivityLimit = 600000;
    progress.store(0);
    lastActivity.store(static_cast<uint64_t>(GetTimeMs()));
    currentStatus = 0;
    lastUploaded = 0;
    announcedLength = -1;
    encodedBody = false;
  }
};

namespace {

using Context = UrlConnection::TransferContext;

// Writes to the file body; every 16 MiB the written part is put on the disk
// behind the transfer (on the file's own thread), so the final sync has
// little left and the file does not crowd the cache.
bool WriteToBodyFile(Context& context, const char* data, size_t n) {
  if (!context.body.Write(data, n)) {
    LOG_WITH_POSITION(LOG_WARNING, "Download stopped: writing its file failed");
    return false;
  }
  constexpr uint64_t kWritebackStep = uint64_t{16} << 20;
  const uint64_t end = context.received.load() + n;
  if (end - context.fileFlushed >= kWritebackStep) {
    context.body.WriteBehind(static_cast<size_t>(context.fileFlushed), static_cast<size_t>(end));
    context.fileFlushed = end;
  }
  return true;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* userData) {
  Context* context = static_cast<Context*>(userData);
  if (!context) return 0;
  context->lastActivity.store(static_cast<uint64_t>(GetTimeMs()));
  if (context->cancel.load()) return 0;
  if (!context->body.Valid()) return 0;
  const size_t n = size * count;
  if (context->maxBody != 0 && context->received.load() + n > context->maxBody) {
    LOG_WITH_POSITION(LOG_WARNING, "Answer refused: its body runs past the %llu bytes taken",
                      static_cast<unsigned long long>(context->maxBody));
    return 0;
  }
  if (context->toFile) {
    if (!WriteToBodyFile(*context, data, n)) return 0;
  } else if (!context->body.Write(data, n)) {
    return 0;
  }
  context->received.fetch_add(n);
  return n;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* userData) {
  Context* context = static_cast<Context*>(userData);
  if (!context) return 0;
  context->lastActivity.store(static_cast<uint64_t>(GetTimeMs()));
  const size_t n = size * count;
  if (!data || n == 0) return 0;
  if (context->cancel.load()) return 0;
  size_t begin = 0;
  while (begin < n && static_cast<unsigned char>(data[begin]) < '!') ++begin;
  size_t end = n;
  while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' ' ||
                         data[end - 1] == '\t')) {
    --end;
  }
  std::string line(data + begin, end - begin);
  // (A size probe is let through: it ends once the length is reported.)
  if (line.empty() && context->maxBody != 0 && context->currentStatus >= 200 && context->currentStatus < 300 &&
      !context->encodedBody && context->announcedLength > static_cast<int64_t>(context->maxBody) &&
      !context->request.HasSizeCallback()) {
    // The end of the headers: a body announced longer than the request takes
    // fails now, before any of it is received.
    LOG_WITH_POSITION(LOG_WARNING, "Answer refused: it announces %lld bytes where at most %llu are taken",
                      static_cast<long long>(context->announcedLength),
                      static_cast<unsigned long long>(context->maxBody));
    return 0;
  }
  if (line.rfind("HTTP", 0) == 0) {
    // A new response (after a redirect or an interim one): keep only its headers.
    context->headerLines.clear();
    context->announcedLength = -1;
    context->encodedBody = false;
    const size_t space = line.find(' ');
    context->currentStatus = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (context->followRedirects && context->currentStatus >= 300 && context->currentStatus < 400 &&
             Lower(line.substr(0, 9)) == "location:") {
    size_t valueBegin = 9;
    while (valueBegin < line.size() && (line[valueBegin] == ' ' || line[valueBegin] == '\t')) ++valueBegin;
    std::string target;
    if (!ResolveLocation(context->currentUrl, line.substr(valueBegin), target) ||
        !IsRedirectAllowed(context->currentUrl, target, context->carriesCredentials)) {
      LOG_WITH_POSITION(LOG_WARNING, "Redirect refused: only https (http on loopback), and no other host "
                                     "while credentials are attached");
      return 0;
    }
    context->currentUrl = target;
  } else if (context->response && !context->toFile && context->currentStatus >= 200 &&
             context->currentStatus < 300 && Lower(line.substr(0, 15)) == "content-length:") {
    // One allocation for the whole body instead of a chain of growths, as
    // far as the cap goes: the length is the server's word, not bytes.
    const unsigned long long length = std::strtoull(line.c_str() + 15, nullptr, 10);
    context->announcedLength = static_cast<int64_t>(std::min<unsigned long long>(length, INT64_MAX));
    uint64_t reserve = std::min<uint64_t>(length, context->maxBodyReservation);
    if (context->maxBody != 0) reserve = std::min(reserve, context->maxBody);
    if (reserve > 0) context->response->ReserveBody(static_cast<size_t>(reserve));
  } else if (Lower(line.substr(0, 17)) == "content-encoding:") {
    std::string coding = Lower(line.substr(17));
    coding.erase(0, coding.find_first_not_of(" \t"));
    context->encodedBody = !coding.empty() && coding != "identity";
  }
  context->headerLines.push_back(std::move(line));
  return n;
}

int ProgressCallback(void* userData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                     curl_off_t uploadNow) {
  Context* context = static_cast<Context*>(userData);
  if (!context) return 0;
  if (context->cancel.load()) return 1;
  const uint64_t now = static_cast<uint64_t>(GetTimeMs());
  // Bytes going out count as activity too: a long upload is not a silent server.
  if (uploadNow != context->lastUploaded) {
    context->lastUploaded = uploadNow;
    context->lastActivity.store(now);
  }
  const int progress =
      downloadTotal != 0 ? static_cast<int>(std::lround(static_cast<double>(downloadNow) * 100.0 /
                                                         static_cast<double>(downloadTotal)))
                         : 0;
  context->progress.store(progress);
  context->request.ReportProgress(progress);
  // A request with a size callback is a size probe: it ends once the size is
  // known. Only a successful answer's length is the size of what was asked
  // for; an error page's or a redirect's is not.
  if (downloadTotal != 0 && context->currentStatus >= 200 && context->currentStatus < 300 &&
      context->request.ReportSize(static_cast<double>(downloadTotal))) {
    return 1;
  }
  if (context->inactivityLimit != 0 && now > context->lastActivity.load() &&
      now - context->lastActivity.load() > context->inactivityLimit) {
    return 1;
  }
  return 0;
}

int TraceCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;  // bodies and TLS records are never traced
  }
  for (const std::string& line : SplitLines(std::string(data, size))) {
    if (!line.empty()) LogMessage(LOG_INFO, "%s%s", prefix, RedactHeaderLine(line).c_str());
  }
  return 0;
}

UrlConnection::ErrorType ErrorFromCurl(CURLcode code, UrlConnection::ErrorType previous) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return UrlConnection::UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT: return UrlConnection::URL_MALFORMAT;
    case CURLE_COULDNT_RESOLVE_HOST: return UrlConnection::COULDNT_RESOLVE_HOST;
    case CURLE_COULDNT_CONNECT: return UrlConnection::COULDNT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return UrlConnection::TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR: return UrlConnection::SSL_CONNECT_ERROR;
    case CURLE_ABORTED_BY_CALLBACK: return UrlConnection::CONNECTION_CANCELLED;
    case CURLE_TOO_MANY_REDIRECTS: return UrlConnection::TOO_MANY_REDIRECTS;
    default: return previous;
  }
}

// Builds the header map from the collected lines, in order.
void FillHeaderMap(const std::vector<std::string>& lines, UrlResponse& response) {
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t nameEnd = colon;
    while (nameEnd > 0 && (line[nameEnd - 1] == ':' || static_cast<unsigned char>(line[nameEnd - 1]) < '!')) {
      --nameEnd;
    }
    size_t valueBegin = colon + 1;
    while (valueBegin < line.size() &&
           (line[valueBegin] == ':' || static_cast<unsigned char>(line[valueBegin]) < '!')) {
      ++valueBegin;
    }
    if (valueBegin >= line.size()) continue;
    response.SetHeader(line.substr(0, nameEnd), line.substr(valueBegin));
  }
}

constexpr long kReceiveBufferSize = 512 * 1024;

// Longest redirect chain followed before the transfer fails.
constexpr long kMaxRedirects = 30;

}  // namespace

// ---------------------------------------------------------------------------
// UrlConnection

UrlConnection::UrlConnection(const ConnectionSettings& settings) : m_settings(settings) {
  CURLSH* share = curl_share_init();
  if (share) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  m_share = share;
  m_curl = curl_easy_init();
}

UrlConnection::~UrlConnection() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
  if (m_share) curl_share_cleanup(static_cast<CURLSH*>(m_share));
}

UrlResponsePtr UrlConnection::GetResponse() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_response;
}

size_t UrlConnection::GetReceivedDataSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_context ? static_cast<size_t>(m_context->received.load()) : 0;
}

int UrlConnection::GetProgress() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_context ? m_context->progress.load() : 0;
}

bool UrlConnection::HasUrlRequestAttached(const UrlRequest& request) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_request.IsValid() && m_request.IsSameRequest(request);
}

void UrlConnection::DropRequest() {
  m_request = UrlRequest::Empty();
  m_response.reset();
}

// With the mutex held: fails the attached request and lets go of it.
void UrlConnection::Refuse(const char* message) {
  LOG_WITH_POSITION(LOG_WARNING, "%s", message);
  m_state.store(ERROR);
  if (m_request.IsValid()) m_request.SetState(UrlRequest::FAILED);
  if (m_response) m_response->SetState(UrlRequest::FAILED);
  DropRequest();
}

bool UrlConnection::AttachRequest(UrlRequest request, const UrlResponsePtr& response) {
  std::lock_guard<std::mutex> lock(m_mutex);
  DropRequest();
  if (m_state.load() == RUNNING) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot run request, as connection still running");
    m_state.store(ERROR);
    request.SetState(UrlRequest::FAILED);
    if (response) response->SetState(UrlRequest::FAILED);
    return false;
  }
  m_request = request;
  m_response = response;
  m_context = std::make_unique<TransferContext>();
  m_context->request = request;
  m_context->Reset();
  m_context->maxBody = request.GetMaxBodySize();
  if (!response || !m_curl) {
    Refuse("failed to run request");
    return false;
  }
  // Once per request, not once per attach: a request run again keeps one line.
  if (!request.HasHeader("User-Agent")) request.AddHeader("User-Agent", m_settings.m_userAgent);

  // Every transfer gets a new handle: nothing of the previous one (method,
  // body pointer, headers) survives. curl_easy_reset is not enough: libcurl
  // 7.88 keeps a pointer to the previous answer's last header, and a folded
  // first header line in the next answer is appended to that freed memory.
  // Live connections, DNS and TLS sessions stay in the share.
  curl_easy_cleanup(static_cast<CURL*>(m_curl));
  m_curl = curl_easy_init();
  CURL* curl = static_cast<CURL*>(m_curl);
  if (!curl || !m_share || curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(m_share)) != CURLE_OK) {
    Refuse("failed to run request");
    return false;
  }
  if (!request.ApplyToCurl(curl)) {
    Refuse("failed to run request");
    return false;
  }

  m_context->Reset();
  m_context->body = response->GetBody();
  m_context->response = response.get();
  m_context->maxBodyReservation = m_settings.m_maxBodyReservation;
  m_context->inactivityLimit = static_cast<uint64_t>(m_settings.m_timeout) * 1000;
  m_context->currentUrl = request.GetEffectiveUrl();
  m_context->followRedirects = m_settings.m_doRedirect;
  m_context->carriesCredentials = request.HasCredentialHeader();
  const std::string bodyFile = request.GetBodyFile();
  if (!bodyFile.empty() && !m_context->OpenBodyFile(bodyFile)) {
    Refuse("Cannot create the file the answer is to be written to; request refused");
    return false;
  }

  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_context.get());
  m_errorBuffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (m_settings.m_doRedirect) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, m_context.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, m_context.get());

  const CURLcode verifyPeer = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  const CURLcode verifyHost = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  CURLcode caInfo = CURLE_OK;
  if (!m_settings.m_caInfo.empty()) caInfo = curl_easy_setopt(curl, CURLOPT_CAINFO, m_settings.m_caInfo.c_str());
  // A transfer whose peer cannot be verified does not run.
  if (verifyPeer != CURLE_OK || verifyHost != CURLE_OK || caInfo != CURLE_OK) {
    Refuse("Certificate verification cannot be enabled; request refused");
    return false;
  }
  if (m_settings.m_enableCompression) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_settings.m_connectTimeout));
  // Fewer, larger reads: libcurl's 16 KiB default costs a system call per 16 KiB.
  // A size probe keeps small reads, so it stops soon after the size is known.
  if (!request.HasSizeCallback()) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (g_transferTrace.load()) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, TraceCallback);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }

  request.SetState(UrlRequest::RUNNING);
  response->SetState(UrlRequest::RUNNING);
  m_state.store(RUNNING);
  return true;
}

void UrlConnection::RunRequest() {
  UrlRequest request = UrlRequest::Empty();
  UrlResponsePtr response;
  TransferContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    request = m_request;
    response = m_response;
    context = m_context.get();
  }
  if (!request.IsValid() || !response || !context) return;

  CURL* curl = static_cast<CURL*>(m_curl);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    context->CloseBodyFile(false);
    request.SetState(UrlRequest::FAILED);
    response->SetState(UrlRequest::FAILED);
    LOG_WITH_POSITION(LOG_WARNING, "Request ended with error : [%d] %s", static_cast<int>(code),
                      curl_easy_strerror(code));
    m_lastError.store(ErrorFromCurl(code, m_lastError.load()));
    m_state.store(ERROR);
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->SetStatus(static_cast<int>(status));
    FillHeaderMap(context->headerLines, *response);
    // A streamed body takes its target's place only after a good status.
    const bool placed = !context->toFile || (status < 400 && context->CloseBodyFile(true));
    context->CloseBodyFile(false);
    if (status < 400 && !placed) {
      request.SetState(UrlRequest::FAILED);
      response->SetState(UrlRequest::FAILED);
      LOG_WITH_POSITION(LOG_WARNING, "The downloaded file could not be put in place");
    } else if (status < 400) {
      request.SetState(UrlRequest::DONE);
      response->SetState(UrlRequest::DONE);
    } else {
      request.SetState(UrlRequest::FAILED);
      response->SetState(UrlRequest::FAILED);
      LOG_WITH_POSITION(LOG_WARNING, "Server returned error: [%ld]", status);
      for (const std::string& line : context->headerLines) {
        LogMessage(LOG_INFO, "%s", RedactHeaderLine(line).c_str());
      }
    }
    m_state.store(IDLE);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  DropRequest();
}

// The connection stays RUNNING until its worker has ended the transfer (and
// removed its temporary file): the worker sets the state then.
bool UrlConnection::CancelRequest() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state.load() != RUNNING) return false;
  if (m_context) m_context->cancel.store(true);
  if (m_request.IsValid()) m_request.SetState(UrlRequest::FAILED);
  return true;
}

// ---------------------------------------------------------------------------
// Service

Service& Service::GetInstance() {
  static Service instance;
  return instance;
}

Service::Service() = default;

Service::~Service() {
  std::list<ResponceRequestBond> unrun;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unrun.swap(m_queue);
    for (const UrlConnectionPtr& connection : m_connections) connection->CancelRequest();
    m_stop.store(true);
  }
  m_condition.notify_all();
  for (std::thread& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
  // Requests that never ran still get their one callback.
  FailUnrun(unrun);
}

void Service::FailUnrun(std::list<ResponceRequestBond>& bonds) {
  for (ResponceRequestBond& bond : bonds) {
    bond.request.SetState(UrlRequest::FAILED);
    if (bond.response) bond.response->SetState(UrlRequest::FAILED);
    UrlRequest request = bond.request;
    request.CallCallback(bond.response);
  }
  bonds.clear();
}

void Service::Init(int connections, const ConnectionSettings& settings) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Worker i owns connection i: a second set of workers would share handles.
  VXASSERT(!m_initialised, "The HTTP service is initialised already.");
  if (m_initialised) return;
  InitLocked(connections, settings);
}

void Service::EnsureStarted() {
  // Read before the lock: the configuration takes locks of its own.
  const ConnectionSettings settings = ConnectionSettings::FromConfiguration();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_initialised) InitLocked(2, settings);
}

void Service::InitLocked(int connections, const ConnectionSettings& settings) {
  m_initialised = true;
  m_stop.store(false);
  for (int i = 0; i < connections; ++i) m_connections.push_back(std::make_shared<UrlConnection>(settings));
  for (int i = 0; i < connections; ++i) {
    const std::string name = "vx-http-" + std::to_string(i);
    std::thread worker = Platform::StartThread(name.c_str(), [this, i] { WorkerLoop(i); });
    // Refused (logged): the workers started share the queue.
    if (!worker.joinable()) break;
    m_workers.push_back(std::move(worker));
  }
  m_noWorkers = connections > 0 && m_workers.empty();
  // Connections without a worker would never run.
  m_connectionCount.store(static_cast<int>(m_workers.size()));
}

UrlResponsePtr Service::AddRequest(UrlRequest request, CustomPayloadPtr payload) {
  UrlResponsePtr response = std::make_shared<UrlResponse>();
  std::list<ResponceRequestBond> unrun;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a worker nobody would ever run it.
    std::list<ResponceRequestBond>& into = m_noWorkers ? unrun : m_queue;
    into.push_back(ResponceRequestBond{std::move(request), response, std::move(payload)});
  }
  if (!unrun.empty()) {
    FailUnrun(unrun);
    return response;
  }
  m_condition.notify_one();
  return response;
}

void Service::WorkerLoop(int index) {
  UrlConnection& connection = *m_connections[static_cast<size_t>(index)];
  while (!m_stop.load()) {
    ResponceRequestBond bond;
    bool attached = false;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_condition.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
      if (m_stop.load()) return;
      bond = std::move(m_queue.front());
      m_queue.pop_front();
      // Attached before the lock is let go, so Cancel and Finished never miss
      // a request that has left the queue but not yet started.
      attached = connection.AttachRequest(bond.request, bond.response);
    }
    if (attached) connection.RunRequest();
    OnRequestFinished(bond);
  }
}

void Service::Cancel(UrlRequest& request) {
  std::list<ResponceRequestBond> unrun;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (it->request.IsSameRequest(request)) {
        unrun.splice(unrun.end(), m_queue, it);
        break;
      }
    }
    for (const UrlConnectionPtr& connection : m_connections) {
      if (connection->HasUrlRequestAttached(request)) {
        connection->CancelRequest();
        break;
      }
    }
  }
  FailUnrun(unrun);
}

void Service::CancelAll() {
  std::list<ResponceRequestBond> unrun;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unrun.swap(m_queue);
    for (const UrlConnectionPtr& connection : m_connections) connection->CancelRequest();
  }
  FailUnrun(unrun);
}

bool Service::Finished() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_queue.empty()) return false;
  for (const UrlConnectionPtr& connection : m_connections) {
    if (connection->GetState() == UrlConnection::RUNNING) return false;
  }
  return true;
}

UrlRequest Service::NewRequest() {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    token = m_token;
  }
  UrlRequest request;
  request.AddHeader("token-authorization", token);
  return request;
}

void Service::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_token = token;
}

void Service::OnRequestFinished(const ResponceRequestBond& bond) {
  UrlRequest request = bond.request;
  request.CallCallback(bond.response);
}

}  // namespace WebUtils
