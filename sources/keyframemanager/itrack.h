// ITrack: a key-frame track of the key-frame manager (track 0 the intro
// camera flight, track 1 the world-state track of the user's key frames).
// So far only the operation the annotation tools call: record the present
// scene as the key frame at a time; tracks that cannot log and add nothing.
// Threads: the frame thread.
#pragma once

class ITrack {
 public:
  virtual ~ITrack() = default;
  // The key frame starting at time (milliseconds) held for hold; with
  // liveCamera false the camera is not taken from the live view.
  virtual void AddKeyFrame(int time, int hold, bool liveCamera);
};
