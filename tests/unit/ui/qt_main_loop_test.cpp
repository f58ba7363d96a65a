// The main loop on Qt's event loop: order, synchronize, receivers that are gone, closing.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/ui/qt_main_loop.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ui::QtMainLoop;

class QtMainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

// Three workers each queue 2000 numbered steps, mostly with post. Every 500th step (499, 999,
// 1499, 1999) goes through synchronize. The order check therefore also proves that a synchronized
// step never overtakes that thread's earlier posts.
TEST_F(QtMainLoopTest, StepsOfEachThreadRunOnTheMainThreadInOrder) {
  QtMainLoop loop;
  constexpr int kThreads = 3, kSteps = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        if (i % 500 == 499) {
          loop.synchronize([&, t, i] { seen[t].push_back(i); });
        } else {
          loop.post([&, t, i] {
            // Only posted steps count runs off the main thread. Synchronized ones are shown to run
            // there in the next test.
            if (!loop.inMainThread()) ++offMain;
            seen[t].push_back(i);
          });
        }
      }
    });
  }
  // This is read on the main thread, the same thread that runs the steps that append, so the
  // vectors are never touched concurrently.
  const auto all = [&] {
    for (const auto& s : seen)
      if (s.size() != kSteps) return false;
    return true;
  };
  // The workers block in synchronize until the main thread serves the loop, so the join must come
  // after this wait.
  EXPECT_TRUE(loop.processUntil(all, 20s));
  for (auto& w : workers) w.join();
  EXPECT_EQ(offMain, 0);
  for (const auto& s : seen)
    for (int i = 0; i < static_cast<int>(s.size()); ++i) ASSERT_EQ(s[i], i);
}

TEST_F(QtMainLoopTest, SynchronizeRunsAtOnceOnMainAndPassesErrorsBack) {
  QtMainLoop loop;
  bool ran = false;
  // Called on the main thread, the step has already run when synchronize returns.
  loop.synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::string caught;  // written by the worker, read after the join
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      loop.synchronize([] { throw std::runtime_error("step failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    finished = true;
  });
  // The worker's synchronize can only finish while the main thread serves the loop.
  loop.processUntil([&] { return finished.load(); }, 10s);
  worker.join();
  EXPECT_EQ(caught, "step failed");
}

TEST_F(QtMainLoopTest, PostToAGoneReceiverIsDropped) {
  QtMainLoop loop;
  int delivered = 0;
  auto receiver = std::make_unique<platform::Lifetime>();
  loop.post(receiver->token(), [&] { ++delivered; });
  receiver.reset();
  bool marker = false;
  // Steps run in order, so once the marker has run, the step for the reset receiver has had its
  // turn.
  loop.post([&] { marker = true; });
  ASSERT_TRUE(loop.processUntil([&] { return marker; }, 5s));
  EXPECT_EQ(delivered, 0);
}

TEST_F(QtMainLoopTest, ClosingWakesWaitersAndRefusesWork) {
  QtMainLoop loop;
  std::atomic<bool> closedSeen{false};
  // Whether the step is queued before or after the close, the waiter is released.
  std::thread worker([&] {
    try {
      loop.synchronize([] {});
    } catch (const platform::LoopClosed&) {
      closedSeen = true;
    }
  });
  loop.close();
  worker.join();
  EXPECT_TRUE(closedSeen);
  bool ran = false;
  loop.post([&] { ran = true; });
  // This post comes after close, so nothing runs even when pending work is served.
  loop.processPending();
  EXPECT_FALSE(ran);
}

TEST_F(QtMainLoopTest, ProcessUntilGivesUpAtTheTimeout) {
  QtMainLoop loop;
  // The predicate never holds, so the result is false after about 20 ms.
  EXPECT_FALSE(loop.processUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace tarnwick::test
