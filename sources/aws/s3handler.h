// S3Handler: the user's files in the cloud object store, all under the user
// folder (the user id, see aws/awssession.h) of the bucket
// "voxenta.user.data" at the setting "s3Endpoint" (region us-east-1):
// listing, deleting, and uploads and downloads queued one at a time with
// progress and cancellation. While credentials are set, every settings
// change queues an upload of the settings file as "config.xml".
//
// Transfers: Update (main thread, once per frame) starts the front task of
// the queue on a transfer thread of its own; the next one starts in a frame
// after it left the queue. A failed transfer is tried again after a growing
// pause, at most "s3TransferRetries" times, then ends with the completed
// callback's CancelCallback. Files above "s3PartSizeMB" go up in parts
// (multipart upload, aborted when it fails or is cancelled), several parts
// at once on the transfer pool's connections (at most 128 MiB of parts in
// memory), each part hashed for its signature as it is read. A download is
// written to a temporary file beside its target and renamed onto it only
// when complete. Object names are never used as local paths.
//
// Threads: ListFiles, DeleteS3File, SetCredentials and ClearCredentials on
// one thread (the main thread); the queue operations from any thread. Host
// callbacks run under the queue lock (started on the main thread, completed
// on the transfer thread) and must not call back into the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "aws/awssession.h"

class CSharpCallback;
class UserAuthenticator;
namespace WebUtils {
class Service;
}

class S3Handler {
 public:
  static constexpr const char* kBucket = "voxenta.user.data";
  // A listing stops (as a failure) beyond these.
  static constexpr int kMaxPages = 2000;
  static constexpr size_t kMaxObjects = 1000000;

  explicit S3Handler(UserAuthenticator* owner);
  ~S3Handler();
  S3Handler(const S3Handler&) = delete;
  S3Handler& operator=(const S3Handler&) = delete;

  void SetCredentials();
  void ClearCredentials();

  // Object name (inside the user folder) -> size in bytes, every page; empty
  // (with an error line) when a request or an answer failed.
  std::map<std::string, int64_t> ListFiles();
  bool DeleteS3File(const std::filesystem::path& name);

  // Queue a transfer; nothing is started or checked here.
  void AddDownloadTask(const std::filesystem::path& source, const std::filesystem::path& destination,
                       CSharpCallback* started = nullptr, CSharpCallback* completed = nullptr);
  void AddUploadTask(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CSharpCallback* started = nullptr, CSharpCallback* completed = nullptr);
  // The running front task when it matches is cancelled (it leaves the queue
  // when its transfer has stopped); otherwise every queued match is taken
  // out with CancelCallback on both callbacks. False only for an empty queue.
  bool CancelTransfer(const std::filesystem::path& source, const std::filesystem::path& destination);
  bool GetIsInProgress();
  float GetProgress() const { return m_progress.load(); }
  void Update();

 private:
  // Threads (and connections) of the transfer pool: the hardware threads
  // less one, at least one.
  static int TransferThreads();

  struct Task {
    bool upload = false;
    std::filesystem::path sourcePath;
    std::filesystem::path destinationPath;
    CSharpCallback* transferStartedCallback = nullptr;    // not owned
    CSharpCallback* transferCompletedCallback = nullptr;  // not owned
    std::shared_ptr<const std::string> bytes;  // an upload of these bytes in place of the file
    bool running = false;
    std::shared_ptr<std::atomic<bool>> cancel;
  };

  void AddTask(Task task);
  void QueueSettingsUpload();
  // The transfer thread: runs the front task to its end, then removes it.
  void RunTransfer(Task task, AwsSession session, std::string key, std::shared_ptr<WebUtils::Service> service);
  AwsOutcome Upload(const Task& task, AwsSession& session, const std::string& key, WebUtils::Service* service);
  AwsOutcome Download(const Task& task, AwsSession& session, const std::string& key, WebUtils::Service* service);
  std::string ObjectPath(const std::string& key) const;

  AwsSession m_session;
  std::mutex m_lock;  // guards m_queue and its tasks
  std::deque<Task> m_queue;
  std::atomic<float> m_progress{0.0f};
  // The transfer pool's connections, made by SetCredentials (main thread).
  std::shared_ptr<WebUtils::Service> m_transfers;
  std::thread m_worker;  // main thread only
};
