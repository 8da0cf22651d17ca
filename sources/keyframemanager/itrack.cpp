#include "keyframemanager/itrack.h"

#include "qxframework/qxassert.h"

void ITrack::AddKeyFrame(int, int, bool) {
  LogMessage(LOG_ERROR, "Attempt to use not implemented keyframe addition.");
}
