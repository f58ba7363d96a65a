// Server lifecycle: connect and disconnect, stop, writes after a client has gone, the pause
// and properties.

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {
namespace {

class PipeServerTest : public PipeTest {
 protected:
  void Start() {
    events_.Attach(server_);
    server_.SetActive(true);
  }
  bool Count(const std::vector<PipeHandle>& v, std::size_t n) {
    return Until([&] { return v.size() >= n; }) && v.size() == n;
  }

  TPipeServer server_{loop_};
  Recorder events_;
};

TEST_F(PipeServerTest, ClientThatOpensAndClosesAtOnceConnectsThenDisconnectsWithoutError) {
  Start();
  {
    RawPeer quick(PipePath());
    ASSERT_TRUE(quick.connected());
  }
  ASSERT_TRUE(Count(events_.disconnects, 1));
  EXPECT_EQ(events_.order, (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(events_.connects[0], events_.disconnects[0]);
  EXPECT_TRUE(events_.errors.empty());
  EXPECT_EQ(server_.ClientCount(), 0);

  RawPeer next(PipePath());
  ASSERT_TRUE(Count(events_.connects, 2));
  EXPECT_NE(events_.connects[1], events_.connects[0]) << "handles are not reused";
  EXPECT_EQ(server_.ClientCount(), 1);
}

TEST_F(PipeServerTest, StopWithTwoClientsRaisesNoDisconnectOrErrorAndEndsEmpty) {
  Start();
  TPipeClient a(loop_), b(loop_);
  Recorder aEvents, bEvents;
  aEvents.Attach(a);
  bEvents.Attach(b);
  ASSERT_TRUE(a.Connect(1000));
  ASSERT_TRUE(b.Connect(1000));
  ASSERT_TRUE(Count(events_.connects, 2));
  // Writes still queued or in flight when the stop comes must not upset it.
  for (int i = 0; i < 50; ++i) server_.Broadcast(Pattern(4000).data(), 4000);

  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.ClientCount(), 0);
  EXPECT_FALSE(PipeExists()) << "nothing is served under the name";

  // The clients see the server go, as a disconnect without error.
  ASSERT_TRUE(
      Until([&] { return aEvents.disconnects.size() == 1 && bEvents.disconnects.size() == 1; }));
  EXPECT_TRUE(aEvents.errors.empty());
  EXPECT_TRUE(bEvents.errors.empty());
  loop_.processPending();
  EXPECT_TRUE(events_.disconnects.empty());
  EXPECT_TRUE(events_.errors.empty());

  // A stopped server starts again under the same name.
  server_.SetActive(true);
  ASSERT_TRUE(a.Connect(1000));
  ASSERT_TRUE(Count(events_.connects, 3));
}

TEST_F(PipeServerTest, WriteAfterDisconnectReturnsFalse) {
  Start();
  std::vector<bool> writeResults;
  server_.OnPipeDisconnect = [&](TPipeComponent&, PipeHandle pipe) {
    writeResults.push_back(server_.Write(pipe, FromText("late")));
    events_.disconnects.push_back(pipe);
  };
  auto peer = std::make_unique<RawPeer>(PipePath());
  ASSERT_TRUE(Count(events_.connects, 1));
  const PipeHandle pipe = events_.connects[0];
  EXPECT_TRUE(server_.Write(pipe, FromText("early")));
  peer.reset();
  ASSERT_TRUE(Count(events_.disconnects, 1));
  EXPECT_EQ(writeResults, std::vector<bool>{false});
  EXPECT_FALSE(server_.Write(pipe, FromText("later")));
  EXPECT_FALSE(server_.Write(kInvalidPipe, FromText("nobody")));
}

TEST_F(PipeServerTest, ConnectHandlerCanWriteToTheNewClient) {
  Start();
  std::vector<bool> writeResults;
  server_.OnPipeConnect = [&](TPipeComponent&, PipeHandle pipe) {
    writeResults.push_back(server_.Write(pipe, FromText("welcome")));
    events_.connects.push_back(pipe);
  };
  RawPeer peer(PipePath());
  Bytes got;
  ASSERT_TRUE(Count(events_.connects, 1));
  ASSERT_TRUE(peer.Receive(got));
  EXPECT_EQ(got, FromText("welcome"));
  EXPECT_EQ(writeResults, std::vector<bool>{true});
}

TEST_F(PipeServerTest, BroadcastQueuesOneCopyPerClient) {
  Start();
  EXPECT_TRUE(server_.Broadcast("x", 1)) << "no client: nothing to fail";
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<RawPeer>(PipePath()));
  ASSERT_TRUE(Count(events_.connects, 3));
  // Workers announce themselves each on its own thread; the list holds them in accept order.
  std::vector<PipeHandle> listed = {server_.GetClient(0), server_.GetClient(1),
                                    server_.GetClient(2)};
  std::vector<PipeHandle> announced = events_.connects;
  std::sort(announced.begin(), announced.end());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "handles grow in accept order";
  EXPECT_EQ(listed, announced);
  EXPECT_THROW(server_.GetClient(3), std::out_of_range);

  const Bytes news = FromText("news");
  EXPECT_TRUE(server_.Broadcast(news.data(), news.size()));
  for (auto& peer : peers) {
    Bytes got;
    ASSERT_TRUE(peer->Receive(got));
    EXPECT_EQ(got, news);
  }
  EXPECT_FALSE(server_.Broadcast(Pattern(kMaxServerWrite + 1).data(), kMaxServerWrite + 1));
}

TEST_F(PipeServerTest, PropertiesRefuseChangesWithTheirMessages) {
  EXPECT_EQ(server_.PipeName(), "PipeServer");
  struct Case {
    bool active;
    std::string name;
    const char* message;
  };
  const Case cases[] = {
      {false, "back\\slash", "Invalid pipe name specified!"},
      {false, "", "Invalid pipe name specified!"},
      {false, std::string(64, 'n'), "Invalid pipe name specified!"},
      {true, "Other", "Cannot change property while server is active!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetActive(c.active);
    try {
      server_.SetPipeName(c.name);
      ADD_FAILURE() << "accepted";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(server_.PipeName(), "PipeServer") << "name unchanged";
  }
  server_.SetActive(false);
  server_.SetPipeName("Renamed");
  EXPECT_EQ(server_.PipeName(), "Renamed");
  server_.SetActive(true);
  server_.SetActive(true);  // a second start changes nothing
  EXPECT_TRUE(PipeExists("Renamed"));
}

TEST_F(PipeServerTest, ListenerPausesAtTheBoundAndServesTheWaitingClientOnceBelowIt) {
  Start();
  // The listener and kListenerPauseThreads workers run; the next client is still served, and
  // then the listener pauses.
  const std::size_t served = kListenerPauseThreads + 1;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < served; ++i) {
    peers.push_back(std::make_unique<RawPeer>(PipePath()));
    ASSERT_TRUE(peers.back()->connected());
  }
  ASSERT_TRUE(Count(events_.connects, served));
  EXPECT_TRUE(server_.ListenerPaused());

  // The next client gets into the backlog but is not accepted: it can already send.
  RawPeer waiting(PipePath());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(FromText("waiting")));
  // A message from a served client, as a point in the loop after which a served waiting client
  // would have shown.
  ASSERT_TRUE(peers[5]->Send(FromText("served")));
  ASSERT_TRUE(Until([&] { return events_.messages.size() == 1; }));
  EXPECT_EQ(events_.connects.size(), served);
  EXPECT_EQ(server_.ClientCount(), static_cast<int>(served));

  // Two clients leave: listener and 100 workers, still not below the bound.
  peers[0]->Close();
  peers[1]->Close();
  ASSERT_TRUE(Count(events_.disconnects, 2));
  EXPECT_TRUE(server_.ListenerPaused());
  EXPECT_EQ(events_.connects.size(), served);

  // The third takes the count below it: the waiting client is served, message and all.
  peers[2]->Close();
  ASSERT_TRUE(Count(events_.connects, served + 1));
  EXPECT_FALSE(server_.ListenerPaused());
  ASSERT_TRUE(Until([&] { return events_.messages.size() == 2; }));
  EXPECT_EQ(events_.messages[1].data, FromText("waiting"));
  EXPECT_EQ(events_.messages[1].pipe, events_.connects.back());
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(PipeServerTest, StopEndsAPausedListener) {
  Start();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i <= kListenerPauseThreads; ++i) {
    peers.push_back(std::make_unique<RawPeer>(PipePath()));
  }
  ASSERT_TRUE(Count(events_.connects, peers.size()));
  ASSERT_TRUE(server_.ListenerPaused());
  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.ClientCount(), 0);
  EXPECT_FALSE(server_.ListenerPaused());
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitForClose());
}

TEST_F(PipeServerTest, DestroyingABusyServerReachesNothingAfterwards) {
  auto server = std::make_unique<TPipeServer>(loop_);
  int raised = 0;
  server->OnPipeMessage = [&](TPipeComponent&, PipeHandle, std::span<const std::uint8_t>) {
    ++raised;
  };
  server->OnPipeConnect = [&](TPipeComponent&, PipeHandle) { ++raised; };
  server->SetActive(true);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<RawPeer>(PipePath()));
  ASSERT_TRUE(Until([&] { return raised >= 4; }));
  // Messages in flight and notices queued for the loop when the server goes.
  for (int round = 0; round < 100; ++round) {
    for (auto& peer : peers) peer->Send(Pattern(2000));
  }
  for (int i = 0; i < 4; ++i) server->Write(server->GetClient(i), Pattern(3000));
  server.reset();
  const int before = raised;
  loop_.processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(raised, before) << "no event after the server is gone";
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitForClose());
}

TEST_F(PipeServerTest, DestroyingTheServerWhileItsListenerWaitsForTheMainThreadEndsAtOnce) {
  auto server = std::make_unique<TPipeServer>(loop_);
  int raised = 0;
  server->OnPipeConnect = [&](TPipeComponent&, PipeHandle) { ++raised; };
  server->SetActive(true);
  RawPeer peer(PipePath());
  ASSERT_TRUE(peer.connected());
  // The loop is not served: the listener has accepted the client and waits to hand it over.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.reset();  // must give the hand-over up, not wait for a loop nobody serves
  loop_.processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(raised, 0);
  EXPECT_TRUE(peer.WaitForClose()) << "the client is closed unserved";
}

}  // namespace
}  // namespace tarnwick::pipes::testing
