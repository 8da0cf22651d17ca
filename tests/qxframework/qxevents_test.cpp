/*
 * Checks how typed events travel from a send through QX::EventManager to the subscribed receivers.
 * Recorders append one entry per call to a journal, and a test compares the whole journal with the
 * expected one, so a missing, extra or misplaced call shows up. Handlers set through onPing change
 * subscriptions, pause, delete or send again while a dispatch is still running. Manager and
 * journal are declared before the receivers, so the receivers are destroyed first, while both
 * still exist.
 */
#include "qxframework/qxevents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxframework/qxbasicevents.h"

namespace {

// Same layout as Pong but a distinct type, and the type alone decides which channel an event
// takes.
struct Ping {
  int value = 0;
};
struct Pong {
  int value = 0;
};

// Records every call into a shared journal as "<name>:<value>" and then runs
// an optional action.
class Recorder : public QX::EventReceiver<Ping> {
 public:
  Recorder(std::string name, std::vector<std::string>* journal)
      : m_name(std::move(name)), m_journal(journal) {}
  void EventReceiver_OnEvent(const Ping& event) override {
    // Written before the action runs, so entries of a send made inside onPing come after the entry
    // of the handler that made it.
    m_journal->push_back(m_name + ":" + std::to_string(event.value));
    // Calling an empty std::function throws, and a recorder starts without an action.
    if (onPing) onPing(event);
  }
  std::function<void(const Ping&)> onPing;

 private:
  std::string m_name;
  // Not owned; the journal must outlive the recorder.
  std::vector<std::string>* m_journal;
};

// One object receiving two types; both bases share one paused flag.
class TwoTypes : public QX::EventReceiver<Ping>, public QX::EventReceiver<Pong> {
 public:
  // The parameter type tells the two overrides apart, so each base calls its own counter.
  void EventReceiver_OnEvent(const Ping&) override { ++pings; }
  void EventReceiver_OnEvent(const Pong&) override { ++pongs; }
  int pings = 0;
  int pongs = 0;
};

using Journal = std::vector<std::string>;

}  // namespace

TEST(EventManager, SendingToAnUnusedTypeCreatesAnEmptyChannel) {
  QX::EventManager manager;
  manager.SendEvent(QX::BasicEvents::OnCharEvent{65});
  EXPECT_NE(manager.GetChannel<QX::BasicEvents::OnCharEvent>(), nullptr);
  // Two lookups give the same pointer: asking for a channel does not build another one.
  EXPECT_EQ(manager.GetChannel<QX::BasicEvents::OnCharEvent>(),
            manager.GetChannel<QX::BasicEvents::OnCharEvent>());
  EXPECT_NE(QX::EventTypeId<QX::BasicEvents::OnCharEvent>(), QX::EventTypeId<QX::BasicEvents::OnKeyEvent>());
}

TEST(EventManager, MasksSelectReceivers) {
  QX::EventManager manager;
  Journal journal;
  Recorder r("r", &journal);
  // Mask 6 is the bits 2 and 4. A send arrives when both masks share a bit: 2 & 6 is 2 and 255 & 6
  // is 6, but 1 & 6 and 32 & 6 are 0.
  manager.Subscribe<Ping>(&r, 6);
  const struct {
    uint8_t sendMask;
    bool delivered;
  } cases[] = {{2, true}, {4, true}, {255, true}, {1, false}, {32, false}, {0, false}};
  for (const auto& c : cases) {
    journal.clear();
    manager.SendEvent(Ping{c.sendMask}, c.sendMask);
    EXPECT_EQ(journal.size(), c.delivered ? 1u : 0u) << "send mask " << int(c.sendMask);
  }
  manager.Subscribe<Ping>(&r, 0);  // mask 0 receives nothing
  journal.clear();
  manager.SendEvent(Ping{1});
  EXPECT_TRUE(journal.empty());
}

TEST(EventManager, ReceiversAreCalledInSubscriptionOrder) {
  QX::EventManager manager;
  Journal journal;
  Recorder a("A", &journal), b("B", &journal), c("C", &journal);
  manager.Subscribe<Ping>(&a);
  manager.Subscribe<Ping>(&b);
  manager.Subscribe<Ping>(&c);
  manager.Subscribe<Ping>(&a, 1);  // subscribing again keeps the place, replaces the mask
  manager.SendEvent(Ping{1}, 1);
  EXPECT_EQ(journal, (Journal{"A:1", "B:1", "C:1"}));
  // A now has mask 1, and 1 & 2 is 0, so this send passes it by; B and C still have the default
  // mask and match.
  manager.SendEvent(Ping{2}, 2);
  EXPECT_EQ(journal, (Journal{"A:1", "B:1", "C:1", "B:2", "C:2"}));

  journal.clear();
  // Unlike subscribing again, leaving gives up the place: B comes back behind C.
  manager.Unsubscribe<Ping>(&b);
  manager.Subscribe<Ping>(&b);
  manager.SendEvent(Ping{3});
  EXPECT_EQ(journal, (Journal{"A:3", "C:3", "B:3"}));
}

TEST(EventManager, PausedReceiversAreSkippedButKeepTheirPlace) {
  QX::EventManager manager;
  Journal journal;
  Recorder a("A", &journal), b("B", &journal);
  manager.Subscribe<Ping>(&a);
  manager.Subscribe<Ping>(&b);
  a.SetPaused(true);
  manager.SendEvent(Ping{1});
  a.SetPaused(false);
  // A gets 2 but no late 1: an event sent during a pause is lost for that receiver, not queued.
  manager.SendEvent(Ping{2});
  EXPECT_EQ(journal, (Journal{"B:1", "A:2", "B:2"}));

  TwoTypes both;
  manager.Subscribe<Ping>(&both);
  manager.Subscribe<Pong>(&both);
  both.SetPaused(true);  // one flag for every type
  manager.SendEvent(Ping{});
  manager.SendEvent(Pong{});
  EXPECT_EQ(both.pings + both.pongs, 0);
  both.SetPaused(false);
  manager.SendEvent(Pong{});
  EXPECT_EQ(both.pongs, 1);
}

TEST(EventManager, ChangesMadeByHandlersDuringADispatch) {
  QX::EventManager manager;
  Journal journal;
  Recorder a("A", &journal), b("B", &journal), c("C", &journal), late("L", &journal);
  manager.Subscribe<Ping>(&a);
  manager.Subscribe<Ping>(&b);
  manager.Subscribe<Ping>(&c);
  // A unsubscribes itself and C, pauses nobody, and subscribes L.
  a.onPing = [&](const Ping&) {
    // After this handler the list is B, L. A has left it, so the handler does not run again on the
    // second send.
    manager.Unsubscribe<Ping>(&a);
    manager.Unsubscribe<Ping>(&c);
    manager.Subscribe<Ping>(&late);
  };
  manager.SendEvent(Ping{1});
  EXPECT_EQ(journal, (Journal{"A:1", "B:1"}));  // L is not in this dispatch, C lost its turn
  journal.clear();
  manager.SendEvent(Ping{2});
  EXPECT_EQ(journal, (Journal{"B:2", "L:2"}));

  // A handler that pauses a later receiver affects this very dispatch.
  journal.clear();
  // The paused flag counts at the receiver's turn, not at the start of the dispatch: L is still
  // active when the send begins.
  b.onPing = [&](const Ping&) { late.SetPaused(true); };
  manager.SendEvent(Ping{3});
  EXPECT_EQ(journal, (Journal{"B:3"}));
}

TEST(EventManager, ReceiverDestroyedByAHandlerIsSkipped) {
  QX::EventManager manager;
  Journal journal;
  Recorder a("A", &journal);
  auto* doomed = new Recorder("D", &journal);
  manager.Subscribe<Ping>(&a);
  manager.Subscribe<Ping>(doomed);
  a.onPing = [&](const Ping&) {
    // D is next in the running dispatch, so its destructor has to take it out there too, or the
    // manager would call a dead object.
    delete doomed;
    doomed = nullptr;
  };
  manager.SendEvent(Ping{1});
  EXPECT_EQ(journal, (Journal{"A:1"}));
}

TEST(EventManager, SameTypeSendInsideAHandlerLeavesTheOuterDispatchIntact) {
  QX::EventManager manager;
  Journal journal;
  // Enough receivers that the nested dispatch would have to grow a shared buffer.
  std::vector<std::unique_ptr<Recorder>> receivers;
  for (int i = 0; i < 20; ++i) {
    receivers.push_back(std::make_unique<Recorder>("R" + std::to_string(i), &journal));
    manager.Subscribe<Ping>(receivers.back().get());
  }
  Recorder extra("X", &journal);
  receivers[0]->onPing = [&](const Ping& event) {
    // Ends the recursion: the nested send carries 2, so R0's handler returns at once when it is
    // called again.
    if (event.value != 1) return;
    // Grows the list, then sends the same type while the outer dispatch runs.
    manager.Subscribe<Ping>(&extra);
    manager.Unsubscribe<Ping>(receivers[5].get());
    manager.SendEvent(Ping{2});
  };
  manager.SendEvent(Ping{1});

  // The nested dispatch runs to its end inside R0's turn: 19 receivers without R5, then X. The
  // outer one then goes on at R1. X has no entry with 1 because it joined after the outer dispatch
  // began, and R5 has none because it left before its turn.
  Journal expected{"R0:1"};
  for (int i = 0; i < 20; ++i)
    if (i != 5) expected.push_back("R" + std::to_string(i) + ":2");
  expected.push_back("X:2");
  for (int i = 1; i < 20; ++i)
    if (i != 5) expected.push_back("R" + std::to_string(i) + ":1");
  EXPECT_EQ(journal, expected);
}

TEST(EventManager, CopiedReceiverIsNotSubscribed) {
  QX::EventManager manager;
  Journal journal;
  Recorder original("O", &journal);
  manager.Subscribe<Ping>(&original);
  {
    // The copy also takes the name and the journal, so if it were subscribed, "O:1" would appear
    // twice.
    Recorder copy(original);
    manager.SendEvent(Ping{1});
    EXPECT_EQ(journal, (Journal{"O:1"}));
  }  // destroying the copy removes nothing but itself
  manager.SendEvent(Ping{2});
  EXPECT_EQ(journal, (Journal{"O:1", "O:2"}));

  Recorder assigned("A", &journal);
  assigned.SetPaused(true);
  original.SetPaused(false);
  assigned = original;  // copies the paused flag and manager, not the subscription
  EXPECT_FALSE(assigned.IsPaused());
  journal.clear();
  // The assignment made the name of the second recorder "O" too, so a second delivery would show
  // as another "O:3".
  manager.SendEvent(Ping{3});
  EXPECT_EQ(journal, (Journal{"O:3"}));
}

TEST(EventManager, DestroyedReceiverUnsubscribes) {
  QX::EventManager manager;
  Journal journal;
  {
    Recorder never("N", &journal);  // never subscribed: touches no manager
  }
  {
    // Subscribed to two channels, so its destructor has to leave both; the sends below would
    // otherwise reach a dead object.
    TwoTypes both;
    manager.Subscribe<Ping>(&both);
    manager.Subscribe<Pong>(&both);
  }
  Recorder r("R", &journal);
  manager.Subscribe<Ping>(&r);
  manager.SendEvent(Ping{1});
  manager.SendEvent(Pong{1});
  EXPECT_EQ(journal, (Journal{"R:1"}));
}

TEST(EventManager, ChannelRemoveReceiverKeepsTheMask) {
  QX::EventManager manager;
  Journal journal;
  Recorder r("R", &journal);
  manager.Subscribe<Ping>(&r, 3);
  // Removal goes through the base class, which does not name the event type.
  QX::EventChannelBase* base = manager.GetChannel<Ping>();
  base->RemoveReceiver(&r);
  manager.SendEvent(Ping{1});
  EXPECT_TRUE(journal.empty());
  // The new mask has to take effect: the send with 4 would miss the earlier mask, as 3 & 4 is 0.
  manager.Subscribe<Ping>(&r, 4);
  manager.SendEvent(Ping{2}, 4);
  EXPECT_EQ(journal, (Journal{"R:2"}));
}
