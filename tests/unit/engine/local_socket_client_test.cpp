/*
 * Checks LocalMessageClient against an in-process Unix seqpacket listener. The first test covers a
 * full accept queue: Open gives up after its timeout, and it gets in once the server thread
 * accepts and makes room. The second covers a missing socket and how an unopened client behaves.
 * The third shows that Shutdown wakes a Receive blocked on another thread.
 */
#include "platform/local_socket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "tests/support/test_support.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using Result = LocalMessageClient::OpenResult;

// A listener whose queue of unaccepted connections holds a single one.
class NarrowListener {
 public:
  explicit NarrowListener(const std::string& path) {
    fd_ = UniqueHandle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf truncates a path too long for sun_path instead of writing past it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
  }
  UniqueHandle Accept() {
    return UniqueHandle(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueHandle fd_;
};

TEST(LocalMessageClient, BusyServerIsWaitedForThenGivenUp) {
  test::TempDir dir;
  const std::string path = dir.file("sock");
  NarrowListener listener(path);
  // The filler takes the queue's only slot, so the client's next connect finds the listener busy.
  UniqueHandle filler = ConnectMessageSocket(path);  // fills the queue
  ASSERT_TRUE(filler.valid());

  LocalMessageClient client;
  EXPECT_EQ(client.Open(path, 200ms), Result::BusyTimedOut);
  EXPECT_FALSE(client.IsOpen());

  // Room appears while the client waits: it gets in.
  std::thread server([&] {
    // The pause lets the second Open begin waiting on the full queue before any room appears.
    std::this_thread::sleep_for(100ms);
    // Accepting the filler's queued connection frees the slot, so the client's connection is the
    // second one accepted.
    UniqueHandle first = listener.Accept();
    UniqueHandle second = listener.Accept();
    char buf[16];
    // A seqpacket recv returns one whole message, so exactly the client's 3 bytes arrive.
    EXPECT_EQ(::recv(second.get(), buf, sizeof buf, 0), 3);
  });
  EXPECT_EQ(client.Open(path, 20s), Result::Opened);
  EXPECT_TRUE(client.Send("abc", 3));
  server.join();
}

TEST(LocalMessageClient, MissingSocketFails) {
  test::TempDir dir;
  LocalMessageClient client;
  // The temp dir is empty, so connect fails with ENOENT: Open reports Failed rather than waiting
  // as it does for a busy server, and OpenError holds the system's error text.
  EXPECT_EQ(client.Open(LocalMessageClient::PathOf(dir.path(), "none"), 1s), Result::Failed);
  EXPECT_EQ(client.OpenError(), "No such file or directory");
  // A client that never opened gives -1 from Receive, unlike the 0 that Receive returns after
  // Shutdown.
  EXPECT_EQ(client.Receive(nullptr, 0), -1);
  EXPECT_FALSE(client.Send("x", 1));
}

TEST(LocalMessageClient, ShutdownWakesABlockedReceive) {
  test::TempDir dir;
  const std::string path = dir.file("sock");
  NarrowListener listener(path);
  LocalMessageClient client;
  ASSERT_EQ(client.Open(path, 1s), Result::Opened);
  UniqueHandle peer = listener.Accept();
  // The peer is this test process itself.
  EXPECT_TRUE(client.PeerIsSystemOrSelf());
  // got starts at 1, so a 0 afterwards can only come from Receive.
  long got = 1;
  std::thread reader([&] {
    char buf[1025];
    got = client.Receive(buf, sizeof buf);
  });
  std::this_thread::sleep_for(50ms);
  client.Shutdown();
  reader.join();
  // After Shutdown the blocked Receive returns 0 instead of waiting forever.
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace tarnwick::platform
