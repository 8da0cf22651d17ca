// A RAM budget for block buffers. Before allocating block data a component
// asks the reserver for a MemoryReservation of that many bytes; the bytes
// count against the budget until the reservation's last handle goes. When the
// budget cannot take a request, the reserver asks its owner to purge cached
// blocks and waits until enough bytes come back. Nothing is allocated here:
// the reserver only counts.
//
// Threads: any thread may reserve and release through one reserver. One
// reservation and the reservations split or carved from it belong to one
// thread at a time (their sizes are plain fields).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// The accounting that a reservation gives its bytes back to.
class IMemoryReserverImpl {
 public:
  virtual ~IMemoryReserverImpl() = default;
  virtual void Reset(std::function<void()> hook, std::function<void()> purge) = 0;
  // Blocks until the bytes fit, then adds them; false when they never can.
  virtual bool Reserve(uint64_t bytes) = 0;
  virtual void SetLimit(uint64_t bytes) = 0;
  virtual void Release(uint64_t bytes) = 0;
  virtual uint64_t GetLimit() = 0;
  virtual uint64_t GetUsed() = 0;
};

// The budget itself.
class MemoryReserverImpl final : public IMemoryReserverImpl {
 public:
  // Not while reservations are being made: the functions are read unguarded.
  void Reset(std::function<void()> hook, std::function<void()> purge) override;
  // Calls the hook, then grants when used + bytes stays below the limit.
  // Otherwise purges and waits (woken by releases and limit changes, purging
  // again at least every 10 ms) until it fits. A request of at least the whole
  // limit can never fit and fails at once.
  bool Reserve(uint64_t bytes) override;
  // A lower limit purges until the use fits or a purge frees nothing more.
  void SetLimit(uint64_t bytes) override;
  void Release(uint64_t bytes) override;
  uint64_t GetLimit() override;
  uint64_t GetUsed() override;

 private:
  std::mutex m_mutex;
  uint64_t m_limit = 0;                // guarded by m_mutex
  uint64_t m_used = 0;                 // guarded by m_mutex
  uint64_t m_generation = 0;           // guarded by m_mutex; bumped by releases and limit changes
  int m_waiters = 0;                   // guarded by m_mutex
  std::condition_variable m_changed;   // signals m_generation
  std::function<void()> m_hook;
  std::function<void()> m_purge;
};

// The shared record of a reservation: the bytes it still holds and where they go back.
struct MemoryReservationImpl {
  MemoryReservationImpl() = default;
  MemoryReservationImpl(uint64_t size, std::shared_ptr<IMemoryReserverImpl> accounting)
      : m_reservationSize(size), m_accounting(std::move(accounting)) {}
  ~MemoryReservationImpl();
  MemoryReservationImpl(const MemoryReservationImpl&) = delete;
  MemoryReservationImpl& operator=(const MemoryReservationImpl&) = delete;

  // Atomic: reservations carved from this one give their bytes back from
  // whichever thread drops them last.
  std::atomic<uint64_t> m_reservationSize{0};
  std::shared_ptr<IMemoryReserverImpl> m_accounting;  // null for an empty reservation
};

// The accounting of a reservation carved from another: its bytes go back into
// the parent reservation, which it keeps alive.
class ParentReservationImpl final : public IMemoryReserverImpl {
 public:
  explicit ParentReservationImpl(std::shared_ptr<MemoryReservationImpl> parent)
      : m_parent(std::move(parent)) {}
  void Reset(std::function<void()>, std::function<void()>) override {}
  bool Reserve(uint64_t) override { return true; }
  void SetLimit(uint64_t) override {}
  void Release(uint64_t bytes) override;
  uint64_t GetLimit() override { return 0; }
  uint64_t GetUsed() override { return 0; }

 private:
  std::shared_ptr<MemoryReservationImpl> m_parent;
};

// A share of a budget. Copies share the record and its size; the bytes go back
// when the last copy goes.
class MemoryReservation {
 public:
  // The empty reservation.
  MemoryReservation();

  // Moves bytes into an independent reservation that returns them to the same
  // accounting. More than this one holds is refused: the result is empty and
  // this one keeps its bytes.
  MemoryReservation SplitOff(uint64_t size);
  // Carves a reservation whose bytes come back into this one. More than this
  // one holds, or carving from an empty one, is refused with an empty result.
  MemoryReservation MakeAReservation(uint64_t size);

  // Bytes this reservation still holds (0 for an empty or refused one).
  uint64_t GetSize() const { return m_impl ? m_impl->m_reservationSize.load() : 0; }

 private:
  friend class MemoryReserver;
  explicit MemoryReservation(std::shared_ptr<MemoryReservationImpl> impl) : m_impl(std::move(impl)) {}

  std::shared_ptr<MemoryReservationImpl> m_impl;
};

// A copyable handle to one budget; copies share it.
class MemoryReserver {
 public:
  // hook: called at the start of every request (the owner may adjust the
  // limit); purge: called when a request does not fit, must release cached
  // reservations. Both run on the requesting thread without locks held and
  // must not throw; an empty one throws std::bad_function_call when called.
  MemoryReserver(std::function<void()> hook, std::function<void()> purge);

  // The budget starts at 0, which grants nothing.
  void SetRAMLimit(uint64_t bytes);
  uint64_t GetRAMLimit() const;
  // Bytes currently reserved.
  uint64_t GetRAMUsed() const;

  // Blocks until the bytes fit below the limit. A request of at least the
  // whole limit can never fit: it reports the failure and returns an empty
  // reservation.
  MemoryReservation MakeReservation(uint64_t bytes);

 private:
  std::shared_ptr<MemoryReserverImpl> m_impl;
};
