// Aligns up to three image series to a first one and writes all of them as
// unsigned 16-bit image files stretched over 0..65535.
//
// A host adds the series (lists of slice files), starts the writing with one
// target file per series and polls GetProgress until it reaches 1; the work
// runs as one task on the program's thread pool. Series 0 is the fixed image;
// each other series is registered to it by Debian's elastix program (run as a
// child process with the stages in data/registration/), then written. A run
// of elastix that outlasts the setting "registrationTimeoutSeconds" (default
// 30 minutes) is stopped and fails the write. The targets replace their old
// files only when every series has been written: a failed write leaves none
// of them changed.
//
// Threads: AddImageSeries and WriteRegisteredFiles on the host's thread;
// GetProgress and GetFailure from any thread. The task shares only its own
// record with the object, so the object may be destroyed while a write runs:
// the write then finishes on its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Registration::detail {
class SeriesImage;
}

class ElastixRegistration {
 public:
  ElastixRegistration();
  ~ElastixRegistration();
  ElastixRegistration(const ElastixRegistration&) = delete;
  ElastixRegistration& operator=(const ElastixRegistration&) = delete;

  // Reads the files as one series and appends it. False (logged) when four
  // series are held already. A series that cannot be read throws
  // std::runtime_error naming the file; nothing is appended then.
  bool AddImageSeries(const std::vector<std::string>& fileNames);

  // Queues the writing of every series to the target of the same index.
  // False (logged), and nothing queued, when the counts differ or a write is
  // still running. With fewer than two series nothing is written (a warning
  // is logged) and the progress goes to 1.
  bool WriteRegisteredFiles(const std::vector<std::string>& targets);

  // 0 to 1; 1 once the last write has ended, whether it succeeded or not.
  float GetProgress() const;
  // Why the last write failed; empty while it runs and after a success.
  std::string GetFailure() const;

 private:
  struct State;

  std::vector<std::shared_ptr<const Registration::detail::SeriesImage>> m_images;
  std::shared_ptr<State> m_state;
};
