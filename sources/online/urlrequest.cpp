/*
 * Holds an HTTP request while it is built, hands it to libcurl, and holds the response that comes
 * back. The setters fill a shared StateData under its mutex, and those that shape what is sent
 * refuse while the state is RUNNING. ApplyToCurl then turns the data into options on a curl
 * handle, which it does only in state CREATED. The Call and Report methods pass events to the
 * stored callbacks, and UrlResponse collects headers and a body that can be read as bytes, text or
 * JSON. Two helpers percent-encode text and hide credentials in logged addresses.
 */
#include "online/urlrequest.h"

#include <curl/curl.h>
#include <json/reader.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "online/responsebody.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"

namespace WebUtils {

// What a request shares with whoever carries it out. The mutex guards the fields except state,
// which is atomic so that it can be read and set without the lock. The destructor frees the header
// list, so the state must outlive a transfer that uses it.
struct UrlRequest::StateData {
  std::string url;
  // With 0, ApplyToCurl sets no port option.
  uint32_t port = 0;
  uint64_t maxBody = 0;
  std::string bodyFile;
  std::string data;
  std::shared_ptr<const std::string> body;  // when set, sent in place of data
  int method = 0;
  std::atomic<int> state{CREATED};
  curl_slist* headers = nullptr;
  mutable std::mutex mutex;
  Callback callback;
  ProgressCallback progressCallback;
  SizeCallback sizeCallback;

  ~StateData() { curl_slist_free_all(headers); }
  bool Running() const { return state.load() == RUNNING; }
};

namespace {

bool HasControlCharacter(const std::string& text) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    // Horizontal tab is legal whitespace inside a header value.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// Stricter than the check for values: a space, a tab or a colon is refused too, since the first
// colon ends the name.
bool ValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string HeaderLineName(const char* line) {
  std::string text(line);
  // A line without a colon gives npos, and substr then returns the whole line.
  return ToLower(text.substr(0, text.find(':')));
}

}  // namespace

UrlRequest::UrlRequest() : m_state(std::make_shared<StateData>()) {}

void UrlRequest::SetUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify url of a running request");
    return;
  }
  // A new URL puts a finished request back to CREATED, without which ApplyToCurl would refuse to
  // send it again.
  m_state->state.exchange(CREATED);
  m_state->url = url;
}

void UrlRequest::SetMethod(int method) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify method of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  m_state->method = method;
}

void UrlRequest::SetData(const std::string& data) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify data of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  if (&data != &m_state->data) m_state->data = data;
}

// Shares the string instead of copying it, which suits large bodies. While set, it wins over data
// for POST and PUT; a null pointer brings data back. ClearData does not remove it.
void UrlRequest::SetBody(std::shared_ptr<const std::string> body) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify data of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  m_state->body = std::move(body);
}

// Appends to whatever data holds: "a", "1" and then "b", "2" give "a=1&b=2". Nothing is encoded
// here, so a key or value containing '&' or '=' has to go through UrlEncode first.
void UrlRequest::AddParameter(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify data of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  if (!m_state->data.empty()) m_state->data += '&';
  m_state->data += key;
  m_state->data += '=';
  m_state->data += value;
}

void UrlRequest::ClearData() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify data of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  m_state->data.clear();
}

void UrlRequest::AddHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify headers of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  // A CR or LF would start a header line of the sender's choosing.
  if (!ValidHeaderName(name) || HasControlCharacter(value)) {
    LOG_WITH_POSITION(LOG_WARNING, "Refused a header line with control characters [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  const std::string line = name + ": " + value;
  // libcurl copies the line, so the local string may go. On failure it returns null and leaves the
  // old list intact, which is why the result is checked before it replaces headers. A repeated
  // name adds a second line rather than replacing the first.
  curl_slist* list = curl_slist_append(m_state->headers, line.c_str());
  if (!list) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot add a header line [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  m_state->headers = list;
}

void UrlRequest::ClearHeaders() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify headers of a running request [%s]", RedactCredentialPaths(m_state->url).c_str());
    return;
  }
  curl_slist_free_all(m_state->headers);
  // Without this reset, the next AddHeader and the destructor would use the freed list.
  m_state->headers = nullptr;
}

void UrlRequest::SetPort(uint32_t port) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->Running()) {
    LOG_WITH_POSITION(LOG_WARNING, "Cannot modify url of a running request");
    return;
  }
  m_state->port = port;
}

// Unlike the setters above, this one and the body file and callback setters below also work while
// the request runs.
void UrlRequest::SetMaxBodySize(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->maxBody = bytes;
}

uint64_t UrlRequest::GetMaxBodySize() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->maxBody;
}

void UrlRequest::SetBodyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->bodyFile = path;
}

std::string UrlRequest::GetBodyFile() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->bodyFile;
}

void UrlRequest::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->callback = std::move(callback);
}

void UrlRequest::SetProgressCallback(ProgressCallback callback) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->progressCallback = std::move(callback);
}

void UrlRequest::SetSizeCallback(SizeCallback callback) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->sizeCallback = std::move(callback);
}

// Takes no lock and checks no transition: the caller decides which state follows which.
void UrlRequest::SetState(int state) { m_state->state.exchange(state); }

int UrlRequest::GetState() const { return m_state->state.load(); }

std::string UrlRequest::GetUrl() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->url;
}

int UrlRequest::GetMethod() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->method;
}

std::string UrlRequest::GetData() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->data;
}

bool UrlRequest::HasHeader(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Both sides are lowered, because header names do not depend on case: "Content-Type" finds
  // "content-type: x".
  const std::string wanted = ToLower(name);
  for (const curl_slist* item = m_state->headers; item; item = item->next) {
    if (HeaderLineName(item->data) == wanted) return true;
  }
  return false;
}

// Tells whether a header line carries a log-in secret, by name alone. The names in the list must
// be lower case, as HeaderLineName lowers what it is compared with.
bool UrlRequest::HasCredentialHeader() const {
  static const char* const kNames[] = {"authorization", "proxy-authorization", "cookie", "token-authorization"};
  std::lock_guard<std::mutex> lock(m_state->mutex);
  for (const curl_slist* item = m_state->headers; item; item = item->next) {
    const std::string name = HeaderLineName(item->data);
    for (const char* credential : kNames) {
      if (name == credential) return true;
    }
  }
  return false;
}

std::string UrlRequest::GetEffectiveUrl() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->method == GET && !m_state->data.empty()) return m_state->url + "?" + m_state->data;
  return m_state->url;
}

// Returns false when the state is not CREATED or when libcurl refuses the URL or port; the results
// of the other options are not checked. The handle keeps pointers into this request's body and
// header list, so both must stay unchanged until the transfer ends.
bool UrlRequest::ApplyToCurl(void* curlHandle) {
  CURL* handle = static_cast<CURL*>(curlHandle);
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->state.load() != CREATED) {
    LOG_WITH_POSITION(LOG_WARNING, "Request is not initialized properly");
    return false;
  }
  // Built here rather than by GetEffectiveUrl, which would lock the same non-recursive mutex again
  // and deadlock. libcurl copies the URL, so a local string is enough.
  const std::string url = (m_state->method == GET && !m_state->data.empty())
                              ? m_state->url + "?" + m_state->data
                              : m_state->url;
  bool ok = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
  if (m_state->port != 0) ok &= curl_easy_setopt(handle, CURLOPT_PORT, static_cast<long>(m_state->port)) == CURLE_OK;
  // Clears a method name left by an earlier use of the handle; otherwise a GET after a DELETE
  // would still go out as DELETE.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  // A reference, not a copy: the pointer given to libcurl below must reach into the shared state,
  // not into a local that ends with this method.
  const std::string& body = m_state->body ? *m_state->body : m_state->data;
  // libcurl copies a body to the socket through its upload buffer, 64 KiB by
  // default: a system call per 64 KiB. Large bodies go in larger writes.
  constexpr size_t kLargeBody = size_t{1} << 20;
  constexpr long kUploadBuffer = 1L << 20;
  if ((m_state->method == POST || m_state->method == PUT) && body.size() >= kLargeBody)
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  switch (m_state->method) {
    case GET:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    case POST:
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // With the size given, libcurl does not look for a terminator, so a body may contain zero
      // bytes.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Not copied: the connection holds the request state until the transfer ends,
      // and the setters refuse while it runs.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
      break;
    case PUT:
      // Sent as a POST under another method name, so the body comes from memory just as for POST;
      // libcurl's own upload mode would ask a read callback for it.
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case DELETE:
      // The GET setup gives a request without a body; data is neither sent nor added to the URL
      // for this method.
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      break;
  }
  // libcurl keeps this pointer and does not copy the list, which is why ClearHeaders refuses while
  // the request runs.
  if (m_state->headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_state->headers);
  return ok;
}

void UrlRequest::CallCallback(UrlResponsePtr response) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Copied under the lock and called after it is released, so the callback may use this
    // request's own methods without deadlock. ReportProgress and ReportSize do the same.
    callback = m_state->callback;
  }
  if (callback) callback(std::move(response));
}

void UrlRequest::ReportProgress(int progress) {
  ProgressCallback callback;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    callback = m_state->progressCallback;
  }
  if (callback) callback(progress);
}

bool UrlRequest::HasSizeCallback() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return static_cast<bool>(m_state->sizeCallback);
}

// Tells the caller whether anyone was told: false means that no size callback is set.
bool UrlRequest::ReportSize(double size) {
  SizeCallback callback;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    callback = m_state->sizeCallback;
  }
  if (!callback) return false;
  callback(size);
  return true;
}

// m_bodyStream is a plain pointer to the same stream that m_body owns. It gives access to Reserve
// and GetCapacity and is valid only as long as m_body keeps that stream.
UrlResponse::UrlResponse() : m_bodyStream(new ResponseBody()), m_state(UrlRequest::CREATED) {
  m_body = QX::FileHandle(m_bodyStream);  // the handle owns the stream
}

// The result is dropped on purpose: without the reservation the body still grows as it is written.
void UrlResponse::ReserveBody(size_t size) { m_bodyStream->Reserve(size); }

size_t UrlResponse::GetBodyCapacity() const { return m_bodyStream->GetCapacity(); }

// Gives a pointer into the stream, not a copy. A later write may move the buffer, so read it once
// the body is complete. An invalid handle gives null and 0.
size_t UrlResponse::GetData(const uint8_t*& data, size_t& size) const {
  data = reinterpret_cast<const uint8_t*>(m_body.Valid() ? m_body.GetPointerConst() : nullptr);
  size = m_body.Valid() ? m_body.GetSize() : 0;
  return size;
}

void UrlResponse::GetDataAsString(std::string& out) const {
  const uint8_t* data = nullptr;
  size_t size = 0;
  GetData(data, size);
  out.assign(reinterpret_cast<const char*>(data), size);
}

// The pointer belongs to the stored value and ends with it, for instance when SetHeader replaces
// that header. Null means there is no such header.
const char* UrlResponse::GetHeader(const char* name) const {
  auto it = m_headers.find(name);
  return it == m_headers.end() ? nullptr : it->second.c_str();
}

void UrlResponse::SetHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }

// Gives the parsed body, or a null value when the type is missing or not JSON or the text does not
// parse. A body that is just "null" looks the same to the caller.
Json::Value UrlResponse::GetJson() const {
  const char* type = GetHeader("Content-type");
  if (!type) type = GetHeader("Content-Type");
  if (!type) type = GetHeader("content-type");
  if (!type) return Json::Value();
  const std::string contentType(type);
  // Compares only the start, so "application/json; charset=utf-8" passes.
  if (contentType.rfind("application/json", 0) != 0 && contentType.rfind("application/vnd.api+json", 0) != 0) {
    return Json::Value();
  }
  const uint8_t* data = nullptr;
  size_t size = 0;
  GetData(data, size);
  const char* begin = reinterpret_cast<const char*>(data);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  // Text after the first complete value makes the parse fail instead of being ignored.
  builder["failIfExtra"] = true;
  Json::Value root;
  std::string errors;
  // A body that does not parse is no value: never hand out a partial one.
  if (!begin || !QX::ParseJson(builder, std::string_view(begin, size), root, &errors)) {
    LOG_WITH_POSITION(LOG_WARNING, "Response body is not valid JSON");
    return Json::Value();
  }
  return root;
}

// Keeps letters, digits and "-._~" and turns each other byte into % and two hex digits: "a b/c"
// becomes "a%20b%2Fc". A UTF-8 character is encoded byte by byte. The output is cleared first, so
// input and output must be different strings.
bool UrlEncode(const std::string& input, std::string& output) {
  static const char kHex[] = "0123456789ABCDEF";
  output.clear();
  // Room for the worst case, in which each byte becomes three.
  output.reserve(input.size() * 3);
  for (unsigned char c : input) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      output += static_cast<char>(c);
    } else {
      output += '%';
      output += kHex[c >> 4];
      output += kHex[c & 0x0F];
    }
  }
  return true;
}

std::string UrlEncode(const std::string& input) {
  std::string output;
  UrlEncode(input, output);
  return output;
}

std::string RedactCredentialPaths(const std::string& text) {
  std::string out = text;
  for (const char* marker : {"/login/", "/loginWithToken/"}) {
    const std::string tag(marker);
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
      const size_t begin = at + tag.size();
      size_t end = begin;
      while (end < out.size() && !std::strchr(" \t\r\n\"'<>?#", out[end])) ++end;
      // Nothing is replaced when the marker is followed at once by a delimiter or the end of the
      // text.
      if (end > begin) out.replace(begin, end - begin, "[redacted]");
      // Searching on from behind the marker keeps the loop from finding the same one forever.
      at = begin;
    }
  }
  return out;
}

}  // namespace WebUtils
