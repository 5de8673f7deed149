// Waiting on Qt's event loop in tests of the desktop shell.
#pragma once

#include <chrono>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace kelmo::testing {

// Runs this thread's events until `done` holds; false at the deadline.
template <class Condition>
bool run_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  QTimer wake;  // so that a condition that no event changes is still looked at
  wake.start(10);
  const QDeadlineTimer deadline(limit.count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace kelmo::testing
