// WebUtils::UrlRequest, WebUtils::UrlResponse and WebUtils::UrlEncode: the
// value types of the HTTP layer (the service is in online/urlservice.h).
//
// A UrlRequest is a handle: copies share one request state, and identity of a
// request is identity of that state. A client builds a request, hands it to
// WebUtils::Service::AddRequest and receives at once the UrlResponse that the
// transfer fills; the completion callback then runs on an HTTP worker thread.
//
// Threads: the request's setters and its application to a transfer are
// serialised by the state's mutex; while the request is RUNNING its URL,
// method, data and headers are frozen. Request and response states change by
// atomic exchange and may be polled from any thread. A response's status,
// headers and body are read only once its state is DONE or FAILED (or from
// the completion callback).
//
// Nothing here encodes: callers percent-encode query components and path
// segments that come from outside text with UrlEncode. Header lines holding
// control characters are refused, so outside text cannot add header lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <json/value.h>

#include "qxframework/qxfilesystem/filehandle.h"

namespace WebUtils {

class ResponseBody;
class UrlResponse;
using UrlResponsePtr = std::shared_ptr<UrlResponse>;

class UrlRequest {
 public:
  enum Method : int { GET = 1, POST = 2, DELETE = 3, PUT = 4 };
  enum State : int { FAILED = 0, CREATED = 1, RUNNING = 2, DONE = 3 };

  using Callback = std::function<void(UrlResponsePtr)>;
  using ProgressCallback = std::function<void(int)>;
  using SizeCallback = std::function<void(double)>;

  UrlRequest();

  // Each setter refuses (with a warning) while the request is RUNNING.
  // SetUrl also puts the state back to CREATED: a finished request runs again
  // only after a new SetUrl.
  void SetUrl(const std::string& url);
  void SetMethod(int method);
  // Query parameters of a GET, or the body of a POST or PUT.
  void SetData(const std::string& data);
  // The body of a POST or PUT, shared instead of copied (a large upload's
  // part): it stays alive while the transfer may read it and is sent in
  // place of the data. Null sends the data again.
  void SetBody(std::shared_ptr<const std::string> body);
  // Appends "key=value" (joined by "&"); neither part is encoded here.
  void AddParameter(const std::string& key, const std::string& value);
  void ClearData();
  // Appends the line "name: value". A name or value with control characters
  // (CR, LF, NUL ...) or a name with ":" or spaces is refused with a warning.
  void AddHeader(const std::string& name, const std::string& value);
  void ClearHeaders();
  // 0 uses the URL's own port.
  void SetPort(uint32_t port);
  // A body longer than this many bytes fails the transfer, one announced
  // longer (and not encoded) before any of it is received; 0 (the default)
  // takes any length.
  void SetMaxBodySize(uint64_t bytes);
  uint64_t GetMaxBodySize() const;
  // Streams the body into the file at path in place of memory: it is written
  // to a new private temporary file beside path, synced, and renamed onto
  // path only when the transfer ends with a status below 400; otherwise the
  // temporary file is removed and path is left as it was. The response's own
  // body then stays empty. Empty (the default) keeps the body in memory.
  void SetBodyFile(const std::string& path);
  std::string GetBodyFile() const;

  void SetCallback(Callback callback);
  void SetProgressCallback(ProgressCallback callback);
  void SetSizeCallback(SizeCallback callback);

  void SetState(int state);
  int GetState() const;
  std::string GetUrl() const;
  int GetMethod() const;
  std::string GetData() const;
  // True when a header line of that name (compared without case) is set.
  bool HasHeader(const std::string& name) const;
  // True when a header that carries credentials (Authorization, Cookie,
  // token-authorization ...) is set.
  bool HasCredentialHeader() const;

  // Sets the request's options on a libcurl easy handle (a CURL*): the URL
  // (with "?" and the data for a GET with data), port, method, body and
  // header list. False, with a warning, unless the state is CREATED.
  bool ApplyToCurl(void* curlHandle);
  // The URL that ApplyToCurl sends.
  std::string GetEffectiveUrl() const;

  void CallCallback(UrlResponsePtr response);
  void ReportProgress(int progress);
  // True when a size callback is set (whatever it does).
  bool ReportSize(double size);
  bool HasSizeCallback() const;

  // The same request state (not an equal one).
  bool IsSameRequest(const UrlRequest& other) const { return m_state == other.m_state; }
  // False for the empty request a connection holds when idle.
  bool IsValid() const { return static_cast<bool>(m_state); }
  static UrlRequest Empty() { return UrlRequest(nullptr); }

 private:
  struct StateData;
  explicit UrlRequest(std::nullptr_t) {}
  std::shared_ptr<StateData> m_state;
};

using UrlRequestPtr = std::shared_ptr<UrlRequest>;

class UrlResponse {
 public:
  UrlResponse();

  int GetStatus() const { return m_status; }
  void SetStatus(int status) { m_status = status; }
  bool IsSucceeded() const { return m_state.load() == UrlRequest::DONE; }
  bool IsFailed() const { return m_state.load() == UrlRequest::FAILED; }
  int GetState() const { return m_state.load(); }
  void SetState(int state) { m_state.exchange(state); }

  // Pointer to and size of the body; the pointer stays valid while the
  // response lives and nothing more is written. Returns the size.
  size_t GetData(const uint8_t*& data, size_t& size) const;
  void GetDataAsString(std::string& out) const;
  // Exact (case-sensitive) lookup; null when absent.
  const char* GetHeader(const char* name) const;
  void SetHeader(const std::string& name, const std::string& value);
  const std::map<std::string, std::string>& GetHeaders() const { return m_headers; }
  // The body parsed as JSON when the content type is "application/json" or
  // "application/vnd.api+json"; a null value otherwise, and a null value with
  // a warning when the body does not parse.
  Json::Value GetJson() const;

  // The stream the transfer writes the body into.
  QX::FileHandle& GetBody() { return m_body; }
  // Makes room for an announced body length (a hint).
  void ReserveBody(size_t size);
  // Bytes the body's buffer holds room for.
  size_t GetBodyCapacity() const;

 private:
  ResponseBody* m_bodyStream;  // owned by m_body
  QX::FileHandle m_body;
  int m_status = 0;
  std::map<std::string, std::string> m_headers;
  std::atomic<int> m_state;
};

// Percent-encodes every byte outside the RFC 3986 unreserved set (letters,
// digits, "-", ".", "_", "~") as "%XX" with upper-case hex digits. Always true.
bool UrlEncode(const std::string& input, std::string& output);
// The same, returning the encoded text.
std::string UrlEncode(const std::string& input);

// The text with what follows "/login/" and "/loginWithToken/" (credentials
// the log-in server takes in the path) up to the end of the URL replaced by
// "[redacted]". Every log line that may show a URL passes through it.
std::string RedactCredentialPaths(const std::string& text);

}  // namespace WebUtils
