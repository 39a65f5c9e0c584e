// Shared pieces of the window tests: a QApplication for the whole binary, a
// scriptable service and a fixture with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QUrl>

#include "internal/app/control.h"
#include "internal/core/clock.h"
#include "internal/desktop/run.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::desktop::testing {

// One QApplication (offscreen unless a platform was chosen) with Qt's German texts.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Before any thread starts.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
      setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe)
    static int argc = 1;
    static char arg0[] = "desktop_test";
    static char* argv[] = {arg0, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    german_ = InstallGermanTranslations();
  }
  void TearDown() override { app_.reset(); }
  static bool german_;

 private:
  std::unique_ptr<QApplication> app_;
};

// A service whose snapshot and answers the test sets; calls are counted.
// UpdateDownloadDir runs on a background thread, so everything is locked.
class FakeService : public app::ServiceControl {
 public:
  core::Error Start() override {
    std::lock_guard l(mu);
    ++starts;
    return start_err;
  }
  core::Error Stop() override {
    std::lock_guard l(mu);
    ++stops;
    return stop_err;
  }
  core::Error StartRePair() override {
    std::lock_guard l(mu);
    ++repairs;
    return repair_err;
  }
  std::string DownloadDir() override {
    std::lock_guard l(mu);
    return dir;
  }
  core::Error UpdateDownloadDir(std::string_view path) override {
    std::lock_guard l(mu);
    updates.emplace_back(path);
    return update_err;
  }
  observe::Snapshot Snapshot() override {
    std::lock_guard l(mu);
    return snap;
  }
  app::TestResult TestConnection(const core::ContextPtr& /*ctx*/) override { return {true, true, {}}; }
  void Set(observe::Snapshot s) {
    std::lock_guard l(mu);
    snap = std::move(s);
  }
  std::vector<std::string> Updates() {
    std::lock_guard l(mu);
    return updates;
  }

  std::mutex mu;
  observe::Snapshot snap;
  core::Error start_err, stop_err, repair_err, update_err;
  int starts = 0, stops = 0, repairs = 0;
  std::string dir;
  std::vector<std::string> updates;
};

// Receives the URLs the desktop is asked to open (QDesktopServices::setUrlHandler).
class UrlSink : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

// Processes posted UI work until pred holds (real time, at most 5 s).
template <class Pred>
bool WaitUntil(Pred pred) {
  return QTest::qWaitFor(pred, 5000);
}

inline std::string Text(const QString& s) { return s.toStdString(); }

class DesktopTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
};

inline observe::Snapshot PairedSnapshot() {
  observe::Snapshot s;
  s.Paired = true;
  s.ClientID = "c-1";
  return s;
}

}  // namespace loomcrest::desktop::testing
