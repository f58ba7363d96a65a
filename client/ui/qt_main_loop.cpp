#include "client/ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>

namespace tarnwick::ui {

namespace {
constexpr qint64 kSliceMs = 10;
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

QtMainLoop::QtMainLoop()
    : owner_(std::this_thread::get_id()), spareWake_(std::make_unique<QEvent>(kDrainEvent)) {}

QtMainLoop::~QtMainLoop() {
  close();
}

void QtMainLoop::close() {
  std::deque<platform::Step> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped synchronize() step wakes its waiter here.
}

bool QtMainLoop::inMainThread() const {
  return std::this_thread::get_id() == owner_;
}

bool QtMainLoop::enqueue(platform::Step step) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(step));
  wake();
  return true;
}

void QtMainLoop::wake() {
  if (wakePosted_) return;
  wakePosted_ = true;
  // The event was made on the loop's own thread and is only handed over here. Qt passes a
  // posted event to the main thread under a lock of its own that ThreadSanitizer cannot see,
  // so an event made by the posting thread would look to it like a race.
  QEvent* event = spareWake_ ? spareWake_.release() : new QEvent(kDrainEvent);
  QCoreApplication::postEvent(this, event);
}

bool QtMainLoop::event(QEvent* e) {
  if (e->type() != kDrainEvent) return QObject::event(e);
  drain();
  return true;
}

void QtMainLoop::drain() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    wakePosted_ = false;
    if (!spareWake_) spareWake_ = std::make_unique<QEvent>(kDrainEvent);
    budget = queue_.size();
  }
  // One step at a time, so a step that serves the loop itself still sees the order kept.
  for (; budget > 0; --budget) {
    platform::Step step;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      step();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tarnwickvpn: unhandled error in a main-loop step: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "tarnwickvpn: unhandled error in a main-loop step\n");
    }
  }
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) wake();
}

void QtMainLoop::processPending() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool QtMainLoop::processUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout.count());
  QEventLoop loop;
  QTimer alarm;
  alarm.setSingleShot(true);
  while (!done() && !deadline.hasExpired()) {
    // The alarm ends each wait in short slices, so a condition that another thread makes
    // true without sending an event is still seen, and the deadline is kept.
    alarm.start(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs)));
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return done();
}

}  // namespace tarnwick::ui
