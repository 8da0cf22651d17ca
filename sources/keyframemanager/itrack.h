// ITrack: a key-frame track of the key-frame manager (track 0 the intro
// camera flight, track 1 the world-state track of the user's key frames).
//
// A key frame starts at a time (milliseconds on the timeline) and holds for
// its hold; it covers t when t equals its start or lies strictly inside
// start .. start + hold (the end itself is not covered). Between the end of
// one hold and the next key frame a track interpolates, but only over a gap
// of more than kCutGap milliseconds; a shorter gap is a cut.
//
// The timeline rules every track shares (which key frame covers a time,
// where a new key frame goes, whether a move is allowed) are the protected
// templates below, over a track's own ordered map from start to key frame.
//
// Threads: the frame thread.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include <glm/mat4x4.hpp>

#include "projectfileio/dbaccessor.h"

class ITrack {
 public:
  // A gap after a hold up to this long is a cut, not a transition.
  static constexpr int kCutGap = 100;

  ITrack() = default;
  ITrack(const ITrack&) = delete;
  ITrack& operator=(const ITrack&) = delete;
  virtual ~ITrack();

  // Attaches the project database and loads the track from it.
  virtual void InjectDB(ProjectIO::DBAccessor accessor) = 0;
  // The key frame starting at time (milliseconds) held for hold, from a
  // camera matrix, or from the present scene (liveCamera false keeps the
  // camera of the key frame before). Tracks that cannot log and add nothing.
  virtual void AddKeyFrame(int time, int hold, const glm::mat4& camera);
  virtual void AddKeyFrame(int time, int hold, bool liveCamera);
  // Moves the key frame covering oldTime to newTime with hold; false (and
  // nothing changed) when newTime is negative, nothing covers oldTime, or the
  // key frame would overlap its neighbours.
  virtual bool MoveKeyFrame(int oldTime, int newTime, int hold) = 0;
  virtual void DeleteAllKeyFrames() = 0;
  // Deletes the key frame covering time, if any.
  virtual void DeleteKeyFrame(int time) = 0;
  // Shows the key frames while they are edited.
  virtual void Draw(int time) = 0;
  // Puts the scene into the track's state at time.
  virtual void Apply(int time) = 0;
  // Start plus hold of the last key frame; 0 when empty.
  virtual int GetEndTime() const = 0;
  // (start, hold) of the first key frame covering time, or (-1, -1).
  virtual std::pair<int, int> GetKeyFrameAt(int time) const = 0;
  // Start to hold of every key frame.
  virtual std::map<int, int> GetKeyFrames() const = 0;

 protected:
  // Frame is any type with an int32 `hold`.
  template <typename Frame>
  using Timeline = std::map<int32_t, Frame>;

  template <typename Frame>
  static bool Covers(int32_t start, const Frame& frame, int64_t time) {
    return time == start || (start < time && time < int64_t{start} + frame.hold);
  }
  template <typename Frame>
  static typename Timeline<Frame>::const_iterator FindCovering(const Timeline<Frame>& frames, int64_t time) {
    for (auto it = frames.begin(); it != frames.end() && it->first <= time; ++it) {
      if (Covers(it->first, it->second, time)) return it;
    }
    return frames.end();
  }
  template <typename Frame>
  static std::pair<int, int> KeyFrameAt(const Timeline<Frame>& frames, int time) {
    const auto it = FindCovering(frames, time);
    if (it == frames.end()) return {-1, -1};
    return {it->first, it->second.hold};
  }
  template <typename Frame>
  static int EndTime(const Timeline<Frame>& frames) {
    if (frames.empty()) return 0;
    const auto& last = *frames.rbegin();
    // A damaged record may hold an end past int32: it ends at the last time there is.
    return static_cast<int>(std::min<int64_t>(int64_t{last.first} + last.second.hold, INT32_MAX));
  }
  template <typename Frame>
  static std::map<int, int> Starts(const Timeline<Frame>& frames) {
    std::map<int, int> starts;
    for (const auto& [start, frame] : frames) starts.emplace_hint(starts.end(), start, frame.hold);
    return starts;
  }
  // The key frame a new one at time with hold replaces the state of: the
  // first one starting at time, or whose span holds the new span strictly
  // inside; end() when the new one is inserted.
  template <typename Frame>
  static typename Timeline<Frame>::iterator FindReplaced(Timeline<Frame>& frames, int32_t time, int32_t hold) {
    for (auto it = frames.begin(); it != frames.end() && it->first <= time; ++it) {
      if (it->first == time ||
          (it->first < time && int64_t{time} + hold < int64_t{it->first} + it->second.hold)) {
        return it;
      }
    }
    return frames.end();
  }
  // The key frame covering oldTime when it may move to newTime with hold
  // (it neither starts where a neighbour does nor overlaps one); else end().
  template <typename Frame>
  static typename Timeline<Frame>::iterator FindMovable(Timeline<Frame>& frames, int oldTime, int newTime,
                                                        int hold) {
    if (newTime < 0 || hold < 0) return frames.end();
    auto it = frames.begin();
    while (it != frames.end() && !Covers(it->first, it->second, oldTime)) ++it;
    if (it == frames.end()) return it;
    if (it != frames.begin()) {
      const auto& [start, before] = *std::prev(it);
      if (newTime < int64_t{start} + before.hold || newTime == start) return frames.end();
    }
    if (const auto next = std::next(it); next != frames.end()) {
      if (next->first < int64_t{newTime} + hold || next->first == newTime) return frames.end();
    }
    return it;
  }
  // Moves the key frame at it to newTime with hold (checked by FindMovable).
  template <typename Frame>
  static void MoveTo(Timeline<Frame>& frames, typename Timeline<Frame>::iterator it, int32_t newTime,
                     int32_t hold) {
    if (it->first != newTime) {
      Frame frame = std::move(it->second);
      frames.erase(it);
      it = frames.emplace(newTime, std::move(frame)).first;
    }
    it->second.hold = hold;
  }

  ProjectIO::DBAccessor m_db;
};
