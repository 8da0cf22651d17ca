// AudioScene: the session's sound. So far it holds the device selector;
// Core creates the one scene of a session.
//
// Threads: the main thread.
#pragma once

#include "audio/audiodeviceselector.h"

class Core;

class AudioScene {
 public:
  explicit AudioScene(Core* core) : m_core(core) {}
  AudioScene(const AudioScene&) = delete;
  AudioScene& operator=(const AudioScene&) = delete;

  AudioDeviceSelector& GetDeviceSelector() { return m_deviceSelector; }

 private:
  Core* m_core;
  AudioDeviceSelector m_deviceSelector;
};
