/*
 * Hands concurrent callers distinct event type ids through one atomic counter.
 */
#include "qxframework/qxevents.h"

#include <atomic>

namespace QX {

int NextEventTypeId() {
  static std::atomic<int> counter{0};
  return counter.fetch_add(1);
}

}  // namespace QX
