// Client lifecycle against a real server: connect failures, the two kinds of disconnect,
// reconnecting while an earlier worker is still ending, properties.

#include <cctype>
#include <string>

#include "pipes/pipe_transport.h"
#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {
namespace {

// Fixture pairing one server with one client on the same loop; the recorders are attached in the
// constructor, before any test body runs, so no event from the first Connect onward goes
// unrecorded.
class PipeClientTest : public PipeTest {
 protected:
  PipeClientTest() {
    serverEvents_.Attach(server_);
    clientEvents_.Attach(client_);
  }
  TPipeServer server_{loop_};
  TPipeClient client_{loop_};
  Recorder serverEvents_;
  Recorder clientEvents_;
};

// Each case must fail Connect within the 1000 timeout, leave the client disconnected and refuse
// Write; the recorder's order list must then stay empty, so a failed connect raises no event at
// all.
TEST_F(PipeClientTest, ConnectFailsWithoutAnEventWhereNoLocalServerCanBeReached) {
  struct Case {
    const char* what;
    std::string pipeDir;  // Linux only: Windows has one pipe namespace
    std::string serverName;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"nobody serves the pipe", "", ""},
      {"server on another computer", "", "elsewhere.example"},
#else
      {"nobody serves the pipe", dir_.path(), ""},
      // A socket address holds about a hundred bytes; a path longer than that is refused,
      // never cut short to some other socket.
      {"path too long", dir_.path() + "/" + std::string(200, 'd'), ""},
      {"server on another computer", dir_.path(), "elsewhere.example"},
#endif
  };
  // On Linux each case points TARNWICK_PIPE_DIR at its own directory, so the 200-character name
  // must be refused rather than cut short to some shorter, existing socket path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifndef _WIN32
    ::setenv("TARNWICK_PIPE_DIR", c.pipeDir.c_str(), 1);
#endif
    client_.SetServerName(c.serverName);
    EXPECT_FALSE(client_.Connect(1000));
    EXPECT_FALSE(client_.Connected());
    EXPECT_FALSE(client_.Write(FromText("x"))) << "Write while disconnected";
  }
  // Runs whatever the failed attempts queued on the loop, so an event posted late would still
  // reach the recorder before the check.
  loop_.processPending();
  EXPECT_TRUE(clientEvents_.order.empty());
}

// The empty name, "." and this computer's own name all count as local; each round connects,
// connects again without effect and disconnects, so the server sees three separate connections
// end.
TEST_F(PipeClientTest, LocalServerNamesReachThisComputer) {
  server_.SetActive(true);
  std::string upper = LocalComputerName();
  // Upper-casing the name means the connect fails if the local-name match depends on case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& name : {std::string(), std::string("."), upper}) {
    SCOPED_TRACE("server name '" + name + "'");
    client_.SetServerName(name);
    ASSERT_TRUE(client_.Connect(1000));
    EXPECT_TRUE(client_.Connect(1000)) << "connecting again changes nothing";
    client_.Disconnect(true);
  }
  ASSERT_TRUE(Until([&] { return serverEvents_.disconnects.size() == 3; }));
  EXPECT_EQ(serverEvents_.connects.size(), 3u) << "one worker per connection";
}

// Disconnect(true) raises the disconnect event, carrying the old handle, before it returns;
// Disconnect(false) returns with Connected already false, and its event arrives later through the
// loop.
TEST_F(PipeClientTest, WaitingDisconnectReturnsAfterItsEventTheOtherBefore) {
  server_.SetActive(true);
  ASSERT_TRUE(client_.Connect(1000));
  const PipeHandle first = client_.Pipe();
  client_.Disconnect(true);
  EXPECT_EQ(clientEvents_.disconnects, std::vector<PipeHandle>{first});
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(client_.Pipe(), kInvalidPipe);

  ASSERT_TRUE(client_.Connect(1000));
  const PipeHandle second = client_.Pipe();
  client_.Disconnect(false);
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(clientEvents_.disconnects.size(), 1u) << "not yet";
  ASSERT_TRUE(Until([&] { return clientEvents_.disconnects.size() == 2; }));
  EXPECT_EQ(clientEvents_.disconnects[1], second);
  EXPECT_EQ(client_.Pipe(), kInvalidPipe);
  EXPECT_TRUE(clientEvents_.errors.empty());
}

// Connect directly after Disconnect(false): the first worker is still ending when the second
// begins, and its late disconnect must not touch the new handle.
TEST_F(PipeClientTest, ReconnectWhileTheEarlierWorkerIsEndingKeepsBothStraight) {
  server_.SetActive(true);
  ASSERT_TRUE(client_.Connect(1000));
  const PipeHandle first = client_.Pipe();
  client_.Disconnect(false);
  ASSERT_TRUE(client_.Connect(1000));
  const PipeHandle second = client_.Pipe();
  EXPECT_NE(first, second);

  // The first connection still ends (its kill signal was not lost) ...
  ASSERT_TRUE(Until([&] { return clientEvents_.disconnects.size() == 1; }));
  EXPECT_EQ(clientEvents_.disconnects[0], first);
  ASSERT_TRUE(Until([&] { return serverEvents_.disconnects.size() == 1; }));
  // ... and its end leaves the new one alone.
  EXPECT_TRUE(client_.Connected());
  EXPECT_EQ(client_.Pipe(), second);
  ASSERT_TRUE(client_.Write(FromText("still here")));
  ASSERT_TRUE(Until([&] { return serverEvents_.messages.size() == 1; }));
  EXPECT_EQ(serverEvents_.messages[0].data, FromText("still here"));
  // On the server's connection that is still open.
  ASSERT_EQ(serverEvents_.connects.size(), 2u);
  // The message arrived on the server connection that is still open, not the one that ended, and
  // that connection is the server's only remaining client.
  EXPECT_NE(serverEvents_.messages[0].pipe, serverEvents_.disconnects[0]);
  EXPECT_EQ(server_.ClientCount(), 1);
  EXPECT_EQ(serverEvents_.messages[0].pipe, server_.GetClient(0));
}

// Stopping the server delivers the pending message first and then a single disconnect; no error
// event joins the order.
TEST_F(PipeClientTest, ServerStopIsADisconnectWithoutError) {
  server_.SetActive(true);
  ASSERT_TRUE(client_.Connect(1000));
  ASSERT_TRUE(Until([&] { return serverEvents_.connects.size() == 1; }));
  ASSERT_TRUE(server_.Write(serverEvents_.connects[0], FromText("bye")));
  ASSERT_TRUE(Until([&] { return clientEvents_.messages.size() == 1; }));
  server_.SetActive(false);
  ASSERT_TRUE(Until([&] { return clientEvents_.disconnects.size() == 1; }));
  EXPECT_EQ(clientEvents_.order, (std::vector<std::string>{"message", "disconnect"}));
  EXPECT_FALSE(client_.Connected());
}

// The client is destroyed at the end of this block while 20 server messages of 1000 bytes and one
// 5000-byte client write may still be in flight; neither handler may run, even after the loop
// drains.
TEST_F(PipeClientTest, DestroyingAConnectedClientRaisesNothingAndTheServerSeesItGo) {
  server_.SetActive(true);
  int raised = 0;
  {
    TPipeClient client(loop_);
    client.OnPipeDisconnect = [&](TPipeComponent&, PipeHandle) { ++raised; };
    client.OnPipeMessage = [&](TPipeComponent&, PipeHandle, std::span<const std::uint8_t>) {
      ++raised;
    };
    ASSERT_TRUE(client.Connect(1000));
    ASSERT_TRUE(Until([&] { return serverEvents_.connects.size() == 1; }));
    for (int i = 0; i < 20; ++i) server_.Write(serverEvents_.connects[0], Pattern(1000));
    client.Write(Pattern(5000));
  }
  ASSERT_TRUE(Until([&] { return serverEvents_.disconnects.size() == 1; }));
  loop_.processPending();
  EXPECT_EQ(raised, 0);
}

// Names start as "PipeServer" and ""; while connected, both setters throw EPipeException and leave
// the names unchanged.
TEST_F(PipeClientTest, PropertiesRefuseChangesWhileConnected) {
  EXPECT_EQ(client_.PipeName(), "PipeServer");
  EXPECT_EQ(client_.ServerName(), "");
  server_.SetActive(true);
  ASSERT_TRUE(client_.Connect(1000));
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"pipe name", [&] { client_.SetPipeName("Other"); }},
      {"server name", [&] { client_.SetServerName("."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.change();
      ADD_FAILURE() << "accepted";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), "Cannot change property when client is connected!");
    }
  }
  EXPECT_EQ(client_.PipeName(), "PipeServer");
  EXPECT_EQ(client_.ServerName(), "");
  client_.Disconnect(true);
  // Once disconnected, a name holding a backslash is still refused, while a plain name is
  // accepted.
  try {
    client_.SetPipeName("a\\b");
    ADD_FAILURE() << "accepted";
  } catch (const EPipeException& e) {
    EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
  }
  client_.SetPipeName("Other");
  EXPECT_EQ(client_.PipeName(), "Other");
}

}  // namespace
}  // namespace tarnwick::pipes::testing
