#include "platform/tcp_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/platform/loopback_listener.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 20s;

TEST(TcpClientTest, ExchangesLinesAndBytesWithALoopbackServer) {
  test::LoopbackListener server;
  TcpClient client;
  std::string error;
  // Connect can finish before accept because the listener already queues connections, so accept
  // afterwards returns at once.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port(), kPatience, error)) << error;
  ASSERT_TRUE(server.accept());
  EXPECT_TRUE(client.Connected());

  // Lines split across sends, CR LF and LF ends, and bytes after the last line.
  ASSERT_TRUE(server.send(">INFO:one\r\n>ST"));
  std::string line;
  ASSERT_TRUE(client.ReadLine(line, kPatience));
  EXPECT_EQ(line, ">INFO:one");
  ASSERT_TRUE(server.send("ATE:two\nrest"));
  ASSERT_TRUE(client.ReadLine(line, kPatience));
  EXPECT_EQ(line, ">STATE:two");
  char buffer[16];
  ASSERT_EQ(client.ReadSome(buffer, sizeof buffer, kPatience), 4);
  EXPECT_EQ(std::string(buffer, 4), "rest");

  ASSERT_TRUE(client.Write("hold release\n"));
  EXPECT_EQ(server.receive(13), "hold release\n");
}

TEST(TcpClientTest, ReadsTimeOutWithoutLosingWhatCameAndSeeThePeersClose) {
  test::LoopbackListener server;
  TcpClient client;
  std::string error;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port(), kPatience, error)) << error;
  ASSERT_TRUE(server.accept());

  char buffer[16];
  const auto start = Clock::now();
  // With nothing sent, ReadSome returns 0 on timeout, unlike -1 for a closed peer; the 90 ms bound
  // leaves room for timer granularity against the 100 ms timeout.
  EXPECT_EQ(client.ReadSome(buffer, sizeof buffer, 100ms), 0);
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_FALSE(client.WaitReadable(50ms));

  ASSERT_TRUE(server.send("half a li"));
  std::string line;
  EXPECT_FALSE(client.ReadLine(line, 100ms));  // no line end yet: kept for the next call
  ASSERT_TRUE(server.send("ne\n"));
  ASSERT_TRUE(client.ReadLine(line, kPatience));
  EXPECT_EQ(line, "half a line");

  server.closeConnection();
  // Once the server closes its end, ReadSome yields -1 and the client counts itself disconnected,
  // so Write fails too.
  EXPECT_EQ(client.ReadSome(buffer, sizeof buffer, kPatience), -1);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Write("x"));
}

TEST(TcpClientTest, ConnectFailsWithAReasonWhereNobodyListens) {
  // Opening and destroying a listener in this scope yields a loopback port that is now closed.
  int port = 0;
  {
    test::LoopbackListener gone;
    port = gone.port();
  }
  TcpClient client;
  std::string error;
  EXPECT_FALSE(client.Connect("127.0.0.1", port, kPatience, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(client.Connected());
  // 70000 exceeds the 16-bit port range, so Connect must refuse it and name the port in its error.
  EXPECT_FALSE(client.Connect("127.0.0.1", 70000, kPatience, error));
  EXPECT_NE(error.find("port"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnwick::platform
