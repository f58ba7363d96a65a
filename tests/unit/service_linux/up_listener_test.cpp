// The service's end of the up socket, with real sockets: only root is heard, every message is
// bounded, and the plugin gets the handler's verdict.
#include "service/linux/up_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "service/linux/up_message.h"
#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

// Connects, sends the message and returns the answer ("" when the connection ends without one).
std::string Ask(const std::string& path, const std::string& message) {
  // SOCK_SEQPACKET keeps each send a single record, so one recv returns one whole answer of up to
  // 1024 bytes.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "connect failed";
  }
  // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test; the send
  // result is ignored because the answer, or its absence, is what tests check.
  send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  char answer[1024];
  const ssize_t n = recv(fd, answer, sizeof answer, 0);
  close(fd);
  // A connection closed without a reply gives the empty string, which the other-user test relies
  // on.
  return n > 0 ? std::string(answer, n) : "";
}

class UpListenerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::atomic<int> heard{0};
  std::string path = dir.file("run.up");
  // Counts every message it is given and accepts only dev=tun0; heard lets tests prove a message
  // was refused before the handler saw it.
  UpListener listener{path, [this](const std::map<std::string, std::string>& environment) {
                        ++heard;
                        return environment.at("dev") == "tun0" ? std::string()
                                                               : std::string("no such tunnel");
                      }};
};

TEST_F(UpListenerTest, AnswersRootWithTheHandlersVerdict) {
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only the owner may read and write the socket file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Acceptance is kUpAccepted alone; a refusal is kUpRefused followed by the handler's text.
  EXPECT_EQ(Ask(path, EncodeUpMessage({{"dev", "tun0"}})), std::string(1, kUpAccepted));
  EXPECT_EQ(Ask(path, EncodeUpMessage({{"dev", "tun9"}})),
            std::string(1, kUpRefused) + "no such tunnel");
  EXPECT_EQ(heard, 2);
}

TEST_F(UpListenerTest, RefusesMessagesOutsideTheFormatOrItsBoundsUnheard) {
  // One message over the size bound, one carrying a name that is not forwarded, and one without
  // its terminating NUL.
  const std::string cases[] = {
      std::string(kUpMessageMaxBytes + 1, 'a'),
      "PATH=/tmp" + std::string(1, '\0'),
      "dev=tun0",
  };
  for (const auto& message : cases) {
    const std::string answer = Ask(path, message);
    ASSERT_FALSE(answer.empty()) << message.size();
    EXPECT_EQ(answer[0], kUpRefused) << answer;
  }
  EXPECT_EQ(heard, 0);
}

TEST_F(UpListenerTest, AnotherUserIsNotHeardEvenWhereTheFileWouldLetItIn) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // Opens the directory and socket to everyone, so only the listener's own check of the peer can
  // turn the other user away.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Exit 2 marks a failed drop of privileges, 1 an answer received, 0 the connection ending
    // unanswered.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(Ask(path, EncodeUpMessage({{"dev", "tun0"}})).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(heard, 0);
}

TEST_F(UpListenerTest, TheSocketFileGoesWithTheListener) {
  auto other =
      std::make_unique<UpListener>(dir.file("other.up"), [](const auto&) { return std::string(); });
  // Constructing the listener creates its socket file and destroying it removes the file.
  EXPECT_EQ(access(dir.file("other.up").c_str(), F_OK), 0);
  other.reset();
  EXPECT_NE(access(dir.file("other.up").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tarnwick::service::linux_system
