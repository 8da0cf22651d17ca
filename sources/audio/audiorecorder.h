// AudioRecorder: the microphone into MP3 voice notes. The audio scene hands
// it every captured voice buffer (12000 Hz mono 16-bit) while it records;
// the voice recorder tool starts and stops it and lists the files. The first
// recording of a run picks a folder named by the date and time in the music
// folder; every recording of the run lands there as "<date>_<time>.mp3", a
// name taken already getting "_<n>" (the file is created exclusively).
//
// The encoder takes whole frames only: samples wait in a queue until a frame
// is full, and what is left is encoded at Stop, after which the encoder is
// drained before the trailer goes out. A recording that cannot start leaves
// no file behind and the recorder idle. Core creates the one recorder.
//
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AudioRecorder {
 public:
  static constexpr int kSampleRate = 12000;
  static constexpr int kBitRate = 192000;

  AudioRecorder();
  // Finishes a running recording.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Opens a new MP3 file; false, with a log line, when the folder or the
  // file cannot be made or FFmpeg refuses a step (nothing is left on disk).
  // False while a recording runs.
  bool Start();
  // Encodes size bytes of samples; does nothing while idle. A failure is
  // logged once and reported by Stop.
  void EncodeSamples(const void* samples, int size);
  // Encodes what waits, drains the encoder, writes the trailer and closes
  // the file; false when any of that, or an earlier write, failed (the file
  // is kept: it holds what was recorded). Idle afterwards either way.
  bool Stop();

  // 1 while recording, 0 otherwise.
  int GetIsRecording() const { return m_recording; }
  // The entries of the output folder; empty before the first recording.
  std::vector<std::string> GetRecordingFiles() const;
  // The folder of this run's recordings (empty before the first one) and
  // the file being or last written.
  const std::string& GetOutputFolder() const { return m_outputFolder; }
  const std::string& GetCurrentFile() const { return m_currentFile; }
  uint64_t GetSamplesEncoded() const { return m_samplesEncoded; }
  // Set when a recording ends, so that both hands' menus list the new file.
  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(std::pair<bool, bool> dirty) { m_areMenusDirty = dirty; }

  // Makes the named FFmpeg step fail as if FFmpeg had refused it ("open
  // codec", "write header", "encode", "write packet", "write trailer");
  // empty: none. For tests of the failure paths.
  void SetFailingStep(std::string step) { m_failingStep = std::move(step); }

 private:
  struct Encoder;
  bool Fails(const char* step) const { return m_failingStep == step; }
  // Encodes the frame (null: drains) and writes the packets it gives.
  bool EncodeFrame(bool last);
  void Close(bool removeFile);

  std::unique_ptr<Encoder> m_encoder;
  uint64_t m_samplesEncoded = 0;
  int64_t m_lastWrittenTimestamp = -1;
  int m_recording = 0;
  std::string m_outputFolder;
  std::pair<bool, bool> m_areMenusDirty{false, false};
  std::string m_currentFile;
  bool m_failed = false;
  std::string m_failingStep;
};
