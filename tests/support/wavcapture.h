// A capture source fed from a 16-bit mono WAV file in real time: from Start()
// on, each read hands over the samples whose time has come, as a microphone
// would (or, not in real time, whatever the read has room for); after the
// file's end it goes on with silence. Counts its reads, and
// fails every read from FailReads() on. Header-only, so that benchmarks can
// use it too.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audiocapture.h"

namespace vxtest {

class WavCapture : public Platform::AudioCapture {
 public:
  // An empty path gives silence only.
  explicit WavCapture(const std::string& path = "", bool realTime = true, int sampleRate = 16000)
      : m_rate(sampleRate), m_realTime(realTime) {
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The canonical RIFF layout sox writes: samples after the "data" chunk header.
    for (size_t i = 12; i + 8 <= bytes.size();) {
      uint32_t size = 0;
      std::memcpy(&size, &bytes[i + 4], 4);
      if (std::memcmp(&bytes[i], "data", 4) == 0) {
        const size_t count = std::min<size_t>(size, bytes.size() - i - 8) / 2;
        m_samples.resize(count);
        std::memcpy(m_samples.data(), &bytes[i + 8], count * 2);
        break;
      }
      i += 8 + size + (size & 1);
    }
  }

  void Start() {
    m_start = std::chrono::steady_clock::now();
    m_started = true;
  }
  void FailReads() { m_fail = true; }
  int Reads() const { return m_reads; }
  size_t FileSamples() const { return m_samples.size(); }

  long Read(int16_t* samples, size_t max) override {
    ++m_reads;
    if (m_fail) return -1;
    if (!m_started) return 0;
    const auto elapsed = std::chrono::steady_clock::now() - m_start;
    const auto due = static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                                         m_rate / 1000000);
    const size_t n = m_realTime ? std::min(max, due - m_position) : max;
    for (size_t i = 0; i < n; ++i, ++m_position) {
      samples[i] = m_position < m_samples.size() ? m_samples[m_position] : 0;
    }
    return static_cast<long>(n);
  }

 private:
  int m_rate;
  bool m_realTime;
  std::vector<int16_t> m_samples;
  size_t m_position = 0;
  std::chrono::steady_clock::time_point m_start;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_fail{false};
  std::atomic<int> m_reads{0};
};

}  // namespace vxtest
