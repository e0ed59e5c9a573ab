/*
 * These tests step a channel manager through time by hand. Register puts a client's callback on a
 * channel, Broadcast and Notify send messages to it, and Wait hands messages to a waiter that
 * appends them to Got. Time passes for the manager when a test moves Now, and timeouts, heartbeats
 * and releases are seen after a call of Expire with the new time.
 */
#include "server/ChannelManager.h"

#include <gtest/gtest.h>

#include <thread>

namespace server {
namespace {

using namespace std::chrono_literals;

// A manager on a clock the test steps, with no timer thread.
struct TChannelFixture : ::testing::Test {
  // The manager reads this field through a lambda, so adding to it changes the time of a manager
  // that is already built.
  TChannelClock::time_point Now = TChannelClock::time_point() + 1h;
  std::unique_ptr<TChannelManager> Manager;
  // Deliveries pile up here across polls and clients, so tests clear it before they count the
  // answers to a later step.
  std::vector<TChannelDelivery> Got;

  // Replaces the manager, and with it the clients, queues and listeners of the previous one. Now
  // and Got keep their values.
  void Make(size_t queueSize = 3) {
    TChannelSettings settings;
    settings.QueueSize = queueSize;
    // Without the thread nothing expires between two lines of a test, which lets the tests check
    // the second before a deadline and the deadline itself.
    settings.TimerThread = false;
    settings.ReconnectGrace = 10s;
    settings.Heartbeat = 15s;
    settings.NotifyWait = 2s;
    settings.Now = [this] { return Now; };
    Manager = std::make_unique<TChannelManager>(settings);
  }
  void SetUp() override { Make(); }
  TChannelManager::TWaiter Collect() {
    return [this](const TChannelDelivery& d) { Got.push_back(d); };
  }
  // The deadline is a point in time, not a duration. A message already queued is delivered before
  // this returns; otherwise the waiter stays behind. The result is the number that Cancel takes.
  uint64_t Poll(const std::string& client, const std::string& token = "t",
                std::chrono::seconds timeout = 30s) {
    return Manager->Wait(client, token, Collect(), Now + timeout);
  }
};

TEST_F(TChannelFixture, BroadcastReachesEveryClientOfTheChannelOnly) {
  Manager->Register("news", "a", "cb1", "t");
  Manager->Register("news", "b", "cb1", "t");
  Manager->Register("other", "c", "cb1", "t");
  // The result counts the clients reached: a and b, but not c on the other channel.
  EXPECT_EQ(Manager->Broadcast("news", "{\"n\":1}"), 2u);
  EXPECT_EQ(Manager->Broadcast("nobody", "1"), 0u);
  for (const char* client : {"a", "b"}) {
    Got.clear();
    Poll(client);
    ASSERT_EQ(Got.size(), 1u) << client;
    EXPECT_EQ(Got[0].Kind, TChannelDelivery::Message);
    EXPECT_EQ(Got[0].Message_.Data, "{\"n\":1}");
  }
  Got.clear();
  Poll("c");
  EXPECT_TRUE(Got.empty()); // waits
}

TEST_F(TChannelFixture, AWaitingPollIsAnsweredByTheNextMessageThenTimesOut) {
  Manager->Register("news", "a", "cb", "t");
  // With nothing queued the poll stays open, and the broadcast below answers it before returning.
  // One message uses up the poll, so a second one is needed to see the timeout.
  Poll("a", "t", 30s);
  EXPECT_TRUE(Got.empty());
  Manager->Broadcast("news", "\"hello\"");
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(DeliveryJSON(Got[0]), R"({"id":1,"channel":"news","lost":0,"data":"hello"})");

  Poll("a", "t", 30s);
  // The poll has 30 seconds: Expire leaves it open at 29 and answers it at exactly 30.
  Now += 29s;
  Manager->Expire(Now);
  EXPECT_EQ(Got.size(), 1u);
  Now += 1s;
  Manager->Expire(Now);
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1].Kind, TChannelDelivery::TimedOut);
  EXPECT_EQ(DeliveryJSON(Got[1]), R"({"pollAgain":true})");
}

TEST_F(TChannelFixture, OverflowDropsTheOldestAndTheNextAnswerCountsThem) {
  Manager->Register("news", "a", "cb", "t");
  // Five messages meet a queue of three, so 1 and 2 are dropped. The first poll gets 3 with a loss
  // of 2, and the count then starts again at 0 for 4 and 5.
  for (int i = 1; i <= 5; ++i)
    Manager->Broadcast("news", std::to_string(i));
  EXPECT_EQ(Manager->QueuedCount("a"), 3u);
  std::vector<std::pair<std::string, size_t>> seen;
  for (int i = 0; i < 3; ++i) {
    Got.clear();
    Poll("a");
    ASSERT_EQ(Got.size(), 1u);
    seen.emplace_back(Got[0].Message_.Data, Got[0].Lost);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{{"3", 2}, {"4", 0}, {"5", 0}}));
}

TEST_F(TChannelFixture, AStreamGetsEverythingInOrderAndResumesAfterTheLastIdItSaw) {
  Manager->Register("news", "a", "cb", "t");
  Manager->Broadcast("news", "1");
  // The final true asks for a stream, which stays open after a delivery. Message 1 was queued
  // before and arrives within this call; 2 and 3 follow as they are broadcast. A deadline equal to
  // Now does not end the stream.
  const uint64_t wait = Manager->Wait("a", "t", Collect(), Now, true);
  Manager->Broadcast("news", "2");
  Manager->Broadcast("news", "3");
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(
      DeliveryEventText(Got[2]),
      "id: 3\nevent: broadcast\ndata: {\"id\":3,\"channel\":\"news\",\"lost\":0,\"data\":3}\n\n");
  // The stream breaks after the client saw id 1; it reconnects saying so.
  Manager->Cancel("a", wait);
  Got.clear();
  // Messages 2 and 3 were already delivered to the broken stream, yet they come again: the queue
  // keeps what a stream was sent so that a client can resume after the id it names.
  const uint64_t again = Manager->Wait("a", "t", Collect(), Now, true, 1);
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0].Message_.Data, "2");
  EXPECT_EQ(Got[1].Message_.Data, "3");
  // Resuming from before what the queue still holds says how much is gone.
  for (int i = 4; i <= 8; ++i)
    Manager->Broadcast("news", std::to_string(i));
  Manager->Cancel("a", again);
  Got.clear();
  // After message 8 the queue of three holds 6, 7 and 8. A client that last saw 2 has missed 3, 4
  // and 5, hence a first id of 6 and a loss of 3.
  Manager->Wait("a", "t", Collect(), Now, true, 2);
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got[0].Message_.Id, 6u);
  EXPECT_EQ(Got[0].Lost, 3u);
}

TEST_F(TChannelFixture, AStreamHearsAHeartbeatEveryInterval) {
  Manager->Register("news", "a", "cb", "t");
  Manager->Wait("a", "t", Collect(), Now, true);
  Now += 14s;
  Manager->Expire(Now);
  EXPECT_TRUE(Got.empty());
  Now += 1s;
  Manager->Expire(Now);
  ASSERT_EQ(Got.size(), 1u);
  // A line that starts with a colon is a comment in an event stream, so it keeps the connection
  // busy without raising an event in the client.
  EXPECT_EQ(DeliveryEventText(Got[0]), ": keep-alive\n\n");
}

TEST_F(TChannelFixture, AnotherClientsTokenIsRefused) {
  Manager->Register("news", "a", "cb", "secret");
  EXPECT_THROW(Manager->Register("news", "a", "cb2", "guess"), EChannelError);
  EXPECT_THROW(Poll("a", "guess"), EChannelError);
  EXPECT_THROW(Manager->Close("news", "a", "guess"), EChannelError);
  EXPECT_THROW(Manager->Unregister("news", "a", "cb", "guess"), EChannelError);
  EXPECT_THROW(Poll("unknown"), EChannelError);
  // The count is still 1: the refused registration did not add cb2, and the refused Close and
  // Unregister did not remove cb.
  EXPECT_EQ(Manager->CallbackCount("news"), 1u);
}

TEST_F(TChannelFixture, EveryWayOfLeavingReleasesTheClient) {
  const std::vector<std::pair<const char*, std::function<void(TChannelFixture&)>>> ways{
      {"unregister", [](TChannelFixture& f) { f.Manager->Unregister("news", "a", "cb", "t"); }},
      {"close", [](TChannelFixture& f) { f.Manager->Close("news", "a", "t"); }},
      {"session end", [](TChannelFixture& f) { f.Manager->SessionEnded("s1"); }},
      {"disconnect",
       [](TChannelFixture& f) {
         // The cancelled poll leaves the client without a request, and the grace of 10 seconds
         // runs from here: still present after 9, released at 10.
         f.Manager->Cancel("a", f.Poll("a"));
         f.Now += 9s;
         f.Manager->Expire(f.Now);
         EXPECT_TRUE(f.Manager->HasClient("a")); // may still come back
         f.Now += 1s;
         f.Manager->Expire(f.Now);
       }},
  };
  for (const auto& [name, leave] : ways) {
    Make();
    std::vector<std::string> events;
    Manager->Listen([&](TCallbackEvent e, const std::string& channel, const std::string& client,
                        const std::string& callback) {
      events.push_back((e == TCallbackEvent::Registered ? "+" : "-") + channel + "/" + client +
                       "/" + callback);
    });
    // The last argument ties the client to session s1, which is the name the session end case
    // passes to SessionEnded.
    Manager->Register("news", "a", "cb", "t", "s1");
    Manager->Broadcast("news", "1");
    leave(*this);
    EXPECT_FALSE(Manager->HasClient("a")) << name;
    EXPECT_EQ(Manager->CallbackCount("news"), 0u) << name;
    EXPECT_EQ(Manager->Broadcast("news", "2"), 0u) << name;
    // Each way of leaving must report the removed callback exactly once, even where the caller
    // never named the callback.
    EXPECT_EQ(events, (std::vector<std::string>{"+news/a/cb", "-news/a/cb"})) << name;
  }
}

TEST_F(TChannelFixture, AWaitingRequestIsToldWhenItsClientIsReleased) {
  Manager->Register("news", "a", "cb", "t");
  Poll("a");
  // An empty channel name still closes the client, which is registered on news. Its open poll is
  // answered before Close returns.
  Manager->Close("", "a", "t");
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(DeliveryJSON(Got[0]), R"({"closed":true})");
}

TEST_F(TChannelFixture, UnregisteringOneOfTwoCallbacksKeepsTheClient) {
  Manager->Register("news", "a", "cb1", "t");
  Manager->Register("news", "a", "cb2", "t");
  EXPECT_TRUE(Manager->Unregister("news", "a", "cb1", "t"));
  EXPECT_FALSE(Manager->Unregister("news", "a", "cb1", "t"));
  EXPECT_TRUE(Manager->HasClient("a"));
  EXPECT_EQ(Manager->Broadcast("news", "1"), 1u);
}

TEST_F(TChannelFixture, NotifyReachesOneCallbackAndWaitsForItsResponse) {
  Manager->Register("news", "a", "cb1", "t");
  Manager->Register("news", "b", "cb1", "t");
  // An unknown callback id fails at once, with no wait for a response.
  EXPECT_FALSE(Manager->Notify("news", "a", "nope", "1"));
  std::string response;
  // Notify blocks until the client responds or the 2 seconds of NotifyWait are over, so it needs a
  // thread of its own while this one plays the client.
  std::thread notifier(
      [&] { EXPECT_TRUE(Manager->Notify("news", "a", "cb1", "{\"q\":1}", &response)); });
  // The client takes the notification, then answers it with its next poll.
  while (Manager->QueuedCount("a") == 0)
    std::this_thread::yield();
  Poll("a");
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_TRUE(Got[0].Message_.Notify);
  EXPECT_EQ(Got[0].Message_.CallbackId, "cb1");
  // The response travels as the last argument of the client's next wait; NotResuming fills the
  // place of the last id seen.
  Manager->Wait("a", "t", Collect(), Now + 30s, false, TChannelManager::NotResuming,
                "{\"answer\":42}");
  // The notifier thread writes response, so it must have ended before the string is read.
  notifier.join();
  EXPECT_EQ(response, "{\"answer\":42}");
  Got.clear();
  // Client b registered the same callback id, yet has nothing queued: a notification is addressed
  // by client and callback together.
  Poll("b");
  EXPECT_TRUE(Got.empty());
}

} // namespace
} // namespace server
