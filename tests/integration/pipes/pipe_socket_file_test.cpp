// The server's socket file: where it lies, its modes, who connected, and a file left behind by
// a server that is gone.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/message_socket.h"
#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {
namespace {

class PipeSocketFileTest : public PipeTest {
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

TEST_F(PipeSocketFileTest, KeepsEachClientsCredentialsAndServesAnyLocalUser) {
  const std::string dir = dir_.file("run");
  ::setenv("TARNWICK_PIPE_DIR", dir.c_str(), 1);
  ::umask(077);  // the modes must not depend on the creator's umask
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "pipe directory created when missing";
  ASSERT_EQ(::stat((dir + "/PipeServer").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  RawPeer peer(dir + "/PipeServer");
  ASSERT_TRUE(Count(events_.connects, 1));
  const auto cred = server_.ClientCredentials(events_.connects[0]);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_FALSE(server_.ClientCredentials(events_.connects[0] + 1000).has_value());
}

TEST_F(PipeSocketFileTest, SecondServerOnALiveNameFailsButAStaleSocketIsReplaced) {
  Start();
  TPipeServer second(loop_);
  EXPECT_THROW(second.SetActive(true), std::system_error);
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(server_.Active());

  // A socket file whose server is gone (as after a crash) does not block a new server.
  server_.SetActive(false);
  {
    platform::SocketFileId id;
    platform::UniqueHandle stale = platform::ListenMessageSocket(PipePath(), 0666, id);
  }
  ASSERT_TRUE(std::filesystem::exists(PipePath()));
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  RawPeer peer(PipePath());
  EXPECT_TRUE(peer.connected());
}

}  // namespace
}  // namespace tarnwick::pipes::testing
