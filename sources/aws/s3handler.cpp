/*
 * Lists, deletes and transfers a user's files in an S3 bucket. Listing and deleting block the
 * caller and go through m_session. Transfers wait in m_queue until Update hands the front one to
 * the m_worker thread, with its own copies of the task, the session and the connection pool
 * pointer. There RunTransfer repeats Upload or Download until success, cancellation or the last
 * retry, then removes the task under m_lock, which lets Update start the next. SetCredentials has
 * to run before any transfer, since it makes the pool.
 */
#include "aws/s3handler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "online/urlservice.h"
#include "platform/thread.h"
#include "qxframework/qxcommon/csharpcallback.h"

namespace {

// Largest settings copy taken into memory: 16 MiB, or 16,777,216 bytes.
constexpr uint64_t kMaxSettingsBytes = uint64_t{16} << 20;
constexpr int kBasePauseMs = 200;

// Bad XML or a wrong root element turns a successful outcome into a failed one in place, so
// callers can report or return it as if the request itself had failed.
bool ParseXml(AwsOutcome& outcome, pugi::xml_document& xml, const char* root) {
  if (!xml.load_buffer(outcome.body.data(), outcome.body.size())) {
    outcome.errorMessage = "the answer is malformed XML";
  } else if (std::strcmp(xml.document_element().name(), root) != 0) {
    outcome.errorMessage = std::string("the answer is not a ") + root;
  } else {
    return true;
  }
  outcome.success = false;
  outcome.errorCode = "MalformedAnswer";
  return false;
}

// A size as the service writes it: decimal digits that fit 63 bits.
bool ParseSize(const char* text, int64_t& size) {
  // The digits are checked first because strtoll would also take a sign, leading blanks or
  // trailing text: "12a" has 2 leading digits but 3 characters and is refused.
  if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  // strtoll leaves errno alone on success, so an old ERANGE would make a good number look too
  // large. 9223372036854775807 passes; one more sets ERANGE.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE) return false;
  size = value;
  return true;
}

// Gives a failure found on this side the same form as one from a request, so the retry loop treats
// both alike.
AwsOutcome Failed(const std::string& code, const std::string& message) {
  AwsOutcome outcome;
  outcome.errorCode = code;
  outcome.errorMessage = message;
  return outcome;
}

}  // namespace

S3Handler::S3Handler(UserAuthenticator* owner) : m_session(owner, "s3Endpoint", "us-east-1", "s3") {}

// Joins without holding m_lock, because RunTransfer needs that lock to finish. Tasks that never
// started are dropped without a call to their callbacks.
S3Handler::~S3Handler() {
  ConfigManager::SetVariableChangedCallback({});  // it points at this handler
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Task& task : m_queue) {
      // Update creates the flag when it starts a task, so waiting tasks have none.
      if (task.cancel) task.cancel->store(true);
    }
  }
  if (m_worker.joinable()) m_worker.join();
}

void S3Handler::SetCredentials() {
  m_session.SetCredentials();
  // The transfers' own connections, one per thread of the transfer pool; a
  // running transfer keeps the pool it started with.
  auto transfers = std::make_shared<WebUtils::Service>();
  transfers->Init(TransferThreads(), WebUtils::ConnectionSettings::FromConfiguration());
  m_transfers = std::move(transfers);
  ConfigManager::SetVariableChangedCallback([this] { QueueSettingsUpload(); });
}

// Queued tasks stay in the queue; Update holds them back while the session has no client.
void S3Handler::ClearCredentials() {
  m_session.ClearCredentials();
  ConfigManager::SetVariableChangedCallback({});
}

std::string S3Handler::ObjectPath(const std::string& key) const {
  return std::string("/") + kBucket + "/" + AwsSigning::UriEncode(key, true);
}

std::map<std::string, int64_t> S3Handler::ListFiles() {
  std::map<std::string, int64_t> files;
  // The closing slash keeps ids that merely begin alike apart: "42/" does not match a key under
  // "421/".
  const std::string prefix = m_session.GetUserId() + "/";
  std::string token;
  for (int page = 0;; ++page) {
    auto fail = [&](const std::string& message) {
      AwsSession::ReportError("S3 error listing files: " + message, __FILE__, __LINE__);
      return std::map<std::string, int64_t>{};
    };
    // page counts from 0, so kMaxPages requests are sent before the next round fails.
    if (page == kMaxPages) return fail("more than " + std::to_string(kMaxPages) + " pages");
    AwsRequest request;
    request.method = "GET";
    request.path = std::string("/") + kBucket;
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    AwsOutcome outcome = m_session.Send(request);
    pugi::xml_document xml;
    if (!outcome.success || !ParseXml(outcome, xml, "ListBucketResult")) return fail(outcome.errorMessage);
    const pugi::xml_node answer = xml.document_element();
    for (pugi::xml_node object : answer.children("Contents")) {
      const std::string key = object.child_value("Key");
      int64_t size = 0;
      // Skips an entry for the folder itself, whose key equals the prefix, and keys outside it.
      // With prefix "42/", key "42/a/b.vox" is stored as "a/b.vox".
      if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      if (!ParseSize(object.child_value("Size"), size))
        return fail("the size of " + key + " is not a 64-bit count");
      // Checked before the insert, so a listing of exactly kMaxObjects entries still succeeds.
      if (files.size() == kMaxObjects) return fail("more than " + std::to_string(kMaxObjects) + " objects");
      files[key.substr(prefix.size())] = size;
    }
    // A missing element reads as an empty string and so ends the listing just as "false" does.
    if (std::strcmp(answer.child_value("IsTruncated"), "true") != 0) return files;
    token = answer.child_value("NextContinuationToken");
    // An empty token would be left out of the next request, which would then fetch the first page
    // again.
    if (token.empty()) return fail("a truncated listing without a continuation token");
  }
}

bool S3Handler::DeleteS3File(const std::filesystem::path& name) {
  AwsRequest request;
  request.method = "DELETE";
  request.path = ObjectPath(m_session.GetUserId() + "/" + name.string());
  AwsOutcome outcome = m_session.Send(request);
  if (outcome.success) return true;
  AwsSession::ReportError(
      "S3 error deleting " + name.filename().string() + ": " + outcome.errorMessage, __FILE__, __LINE__);
  return false;
}

// Takes m_lock, which is not recursive, so callers must not hold it.
void S3Handler::AddTask(Task task) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_queue.push_back(std::move(task));
}

void S3Handler::AddDownloadTask(const std::filesystem::path& source, const std::filesystem::path& destination,
                                CSharpCallback* started, CSharpCallback* completed) {
  Task task;
  task.sourcePath = source;
  task.destinationPath = destination;
  task.transferStartedCallback = started;
  task.transferCompletedCallback = completed;
  AddTask(std::move(task));
}

void S3Handler::AddUploadTask(const std::filesystem::path& source, const std::filesystem::path& destination,
                              CSharpCallback* started, CSharpCallback* completed) {
  Task task;
  task.upload = true;
  task.sourcePath = source;
  task.destinationPath = destination;
  task.transferStartedCallback = started;
  task.transferCompletedCallback = completed;
  AddTask(std::move(task));
}

void S3Handler::QueueSettingsUpload() {
  const std::filesystem::path copy = ConfigManager::CreateTempConfig();
  if (copy.empty()) return;  // logged by CreateTempConfig
  // The bytes are taken now: the copy is overwritten by the next change
  // before this upload may have run.
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(copy, error);
  std::ifstream in(copy, std::ios::binary);
  // The size is checked before the buffer is allocated, so an oversized copy costs no memory.
  if (error || size > kMaxSettingsBytes || !in) {
    LogMessage(LOG_ERROR, "S3: the settings copy %s cannot be read; it is not uploaded.", copy.string().c_str());
    return;
  }
  auto bytes = std::make_shared<std::string>(size, '\0');
  in.read(bytes->data(), static_cast<std::streamsize>(size));
  // If the file shrank after it was measured, this cuts off the zero bytes that were never filled.
  bytes->resize(static_cast<size_t>(in.gcount()));
  Task task;
  task.upload = true;
  // With bytes set, the path is not opened; it serves error messages and the matching in
  // CancelTransfer.
  task.sourcePath = copy;
  task.destinationPath = "config.xml";
  task.bytes = std::move(bytes);
  AddTask(std::move(task));
}

bool S3Handler::CancelTransfer(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_queue.empty()) {
    AwsSession::ReportError("Can't cancel transfer now; no transfer is in progress.", __FILE__, __LINE__);
    return false;
  }
  auto matches = [&](const Task& task) {
    return task.sourcePath == source && task.destinationPath == destination;
  };
  if (m_queue.front().running && matches(m_queue.front())) {
    // Only raises the flag: RunTransfer sees it, calls the completed callback and removes the
    // task. Queued duplicates of the same pair are left waiting.
    m_queue.front().cancel->store(true);
    return true;
  }
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (it->running || !matches(*it)) {
      ++it;
      continue;
    }
    // The task never started, so neither callback has been called yet and both are told of the
    // cancellation.
    if (it->transferStartedCallback) it->transferStartedCallback->CancelCallback();
    if (it->transferCompletedCallback) it->transferCompletedCallback->CancelCallback();
    it = m_queue.erase(it);
  }
  return true;
}

bool S3Handler::GetIsInProgress() {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_queue.empty() && m_queue.front().running;
}

void S3Handler::Update() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_queue.empty() || m_queue.front().running) return;
  // None starts without credentials; it waits for a log-in.
  if (!m_session.HasClient()) return;
  if (m_worker.joinable()) {
    // The previous transfer has removed its task; its thread is ending.
    lock.unlock();
    // m_worker must be joined before it is assigned again, as assigning to a joinable std::thread
    // terminates the program. The queue is open to other threads meanwhile, hence the second look
    // at the front task.
    m_worker.join();
    lock.lock();
    if (m_queue.empty() || m_queue.front().running) return;
  }
  Task& task = m_queue.front();
  task.running = true;
  // A new flag for each start: besides carrying the cancellation, its address lets RunTransfer
  // recognise its own task in the queue.
  task.cancel = std::make_shared<std::atomic<bool>>(false);
  m_progress.store(0.0f);
  // The remote side of the transfer: an upload's destination or a download's source, both relative
  // to the user folder.
  const std::string name = (task.upload ? task.destinationPath : task.sourcePath).string();
  const std::string key = m_session.GetUserId() + "/" + name;
  // Called before the thread exists, so a task's started callback comes ahead of its completed
  // one.
  if (task.transferStartedCallback) task.transferStartedCallback->PerformVoidCallback();
  // The thread works on copies, so later changes to the queue or a new pool from SetCredentials do
  // not reach it. Should it end at once, it still waits for m_lock before it removes the task.
  m_worker = Platform::StartThread(
      "S3Transfer", [this, copy = task, session = m_session, key, service = m_transfers]() mutable {
        RunTransfer(std::move(copy), std::move(session), key, std::move(service));
      });
  if (!m_worker.joinable()) {
    // Refused thread (logged): the task ends without success.
    CSharpCallback* completed = task.transferCompletedCallback;
    // The callback pointer was read beforehand because this destroys the task that the reference
    // names.
    m_queue.pop_front();
    if (completed) completed->CancelCallback();
    return;
  }
}

void S3Handler::RunTransfer(Task task, AwsSession session, std::string key,
                            std::shared_ptr<WebUtils::Service> service) {
  // The limit of 20 also keeps the shifted pause within an int: the last pause follows attempt 19
  // and is 200 << 19 = 104,857,600 ms.
  const int retries = std::clamp(ConfigManager::GetVariable<int>("s3TransferRetries"), 0, 20);
  AwsOutcome outcome;
  for (int attempt = 0;; ++attempt) {
    // Each attempt starts from nothing; a multipart upload gets a new upload id and sends all its
    // parts again.
    outcome = task.upload ? Upload(task, session, key, service.get()) : Download(task, session, key, service.get());
    if (outcome.success || task.cancel->load() || attempt == retries) break;
    // Doubles with each failure: 200, 400, 800 ms and so on.
    const int pauseMs = kBasePauseMs << attempt;
    LogMessage(LOG_WARNING, "S3: transfer of %s failed (%s); trying again in %d ms.", key.c_str(),
               outcome.errorMessage.c_str(), pauseMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
    // Sleeps in 10 ms steps so that a cancellation, or the destructor, need not wait out a long
    // pause.
    while (!task.cancel->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (task.cancel->load()) break;
  }
  if (!outcome.success && !task.cancel->load())
    AwsSession::ReportError("S3 error transferring " + key + ": " + outcome.errorMessage, __FILE__, __LINE__);
  std::lock_guard<std::mutex> lock(m_lock);
  // Compares the flag's address, not the paths, since another queued task may have the same paths.
  if (!m_queue.empty() && m_queue.front().cancel == task.cancel) {
    if (task.transferCompletedCallback) {
      // A transfer that completed before the cancellation took hold still counts as a success.
      if (outcome.success) {
        task.transferCompletedCallback->PerformVoidCallback();
      } else {
        task.transferCompletedCallback->CancelCallback();
      }
    }
    m_queue.pop_front();
  }
  m_progress.store(0.0f);
}

AwsOutcome S3Handler::Download(const Task& task, AwsSession& session, const std::string& key,
                               WebUtils::Service* service) {
  AwsRequest request;
  request.service = service;
  request.method = "GET";
  request.path = ObjectPath(key);
  request.bodyFile = task.destinationPath.string();
  request.cancel = task.cancel.get();
  request.seconds = std::max(1, ConfigManager::GetVariable<int>("s3TransferSeconds"));
  // Turns whole percent into the 0 to 1 range of GetProgress: 45 becomes 0.45. Capturing this is
  // sound because the destructor joins the transfer thread.
  request.progress = [this](int percent) { m_progress.store(std::clamp(percent, 0, 100) / 100.0f); };
  return session.Send(request);
}

namespace {

// Bytes of parts held in memory at once by one upload; at least one part.
constexpr uint64_t kPartBytesInFlight = uint64_t{128} << 20;
// Pieces a part is read and hashed in, each still in the cache when hashed.
constexpr uint64_t kReadPiece = uint64_t{1} << 20;

// Where an upload's bytes come from: the file (one stream per reader) or the
// bytes taken when it was queued.
class UploadSource {
 public:
  // Given bytes take precedence, and the file is then not opened at all.
  UploadSource(const std::filesystem::path& path, const std::shared_ptr<const std::string>& bytes)
      : m_bytes(bytes) {
    if (!m_bytes) m_in.open(path, std::ios::binary);
  }
  bool Good() const { return m_bytes || m_in.is_open(); }

  // Reads size bytes at offset into *into and takes their SHA-256 as it goes.
  bool Read(uint64_t offset, uint64_t size, std::string& into, std::string& hash) {
    into.resize(size);
    if (m_bytes) {
      // Written as a subtraction because offset + size could wrap around.
      if (offset > m_bytes->size() || size > m_bytes->size() - offset) return false;
      m_bytes->copy(into.data(), size, offset);
      hash = AwsSigning::PayloadHash(into);
      return true;
    }
    // A failed state left on the stream would make the seek fail.
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    for (uint64_t done = 0; done < size;) {
      const uint64_t piece = std::min(kReadPiece, size - done);
      m_in.read(into.data() + done, static_cast<std::streamsize>(piece));
      // A short read means the file is smaller than when it was measured. The hasher then holds
      // half a digest, so this source must not be read again; the callers drop it.
      if (static_cast<uint64_t>(m_in.gcount()) != piece) return false;
      m_hasher.Update(into.data() + done, piece);
      done += piece;
    }
    hash = m_hasher.Finish();
    return true;
  }

 private:
  std::shared_ptr<const std::string> m_bytes;
  std::ifstream m_in;
  AwsSigning::PayloadHasher m_hasher;
};

// The reader's buffer for its next part, once the HTTP layer has let go of
// it: its worker drops a request just after the answer. One that is still
// held after that (a transfer given up while it ran keeps its body) is left
// to its holder for a new one. Reusing the buffer spares zeroing and
// faulting in a part's memory for every part.
std::shared_ptr<std::string> FreeBuffer(std::shared_ptr<std::string>& owned) {
  // A count above 1 means someone besides this reader still holds the bytes. The wait is bounded
  // to 1000 yields, after which a new buffer is cheaper than waiting on.
  for (int i = 0; owned && owned.use_count() > 1 && i < 1000; ++i) std::this_thread::yield();
  if (!owned || owned.use_count() > 1) owned = std::make_shared<std::string>();
  // Pairs with the holder's release of its reference: its reads of the old
  // bytes come before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return owned;
}

}  // namespace

int S3Handler::TransferThreads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which also gives 1. With 8
  // hardware threads the result is 7.
  return hardware > 1 ? static_cast<int>(hardware - 1) : 1;
}

AwsOutcome S3Handler::Upload(const Task& task, AwsSession& session, const std::string& key,
                             WebUtils::Service* service) {
  const int seconds = std::max(1, ConfigManager::GetVariable<int>("s3TransferSeconds"));
  const uint64_t partSize =
      uint64_t(std::clamp(ConfigManager::GetVariable<int>("s3PartSizeMB"), 5, 1024)) << 20;
  uint64_t total = 0;
  if (task.bytes) {
    total = task.bytes->size();
  } else {
    std::error_code error;
    // Measured once: the part count and offsets below all rest on this value, so bytes appended
    // later are not sent.
    total = std::filesystem::file_size(task.sourcePath, error);
    if (error) return Failed("NoSuchFile", "cannot read " + task.sourcePath.string());
  }
  AwsRequest request;
  request.cancel = task.cancel.get();
  request.seconds = seconds;
  request.service = service;
  request.path = ObjectPath(key);
  // A file of exactly one part size, or an empty one, also goes up in a single PUT.
  if (total <= partSize) {
    UploadSource source(task.sourcePath, task.bytes);
    auto body = std::make_shared<std::string>();
    if (!source.Good()) return Failed("NoSuchFile", "cannot read " + task.sourcePath.string());
    if (!source.Read(0, total, *body, request.payloadHash))
      return Failed("ReadError", "cannot read " + task.sourcePath.string());
    request.method = "PUT";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.sharedBody = std::move(body);
    AwsOutcome outcome = session.Send(request);
    if (outcome.success) m_progress.store(1.0f);
    return outcome;
  }

  request.method = "POST";
  request.query = {{"uploads", ""}};
  request.headers = {{"Content-Type", "application/octet-stream"}};
  AwsOutcome outcome = session.Send(request);
  pugi::xml_document xml;
  if (!outcome.success || !ParseXml(outcome, xml, "InitiateMultipartUploadResult")) return outcome;
  const std::string uploadId = xml.document_element().child_value("UploadId");
  if (uploadId.empty()) return Failed("MalformedAnswer", "no upload id");
  // Carries no cancel flag, as a flag already raised would stop the clean-up too. Its own result
  // is ignored so that the caller gets the original failure.
  auto abort = [&](AwsOutcome failed) {
    AwsRequest abortRequest;
    abortRequest.method = "DELETE";
    abortRequest.path = ObjectPath(key);
    abortRequest.service = service;
    abortRequest.query = {{"uploadId", uploadId}};
    session.Send(abortRequest);
    return failed;
  };

  // Parts go up on several connections at once, each reader taking the next
  // part number; the first failure stops them all. Two readers per
  // connection, so that one reads and hashes its next part while the other's
  // part is sent (reading and hashing take about as long as sending).
  const uint64_t parts = (total + partSize - 1) / partSize;
  std::mutex lock;
  uint64_t nextPart = 1;              // guarded by lock
  // Sized before the readers start and never resized, so they can fill separate slots without the
  // lock.
  std::vector<std::string> etags(parts);  // each slot written by the part's reader
  AwsOutcome failure;                 // guarded by lock
  bool failed = false;                // guarded by lock
  std::atomic<uint64_t> finished{0};
  auto fail = [&](AwsOutcome why) {
    std::lock_guard<std::mutex> guard(lock);
    // Keeps the first failure; later ones are often just its consequences.
    if (!failed) failure = std::move(why);
    failed = true;
  };
  // Runs on several threads at once, each with its own source and buffer but sharing session. It
  // captures locals of Upload by reference, so every helper must be joined before Upload returns.
  auto sendParts = [&] {
    UploadSource source(task.sourcePath, task.bytes);
    if (!source.Good()) return fail(Failed("NoSuchFile", "cannot read " + task.sourcePath.string()));
    std::shared_ptr<std::string> owned;
    for (;;) {
      uint64_t number = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (failed || task.cancel->load() || nextPart > parts) return;
        number = nextPart++;
      }
      // Part numbers start at 1, offsets at 0: part 3 of 5 MiB parts begins at 10 MiB.
      const uint64_t offset = (number - 1) * partSize;
      AwsRequest part;
      part.method = "PUT";
      part.path = ObjectPath(key);
      part.cancel = task.cancel.get();
      part.seconds = seconds;
      part.service = service;
      part.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
      // Else libcurl labels the body a form.
      part.headers = {{"Content-Type", "application/octet-stream"}};
      std::shared_ptr<std::string> buffer = FreeBuffer(owned);
      if (!source.Read(offset, std::min(partSize, total - offset), *buffer, part.payloadHash))
        return fail(Failed("ReadError", "cannot read " + task.sourcePath.string()));
      part.sharedBody = std::move(buffer);
      AwsOutcome sent = session.Send(part);
      if (!sent.success) return fail(std::move(sent));
      etags[number - 1] = sent.etag;
      m_progress.store(static_cast<float>(finished.fetch_add(1) + 1) / static_cast<float>(parts));
    }
  };
  // 5 MiB parts allow 128 / 5 = 25 at once; 1024 MiB parts would give 0, hence the minimum of 1.
  const uint64_t inFlight = std::max<uint64_t>(1, kPartBytesInFlight / partSize);
  const int readers = static_cast<int>(std::min<uint64_t>({parts, inFlight, uint64_t(2 * TransferThreads())}));
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread is a reader as well; the upload goes on even if no
  // helper starts.
  for (int i = 1; i < readers; ++i) {
    std::thread helper = Platform::StartThread("S3Part", sendParts);
    if (!helper.joinable()) break;  // refused (logged): fewer connections
    helpers.push_back(std::move(helper));
  }
  sendParts();
  // After the joins no reader is left, so failed, failure and etags can be read without the lock.
  for (std::thread& helper : helpers) helper.join();
  // Tested before failed, so a cancelled upload is named as such even if a reader failed too.
  if (task.cancel->load()) return abort(Failed("Cancelled", "cancelled"));
  if (failed) return abort(failure);

  std::string complete = "<CompleteMultipartUpload>";
  // The parts are listed in ascending order, whatever order they finished in.
  for (uint64_t number = 1; number <= parts; ++number) {
    complete += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etags[number - 1] +
                "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  // Has no cancel flag: once the completion is sent, a cancellation no longer stops it.
  AwsRequest done;
  done.method = "POST";
  done.path = ObjectPath(key);
  done.seconds = seconds;
  done.service = service;
  done.query = {{"uploadId", uploadId}};
  done.headers = {{"Content-Type", "application/xml"}};
  done.body = complete;
  AwsOutcome finishedUpload = session.Send(done);
  if (!finishedUpload.success) return abort(finishedUpload);
  return finishedUpload;
}
