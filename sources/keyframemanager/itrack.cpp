/*
 * Gives both AddKeyFrame overloads a default body that logs an error, so a track overrides just
 * what it supports.
 */
#include "keyframemanager/itrack.h"

#include "qxframework/qxassert.h"

ITrack::~ITrack() = default;

void ITrack::AddKeyFrame(int, int, const glm::mat4&) {
  LOG_WITH_POSITION(LOG_ERROR, "Attempt to use not implemented keyframe addition.");
}

void ITrack::AddKeyFrame(int, int, bool) {
  LOG_WITH_POSITION(LOG_ERROR, "Attempt to use not implemented keyframe addition.");
}
