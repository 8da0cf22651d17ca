// WebUtils::Service: the process-wide HTTP service over libcurl's easy API.
//
// A first-in-first-out queue of requests, a fixed pool of connections (each
// keeps its live connections, DNS and TLS sessions from transfer to
// transfer) and one worker
// thread per connection. AddRequest returns at once the response that the
// transfer will fill; the request's completion, progress and size callbacks
// run on the worker that performs it, never on the caller's thread; only
// when the system refused every worker thread (logged) does AddRequest fail
// the request at once, calling its callback itself.
//
// Threads: AddRequest, Cancel, CancelAll, Finished, NewRequest and SetToken
// may be called from any thread. A UrlConnection is driven by one worker only;
// CancelRequest may come from any thread.
//
// Transport rules: certificate verification is always on (a transfer that
// cannot enable it is refused); only http and https are spoken; a redirect is
// followed only to https, or to http on a loopback host, and never to another
// host while the request carries credentials. libcurl's transfer trace is off
// unless SetTransferTrace switches it on, and credentials in it are redacted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "online/urlrequest.h"

namespace WebUtils {

// libcurl's process-wide initialisation, reference-counted: the first
// reference initialises, the last one cleans up.
class CurlInstance {
 public:
  CurlInstance();
  ~CurlInstance();
  CurlInstance(const CurlInstance&) = delete;
  CurlInstance& operator=(const CurlInstance&) = delete;

 private:
  bool m_counted = false;
};

struct ConnectionSettings {
  explicit ConnectionSettings(unsigned int connectTimeout = 5, unsigned int timeout = 20, bool dumpRequest = true,
                              bool enableCompression = true, unsigned int maxConnections = 1,
                              bool doRedirect = true, std::string userAgent = "Voxenta")
      : m_timeout(timeout),
        m_doRedirect(doRedirect),
        m_connectTimeout(connectTimeout),
        m_maxConnections(maxConnections),
        m_userAgent(std::move(userAgent)),
        m_enableCompression(enableCompression),
        m_dumpRequest(dumpRequest) {}

  // Seconds without any byte moving (received or sent) before a transfer is
  // aborted; 0 switches the limit off.
  unsigned int m_timeout;
  bool m_doRedirect;
  // Limit of the connection phase in seconds.
  unsigned int m_connectTimeout;
  unsigned int m_maxConnections;  // kept; no transfer option depends on it
  std::string m_userAgent;
  // Announce and decode every content encoding libcurl supports.
  bool m_enableCompression;
  bool m_dumpRequest;  // kept; no transfer option depends on it
  // File of trusted certificate authorities (PEM); empty uses the system's.
  std::string m_caInfo;
  // Largest part of an announced body length that is reserved ahead; the
  // rest of the buffer grows only as bytes arrive, so a server announcing
  // more than it sends costs little memory.
  uint64_t m_maxBodyReservation = kDefaultMaxBodyReservation;

  static constexpr uint64_t kDefaultMaxBodyReservation = uint64_t{32} << 20;
  // The defaults with what the configuration sets ("httpBodyReserveMiB",
  // "httpCaFile").
  static ConnectionSettings FromConfiguration();
};

// Switches libcurl's transfer trace into the log (info level), process-wide.
// Off at load. Values of headers that carry credentials are redacted.
void SetTransferTrace(bool enabled);
bool GetTransferTrace();

// True when a transfer at fromUrl may follow a redirect to the absolute URL
// toUrl: https anywhere, http only to a loopback host (127.0.0.0/8, ::1,
// localhost), and, while credentials are attached, only to the same host and port.
bool IsRedirectAllowed(const std::string& fromUrl, const std::string& toUrl, bool carriesCredentials);

class UrlConnection;
using UrlConnectionPtr = std::shared_ptr<UrlConnection>;

class UrlConnection {
 public:
  enum State : int { ERROR = 0, IDLE = 1, RUNNING = 2 };
  enum ErrorType : int {
    SUCCESS = 0,
    UNSUPPORTED_PROTOCOL = 1,
    URL_MALFORMAT = 2,
    TOO_MANY_REDIRECTS = 3,
    COULDNT_RESOLVE_HOST = 4,
    COULDNT_CONNECT = 5,
    TIMEOUT = 6,
    SSL_CONNECT_ERROR = 7,
    CONNECTION_CANCELLED = 8,
  };
  struct TransferContext;

  explicit UrlConnection(const ConnectionSettings& settings);
  ~UrlConnection();
  UrlConnection(const UrlConnection&) = delete;
  UrlConnection& operator=(const UrlConnection&) = delete;

  State GetState() const { return m_state.load(); }
  // Prepares the easy handle for the request (every option is set afresh).
  // False when the connection is running, the request is not ready or
  // certificate verification cannot be enabled; the request and the response
  // are then FAILED.
  bool AttachRequest(UrlRequest request, const UrlResponsePtr& response);
  // Performs the attached transfer and fills the response. Worker thread only.
  void RunRequest();
  // True when a running transfer was told to stop; it ends at its next callback.
  bool CancelRequest();
  ErrorType GetLastError() const { return m_lastError.load(); }
  UrlResponsePtr GetResponse() const;
  size_t GetReceivedDataSize() const;
  int GetProgress() const;
  // True when that very request (the same state) is attached.
  bool HasUrlRequestAttached(const UrlRequest& request) const;

 private:
  void DropRequest();
  void Refuse(const char* message);

  std::atomic<State> m_state{ERROR};
  UrlRequest m_request = UrlRequest::Empty();
  UrlResponsePtr m_response;
  void* m_share = nullptr;  // CURLSH*: what transfers of this connection share
  void* m_curl = nullptr;   // CURL*: the current transfer's handle
  mutable std::mutex m_mutex;
  char m_errorBuffer[256] = {};
  std::unique_ptr<TransferContext> m_context;
  ConnectionSettings m_settings;
  std::atomic<ErrorType> m_lastError{SUCCESS};
};

class Service {
 public:
  // An object of the caller's own kind, kept alive until the request's
  // completion callback has returned. The service never looks into it.
  struct CustomPayload {
    virtual ~CustomPayload() = default;
  };
  using CustomPayloadPtr = std::shared_ptr<CustomPayload>;

  struct ResponceRequestBond {
    UrlRequest request = UrlRequest::Empty();
    UrlResponsePtr response;
    CustomPayloadPtr payload;
  };

  // The process-wide service; safe to race to from several threads.
  static Service& GetInstance();

  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the connections and starts one worker each. Once only.
  void Init(int connections, const ConnectionSettings& settings);
  // What the application's start-up does: two connections with the settings
  // of the configuration, unless the service was initialised already. The
  // library's own web clients call it before their first request.
  void EnsureStarted();
  int GetConnectionCount() const { return m_connectionCount.load(); }
  // Queues the request; the returned response is filled by the transfer.
  // Every request added ends with exactly one call of its completion
  // callback: when its transfer ends (also when it fails or the connection
  // drops), when it is cancelled, or when the service stops. A client
  // waiting on its callback therefore never waits for ever.
  UrlResponsePtr AddRequest(UrlRequest request, CustomPayloadPtr payload = nullptr);
  // Stops the request: one still queued leaves the queue and its callback
  // receives the failed response on the calling thread (no worker runs it);
  // a running transfer ends at its next callback and its worker delivers it.
  void Cancel(UrlRequest& request);
  void CancelAll();
  // True when nothing is queued and no connection is running.
  bool Finished();
  // A request that carries the header "token-authorization" with the token.
  UrlRequest NewRequest();
  void SetToken(const std::string& token);
  void OnRequestFinished(const ResponceRequestBond& bond);

 private:
  void WorkerLoop(int index);
  void InitLocked(int connections, const ConnectionSettings& settings);
  // Fails requests that will never run and calls their callbacks; without
  // the service mutex held.
  static void FailUnrun(std::list<ResponceRequestBond>& bonds);

  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_workers;
  std::vector<UrlConnectionPtr> m_connections;
  std::list<ResponceRequestBond> m_queue;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::atomic<int> m_connectionCount{0};
  bool m_initialised = false;  // guarded by m_mutex
  bool m_noWorkers = false;    // guarded by m_mutex: none could be started
  std::string m_token;  // guarded by m_mutex
  CurlInstance m_curl;
};

}  // namespace WebUtils
