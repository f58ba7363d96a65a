#include "client/ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace tarnwick::ui {

namespace {
constexpr qint64 kSliceMs = 10;
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

QtMainLoop::QtMainLoop() : spareWake_(std::make_unique<QEvent>(kDrainEvent)) {}

QtMainLoop::~QtMainLoop() {
  close();
}

bool QtMainLoop::requestWake() {
  // The event was made on the loop's own thread and is only handed over here. Qt passes a
  // posted event to the main thread under a lock of its own that ThreadSanitizer cannot see,
  // so an event made by the posting thread would look to it like a race.
  QEvent* event = spareWake_ ? spareWake_.release() : new QEvent(kDrainEvent);
  QCoreApplication::postEvent(this, event);
  return true;
}

void QtMainLoop::wakeTaken() {
  if (!spareWake_) spareWake_ = std::make_unique<QEvent>(kDrainEvent);
}

bool QtMainLoop::event(QEvent* e) {
  if (e->type() != kDrainEvent) return QObject::event(e);
  runQueued();
  return true;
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
