// Typed publish-and-subscribe bus of a session.
//
// Each event type T has its own channel, created on first use. A receiver
// (an object deriving from EventReceiver<T>) subscribes with an 8-bit mask and
// gets every event of T sent with a mask that shares a bit with it, in
// subscription order.
//
// Single-threaded: subscribing, sending and destroying receivers all happen on
// the thread that drives the application; there are no locks. Only the
// assignment of event type ids is safe against concurrent first use.
//
// The manager must outlive every receiver that holds a subscription: a
// receiver's destructor unsubscribes through the manager it remembers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <vector>

namespace QX {

// The next value of the program-wide event type counter (starts at 0).
int NextEventTypeId();

// A small integer per event type, assigned on first use; only a map key, never stored.
template <typename T>
int EventTypeId() {
  static const int id = NextEventTypeId();
  return id;
}

class EventManager;

// Every receiver inherits this virtually, so an object that receives several
// event types has one paused flag. While paused it gets no events but keeps
// its subscriptions.
class EventReceiverBase {
 public:
  bool IsPaused() const { return m_paused; }
  void SetPaused(bool paused) { m_paused = paused; }

 protected:
  EventReceiverBase() = default;
  ~EventReceiverBase() = default;

 private:
  bool m_paused = false;
};

template <typename T>
class EventReceiver : public virtual EventReceiverBase {
 public:
  EventReceiver() = default;
  // A copy remembers the manager but is not subscribed anywhere.
  EventReceiver(const EventReceiver& other) : EventReceiverBase(other), m_manager(other.m_manager) {}
  // Copies the paused flag and the manager; the subscriptions of both stay as they were.
  EventReceiver& operator=(const EventReceiver& other) {
    SetPaused(other.IsPaused());
    m_manager = other.m_manager;
    return *this;
  }
  virtual ~EventReceiver();

  virtual void EventReceiver_OnEvent(const T& event) = 0;

 private:
  friend class EventManager;
  EventManager* m_manager = nullptr;
};

class EventChannelBase {
 public:
  virtual ~EventChannelBase() = default;
  virtual void RemoveReceiver(EventReceiverBase* receiver) = 0;
};

template <typename T>
class EventChannel : public EventChannelBase {
 public:
  // Removes every occurrence from the list; the mask entry stays.
  void RemoveReceiver(EventReceiverBase* receiver) override {
    for (auto it = m_positions.begin(); it != m_positions.end();) {
      if (static_cast<EventReceiverBase*>(it->first) == receiver) {
        m_receivers.erase(it->second);
        it = m_positions.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  friend class EventManager;
  template <typename>
  friend class EventReceiver;

  void Remove(EventReceiver<T>* receiver) {
    if (const auto found = m_positions.find(receiver); found != m_positions.end()) {
      m_receivers.erase(found->second);
      m_positions.erase(found);
    }
    m_masks.erase(receiver);
  }

  std::list<EventReceiver<T>*> m_receivers;
  // Where each listed receiver stands: a panel of thousands of widgets
  // subscribes and leaves without a walk of the list per widget.
  std::unordered_map<EventReceiver<T>*, typename std::list<EventReceiver<T>*>::iterator> m_positions;
  // One snapshot buffer per nesting level of dispatch, kept between dispatches
  // so that sending allocates nothing once the buffers have grown; a handler
  // that sends the same type uses the next level and leaves the outer one intact.
  // A deque keeps the outer buffers in place when a deeper level is added.
  std::deque<std::vector<EventReceiver<T>*>> m_snapshots;
  size_t m_dispatchDepth = 0;
  std::map<EventReceiver<T>*, uint8_t> m_masks;
};

class EventManager {
 public:
  EventManager() = default;
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;
  // Deletes every channel; receivers still subscribed are not told.
  ~EventManager() = default;

  template <typename T>
  EventChannel<T>* GetChannel();

  // Appends the receiver unless it is listed already; sets (or replaces) its mask.
  template <typename T>
  void Subscribe(EventReceiver<T>* receiver, uint8_t mask = 255);
  template <typename T>
  void Unsubscribe(EventReceiver<T>* receiver);
  // Calls every subscribed, unpaused receiver whose mask shares a bit with mask.
  template <typename T>
  void SendEvent(const T& event, uint8_t mask = 255);

 private:
  std::map<int, std::unique_ptr<EventChannelBase>> m_channels;
};

template <typename T>
EventReceiver<T>::~EventReceiver() {
  if (m_manager) m_manager->GetChannel<T>()->Remove(this);
}

template <typename T>
EventChannel<T>* EventManager::GetChannel() {
  std::unique_ptr<EventChannelBase>& slot = m_channels[EventTypeId<T>()];
  if (!slot) slot = std::make_unique<EventChannel<T>>();
  return static_cast<EventChannel<T>*>(slot.get());
}

template <typename T>
void EventManager::Subscribe(EventReceiver<T>* receiver, uint8_t mask) {
  EventChannel<T>* channel = GetChannel<T>();
  if (channel->m_positions.count(receiver) == 0)
    channel->m_positions.emplace(receiver, channel->m_receivers.insert(channel->m_receivers.end(), receiver));
  channel->m_masks[receiver] = mask;
  receiver->m_manager = this;
}

template <typename T>
void EventManager::Unsubscribe(EventReceiver<T>* receiver) {
  GetChannel<T>()->Remove(receiver);
  receiver->m_manager = this;
}

template <typename T>
void EventManager::SendEvent(const T& event, uint8_t mask) {
  EventChannel<T>* channel = GetChannel<T>();
  const size_t depth = channel->m_dispatchDepth;
  if (channel->m_snapshots.size() <= depth) channel->m_snapshots.emplace_back();
  std::vector<EventReceiver<T>*>& snapshot = channel->m_snapshots[depth];
  snapshot.assign(channel->m_receivers.begin(), channel->m_receivers.end());

  struct DepthGuard {
    size_t& depth;
    explicit DepthGuard(size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(channel->m_dispatchDepth);

  for (EventReceiver<T>* receiver : snapshot) {
    // Read at the receiver's turn: a handler may have unsubscribed, destroyed,
    // paused or re-masked it.
    const auto found = channel->m_masks.find(receiver);
    if (found == channel->m_masks.end()) continue;
    if (receiver->IsPaused()) continue;
    if ((found->second & mask) == 0) continue;
    receiver->EventReceiver_OnEvent(event);
  }
}

}  // namespace QX
