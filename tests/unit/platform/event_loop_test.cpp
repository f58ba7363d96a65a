/*
 * Exercises EventLoop and Event across threads. Worker threads post or synchronize steps while the
 * main thread serves the loop with processPending, processUntil or run. The checks cover order,
 * which thread runs a step, where exceptions go, dropped steps for gone receivers, closing,
 * cancellation, timers, descriptor watches and quit codes. A worker that finishes posts an empty
 * step so that a waiting processUntil wakes and tests its condition again.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kPatience = 20s;

TEST(EventLoopTest, PostsAndSynchronizedCallsOfEachThreadArriveInOrder) {
  EventLoop loop;
  constexpr int kThreads = 4;
  constexpr int kStepsPerThread = 300;
  // Touched only on the main thread, by the steps themselves.
  std::vector<std::vector<int>> seen(kThreads);
  // A plain int is enough only because every step is meant to run on the main thread.
  int stepsOffMainThread = 0;
  std::atomic<int> finished{0};

  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kStepsPerThread; ++i) {
        auto step = [&, t, i] {
          if (!loop.inMainThread()) ++stepsOffMainThread;
          seen[t].push_back(i);
        };
        // Every third call waits, the others are posts, interleaved per thread.
        if (i % 3 == 0) {
          // Mixing blocking and queued calls checks that a synchronized step never overtakes this
          // thread's earlier posts.
          loop.synchronize(step);
        } else {
          loop.post(step);
        }
      }
      ++finished;
      loop.post([] {});  // wakes the loop to see it
    });
  }
  ASSERT_TRUE(loop.processUntil(
      [&] {
        // finished alone is not enough: the counter rises once the last step is queued, and posted
        // steps may still wait to run.
        if (finished != kThreads) return false;
        for (const auto& s : seen) {
          if (s.size() != kStepsPerThread) return false;
        }
        return true;
      },
      kPatience));
  // Destroying the jthreads joins them, so no worker is left running while seen is compared.
  workers.clear();

  EXPECT_EQ(stepsOffMainThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kStepsPerThread);
    for (int i = 0; i < kStepsPerThread; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

TEST(EventLoopTest, PostsFromOneThreadRunFirstInFirstOut) {
  EventLoop loop;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) loop.post([&order, i] { order.push_back(i); });
  // All 50 posts were queued before this call, so every one of them must run in it.
  loop.processPending();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// Carries a field beyond the message, so the test can tell whether synchronize rethrows the
// original type instead of something caught only by the catch-all.
struct CustomError : std::runtime_error {
  explicit CustomError(int c) : std::runtime_error("custom"), code(c) {}
  int code;
};

TEST(EventLoopTest, ExceptionOfSynchronizedStepReachesTheCaller) {
  EventLoop loop;
  std::string caughtText;
  int caughtCode = 0;
  bool otherCaught = false;
  bool afterward = false;
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    try {
      loop.synchronize([] { throw std::runtime_error("step failed"); });
    } catch (const std::runtime_error& e) {
      caughtText = e.what();
    }
    try {
      loop.synchronize([] { throw CustomError(42); });
    } catch (const CustomError& e) {
      caughtCode = e.code;
    } catch (...) {
      otherCaught = true;
    }
    // The loop goes on serving after a failed step.
    loop.synchronize([&] { afterward = true; });
    done = true;
    loop.post([] {});  // wakes the loop to see it
  });
  // Every synchronize step runs on this thread, so the worker can only progress while the loop is
  // served here.
  ASSERT_TRUE(loop.processUntil([&] { return done.load(); }, kPatience));
  worker.join();
  EXPECT_EQ(caughtText, "step failed");
  EXPECT_EQ(caughtCode, 42);
  EXPECT_FALSE(otherCaught);
  EXPECT_TRUE(afterward);
}

TEST(EventLoopTest, ExceptionOfPostedStepGoesToErrorHandlerAndLoopGoesOn) {
  EventLoop loop;
  std::vector<std::string> errors;
  // A posted step has no caller waiting for it, so its exception reaches this handler as an
  // exception_ptr.
  loop.setErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      errors.push_back(ex.what());
    }
  });
  bool later = false;
  loop.post([] { throw std::runtime_error("posted step failed"); });
  // Queued behind the failing step, it runs only if the loop carries on after the handler.
  loop.post([&] { later = true; });
  loop.processPending();
  EXPECT_EQ(errors, std::vector<std::string>{"posted step failed"});
  EXPECT_TRUE(later);
}

TEST(EventLoopTest, SynchronizeOnMainThreadRunsAtOnce) {
  EventLoop loop;
  bool ran = false;
  // Called on the loop's own thread, the step has already run when the call returns, with no
  // processing in between.
  loop.synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A receiver that the steps write into: after it is freed, a delivered step would touch freed
// memory (which AddressSanitizer reports).
struct Receiver {
  Lifetime lifetime;
  int received = 0;
};

TEST(EventLoopTest, PostToGoneReceiverIsDropped) {
  enum class End { destroyed, revoked, alive };
  struct Case {
    const char* name;
    End end;
    int expectedRuns;
  };
  const Case cases[] = {
      {"destroyed", End::destroyed, 0},
      {"revoked", End::revoked, 0},
      {"alive", End::alive, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    auto receiver = std::make_unique<Receiver>();
    Receiver* target = receiver.get();
    int runs = 0;
    // The posts come from another thread and are joined before the end is chosen, so both steps
    // are already queued when the receiver is destroyed or revoked.
    std::jthread([&] {
      for (int i = 0; i < 2; ++i) {
        // Each post carries a token from the receiver's lifetime, so when the loop reaches a step,
        // the token decides whether it runs or is dropped.
        loop.post(target->lifetime.token(), [target, &runs] {
          ++target->received;
          ++runs;
        });
      }
    }).join();
    if (c.end == End::destroyed) receiver.reset();
    if (c.end == End::revoked) receiver->lifetime.revoke();
    loop.processPending();
    EXPECT_EQ(runs, c.expectedRuns);
    // received is read only while the receiver still exists.
    if (receiver) {
      EXPECT_EQ(receiver->received, c.expectedRuns);
    }
  }
}

TEST(EventLoopTest, WaiterGetsLoopClosedWhenTheLoopCloses) {
  // Closed before the call, and (most of the time) while the step waits in the queue: both
  // must end the wait with LoopClosed and never run the step.
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed before the call" : "closed while waiting");
    // Held by pointer so that the loop can be destroyed at a chosen point, after the worker has
    // joined.
    auto loop = std::make_unique<EventLoop>();
    if (closeFirst) loop->close();
    std::atomic<bool> calling{false};
    std::atomic<bool> stepRan{false};
    std::atomic<bool> gotClosed{false};
    std::jthread worker([&] {
      calling = true;
      try {
        loop->synchronize([&] { stepRan = true; });
      } catch (const LoopClosed&) {
        gotClosed = true;
      }
    });
    while (!calling) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // lets the call reach the queue; not a condition
    loop->close();
    worker.join();
    loop.reset();
    EXPECT_TRUE(gotClosed);
    EXPECT_FALSE(stepRan);
  }
}

TEST(EventLoopTest, CancellableSynchronize) {
  enum class Kind {
    runs,
    receiverGone,
    stoppedBeforeStart,
    stoppedWhileRunning,
    loopClosed,
    throws
  };
  struct Case {
    const char* name;
    Kind kind;
    bool expectedResult;
    bool expectedStepRan;
  };
  // result is assigned only when synchronize returns. In the throwing case the exception leaves
  // before the assignment, so result stays false even though the step ran.
  const Case cases[] = {
      {"runs", Kind::runs, true, true},
      {"receiver gone", Kind::receiverGone, false, false},
      {"stop before the step starts", Kind::stoppedBeforeStart, false, false},
      {"stop while the step runs", Kind::stoppedWhileRunning, true, true},
      {"loop closed", Kind::loopClosed, false, false},
      {"step throws", Kind::throws, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Lifetime receiver;
    std::stop_source stop;
    bool stepRan = false;
    bool stepFinished = false;
    std::atomic<bool> returned{false};
    bool result = false;
    bool threw = false;
    bool finishedSeenByWorker = false;

    // Both ends are set before the worker starts, so the call meets them at once.
    if (c.kind == Kind::receiverGone) receiver.revoke();
    if (c.kind == Kind::loopClosed) loop.close();
    std::jthread worker([&] {
      try {
        result = loop.synchronize(
            receiver.token(),
            [&] {
              stepRan = true;
              if (c.kind == Kind::throws) throw std::runtime_error("step failed");
              if (c.kind == Kind::stoppedWhileRunning) {
                stop.request_stop();
                // The worker must still be waiting: what the step uses stays valid.
                std::this_thread::sleep_for(20ms);
              }
              stepFinished = true;
            },
            stop.get_token());
        // Read after synchronize returned. True shows that the call waited for the step to end
        // even though stop was requested partway through.
        finishedSeenByWorker = stepFinished;
      } catch (const std::runtime_error&) {
        threw = true;
      }
      returned = true;
      loop.post([] {});  // wakes the loop to see it
    });
    // No one serves the loop in these cases, so the step cannot start, and synchronize must return
    // false by itself.
    if (c.kind == Kind::stoppedBeforeStart) stop.request_stop();
    if (c.kind == Kind::stoppedBeforeStart || c.kind == Kind::loopClosed) {
      // Returns without the main thread serving the loop at all.
      worker.join();
    } else {
      loop.processUntil([&] { return returned.load(); }, kPatience);
      worker.join();
    }
    loop.processPending();  // a step given up must not run late either

    EXPECT_TRUE(returned);
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(stepRan, c.expectedStepRan);
    EXPECT_EQ(threw, c.kind == Kind::throws);
    if (c.kind == Kind::stoppedWhileRunning || c.kind == Kind::runs) {
      EXPECT_TRUE(finishedSeenByWorker);
    }
  }
}

TEST(EventLoopTest, ProcessUntilServesPostsAndEndsAtItsTimeout) {
  EventLoop loop;
  std::atomic<bool> flag{false};
  bool set = false;
  std::jthread worker([&] { loop.post([&] { set = true; }); });
  // set is a plain bool, which is fine here because the posted step and the condition both run on
  // the main thread.
  EXPECT_TRUE(loop.processUntil([&] { return set; }, kPatience));

  // Nothing will make it true: it gives up and says so.
  EXPECT_FALSE(loop.processUntil([&] { return flag.load(); }, 30ms));
}

TEST(EventLoopTest, TimersRunInDueOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> order;
  // Registered out of due order. Even the 0ms timer waits until the loop is served, and the
  // cancelled 10ms one must never fire.
  loop.runAfter(40ms, [&] { order.push_back(3); });
  loop.runAfter(0ms, [&] { order.push_back(1); });
  const auto cancelled = loop.runAfter(10ms, [&] { order.push_back(99); });
  loop.runAfter(20ms, [&] { order.push_back(2); });
  loop.cancelTimer(cancelled);
  ASSERT_TRUE(loop.processUntil([&] { return order.size() >= 3; }, kPatience));
  loop.processUntil([] { return false; }, 20ms);  // room for a wrong late run
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopTest, WatchCallsHandlerWhenDescriptorIsReadyUntilUnwatched) {
  EventLoop loop;
  Event event;
  int calls = 0;
  EventLoop::WatchId id = 0;
  // The handler reads id by reference; watch has returned and assigned it before processUntil can
  // call the handler.
  id = loop.watch(event.handle(), kReadable, [&](Readiness ready) {
    EXPECT_TRUE(ready & kReadable);
    ++calls;
    // Resetting and unwatching inside the handler keep the count at one, so a later set must bring
    // no further call.
    event.reset();
    loop.unwatch(id);
  });
  std::jthread setter([&] { event.set(); });
  ASSERT_TRUE(loop.processUntil([&] { return calls > 0; }, kPatience));
  setter.join();
  event.set();  // no watch any more
  loop.processUntil([] { return false; }, 20ms);
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, RunReturnsTheCodeGivenToQuit) {
  EventLoop loop;
  // quit is called from a posted step on the loop's thread, and run hands back its argument as the
  // return value.
  std::jthread worker([&] { loop.post([&] { loop.quit(7); }); });
  EXPECT_EQ(loop.run(), 7);
}

TEST(EventTest, SetResetAndWaitAcrossThreads) {
  Event event;
  EXPECT_FALSE(event.isSet());
  // A zero timeout returns at once with false while the event is not set.
  EXPECT_FALSE(event.wait(0ms));
  event.set();
  // Setting twice is allowed, and a single reset clears it.
  event.set();
  EXPECT_TRUE(event.isSet());
  EXPECT_TRUE(event.isSet());  // manual reset: stays set while looked at
  event.reset();
  EXPECT_FALSE(event.isSet());

  // wait blocks until another thread sets the event, with kPatience only as an upper bound.
  std::jthread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(kPatience));
}

}  // namespace
}  // namespace tarnwick::platform
