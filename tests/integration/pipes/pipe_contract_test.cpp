// The transport contract over real sockets: one Write is one message of exactly those bytes,
// writes leave in queue order, one OnPipeSent per completed write.

#include <cerrno>

#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {
namespace {

// Gives each test one live connection: a server and a client on the shared loop, each with its own
// Recorder, and pipe_ holding the server-side handle of that client once SetUp returns.
class PipeContract : public PipeTest {
 protected:
  void SetUp() override {
    serverEvents_.Attach(server_);
    clientEvents_.Attach(client_);
    server_.SetActive(true);
    ASSERT_TRUE(client_.Connect(1000));
    // The server's connect event comes through the loop, so Until serves the loop until exactly
    // one is recorded before connects[0] is read.
    ASSERT_TRUE(Until([&] { return serverEvents_.connects.size() == 1; }));
    pipe_ = serverEvents_.connects[0];
  }

  TPipeServer server_{loop_};
  TPipeClient client_{loop_};
  Recorder serverEvents_;
  Recorder clientEvents_;
  PipeHandle pipe_ = kInvalidPipe;
};

// Each case writes one payload and then a marker on the same connection. The reader must get the
// payload whole as one message, or nothing, followed by the marker. The writer must get one sent
// event per accepted write. The cases put the server's bound between 65535 and 65536 bytes, while
// the client accepts 100000.
TEST_F(PipeContract, EachWriteArrivesWholeAsOneMessage) {
  enum Direction { ServerToClient, ClientToServer };
  struct Case {
    Direction direction;
    std::size_t size;
    bool accepted;  // what Write returns
  };
  const Case cases[] = {
      {ServerToClient, 0, true},     {ServerToClient, 1, true},      {ServerToClient, 4096, true},
      {ServerToClient, 4097, true},  {ServerToClient, 65535, true},  {ServerToClient, 65536, false},
      {ClientToServer, 0, true},     {ClientToServer, 1, true},      {ClientToServer, 4097, true},
      {ClientToServer, 65536, true}, {ClientToServer, 100000, true},
  };
  const Bytes marker = FromText("marker");
  // The seed advances per case, so a payload left over from an earlier case cannot match this
  // case's pattern.
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.direction == ServerToClient ? "server to client, " : "client to server, ") +
                 std::to_string(c.size) + " bytes");
    Recorder& writer = c.direction == ServerToClient ? serverEvents_ : clientEvents_;
    Recorder& reader = c.direction == ServerToClient ? clientEvents_ : serverEvents_;
    // Clearing here is sound because the previous case already waited for its marker and all its
    // sent events.
    writer.sent.clear();
    reader.messages.clear();
    auto write = [&](const Bytes& data) {
      return c.direction == ServerToClient ? server_.Write(pipe_, data) : client_.Write(data);
    };
    const Bytes data = Pattern(c.size, seed++);

    EXPECT_EQ(write(data), c.accepted);
    // The marker follows on the same connection: once it has arrived, anything the first write
    // sent has arrived before it.
    ASSERT_TRUE(write(marker));
    ASSERT_TRUE(
        Until([&] { return !reader.messages.empty() && reader.messages.back().data == marker; }));

    // A 4097-byte write gives two messages and two sent events, the first of size 4097. A
    // zero-byte write gives only the marker message but still two sent events, the first of size
    // 0. The refused 65536-byte server write gives one message and one sent event, both the
    // marker's.
    const bool delivers = c.accepted && c.size > 0;
    ASSERT_EQ(reader.messages.size(), delivers ? 2u : 1u);
    if (delivers) {
      EXPECT_EQ(reader.messages[0].data, data);
    }
    const std::size_t writes = c.accepted ? 2 : 1;
    // Sent events are waited for on their own, because the marker reaching the reader does not
    // imply the writer's events were raised.
    ASSERT_TRUE(Until([&] { return writer.sent.size() == writes; }));
    if (c.accepted) {
      EXPECT_EQ(writer.sent[0].size, c.size);
    }
    EXPECT_EQ(writer.sent.back().size, marker.size());
  }
  EXPECT_TRUE(serverEvents_.errors.empty());
  EXPECT_TRUE(clientEvents_.errors.empty());
}

// All three writes are issued before the loop is served. Their sizes and seeds differ, so a
// reordered, merged or split message fails the byte comparison.
TEST_F(PipeContract, QueuedWritesArriveInOrderEachWithItsOwnSentEvent) {
  struct Case {
    const char* name;
    std::function<bool(const Bytes&)> write;
    Recorder* writer;
    Recorder* reader;
  };
  const Case cases[] = {
      {"server to client", [&](const Bytes& d) { return server_.Write(pipe_, d); }, &serverEvents_,
       &clientEvents_},
      {"client to server", [&](const Bytes& d) { return client_.Write(d); }, &clientEvents_,
       &serverEvents_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> writes = {Pattern(5000, 3), Pattern(10, 4), Pattern(65535, 5)};
    c.writer->sent.clear();
    c.reader->messages.clear();
    for (const auto& data : writes) ASSERT_TRUE(c.write(data));

    ASSERT_TRUE(
        Until([&] { return c.reader->messages.size() == 3 && c.writer->sent.size() == 3; }));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(c.reader->messages[i].data, writes[i]) << "message " << i;
      EXPECT_EQ(c.writer->sent[i].size, writes[i].size()) << "sent event " << i;
    }
  }
}

// Write still returns true for 4 << 20 = 4194304 bytes. The refusal shows later as one EMSGSIZE
// error in the pcWorker context, with no sent event for it.
TEST_F(PipeContract, ClientWriteTooLargeForOneMessageIsRefusedWithAnErrorAndNotSplit) {
  // Larger than any send buffer the library asks for, so it can never go whole.
  const Bytes huge = Pattern(4 << 20);
  const Bytes after = FromText("after");
  ASSERT_TRUE(client_.Write(huge));
  ASSERT_TRUE(client_.Write(after));
  ASSERT_TRUE(
      Until([&] { return serverEvents_.messages.size() == 1 && !clientEvents_.errors.empty(); }));

  EXPECT_EQ(serverEvents_.messages[0].data, after) << "nothing of the large write arrived";
  ASSERT_EQ(clientEvents_.errors.size(), 1u);
  EXPECT_EQ(clientEvents_.errors[0].code, EMSGSIZE);
  EXPECT_EQ(clientEvents_.errors[0].context, pcWorker);
  ASSERT_TRUE(Until([&] { return clientEvents_.sent.size() == 1; }));
  EXPECT_EQ(clientEvents_.sent[0].size, after.size());
  EXPECT_TRUE(client_.Connected()) << "the connection goes on";
}

// This replaces the message handler SetUp attached, so serverEvents_.messages stays empty and seen
// is the only record. The 1st, 3rd, and on to the 19th calls throw: 10 exceptions from 20
// messages.
TEST_F(PipeContract, EventsOfOneConnectionKeepTheirOrderThroughAThrowingHandler) {
  // A handler that throws loses nothing that follows it: the exception goes to the loop.
  std::vector<std::string> caught;
  // The loop hands each exception over as an exception_ptr; rethrowing it is how its what() text
  // is read.
  loop_.setErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught.push_back(ex.what());
    }
  });
  std::vector<Bytes> seen;
  server_.OnPipeMessage = [&](TPipeComponent&, PipeHandle, std::span<const std::uint8_t> m) {
    seen.emplace_back(m.begin(), m.end());
    if (seen.size() % 2 == 1) throw std::runtime_error("handler failed");
  };
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(client_.Write(Pattern(100, static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(Until([&] { return seen.size() == 20 && caught.size() == 10; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], Pattern(100, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(caught[0], "handler failed");
}

class InFlight : public PipeTest {};

// The RawPeer reads nothing, so the server's writes pile up. A message from the peer must still
// arrive before those writes complete, and the peer then drains them in order.
TEST_F(InFlight, MessageArrivesWhileALongWriteWaitsForThePeer) {
  TPipeServer server(loop_);
  Recorder events;
  events.Attach(server);
  server.SetActive(true);
  RawPeer peer(PipePath());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(Until([&] { return events.connects.size() == 1; }));
  const PipeHandle pipe = events.connects[0];

  // Far more than any socket buffer holds while the peer reads nothing: the writes stay in
  // flight until it does.
  constexpr std::size_t kWrites = 200;
  for (std::size_t i = 0; i < kWrites; ++i) {
    // Distinct seeds let each received message be matched to its place in the order.
    ASSERT_TRUE(server.Write(pipe, Pattern(kMaxServerWrite, static_cast<std::uint8_t>(i))));
  }
  ASSERT_TRUE(peer.Send(FromText("ping")));
  ASSERT_TRUE(Until([&] { return events.messages.size() == 1; }));
  EXPECT_EQ(events.messages[0].data, FromText("ping"));
  // Fewer than 200 sent events here shows the ping did not wait behind the pending writes.
  EXPECT_LT(events.sent.size(), kWrites) << "the message did not wait for the writes";

  for (std::size_t i = 0; i < kWrites; ++i) {
    Bytes got;
    ASSERT_TRUE(peer.Receive(got)) << "message " << i;
    ASSERT_EQ(got, Pattern(kMaxServerWrite, static_cast<std::uint8_t>(i))) << "message " << i;
  }
  ASSERT_TRUE(Until([&] { return events.sent.size() == kWrites; }));
  for (const auto& s : events.sent) EXPECT_EQ(s.size, kMaxServerWrite);
  EXPECT_TRUE(events.errors.empty());
}

}  // namespace
}  // namespace tarnwick::pipes::testing
