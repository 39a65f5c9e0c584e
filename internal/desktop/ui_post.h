// Posting work from any thread to the UI thread without waiting.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

namespace loomcrest::desktop {

// Queues functions for the thread of a target object. Once Close ran (on the
// UI thread, before the target goes away) further posts are dropped.
class UiPoster {
 public:
  explicit UiPoster(QObject* target) : target_(target) {}
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (target_ == nullptr) return;
    QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }
  void Close() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

 private:
  std::mutex mu_;
  QObject* target_;
};

}  // namespace loomcrest::desktop
