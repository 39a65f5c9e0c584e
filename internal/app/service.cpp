/*
 * Keeps one current run, either a pairing flow or a worker, and lets stopped ones finish in the
 * background. Start gives each run a number, a context and a stop signal. Stopping does not wait
 * for the thread, so an old run may overlap its successor, and its number decides whether its end
 * may still be reported. One mutex guards the run fields and the Config; it is not recursive, so
 * cancel functions, joins and calls from one public operation to another happen after it is
 * released.
 */
#include "internal/app/service.h"

#include <utility>

#include "internal/app/service_impl.h"
#include "internal/core/format.h"
#include "internal/core/path.h"

namespace loomcrest::app {

// ---- Service ----

Service::Service(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
                 std::shared_ptr<observe::State> state, RunnerFactory factory, ServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(cfg), std::move(version), std::move(api), std::move(state),
                                   std::move(factory), std::move(options))) {}

// Dropping impl_ alone would not end anything, since running threads hold their own reference to
// it. Must not happen on one of those threads, for example inside on_failed: Close would have to
// join its own caller.
Service::~Service() { impl_->Close(); }

core::Error Service::Start() { return impl_->Start(); }
core::Error Service::Pause() { return impl_->StopWith(worker::StopMode::kPause); }
core::Error Service::StartRePair() { return impl_->StartRePair(); }
std::string Service::DownloadDir() const { return impl_->DownloadDir(); }
core::Error Service::UpdateDownloadDir(std::string_view path) { return impl_->UpdateDownloadDir(path); }
observe::Snapshot Service::Snapshot() const { return impl_->Snapshot(); }

std::shared_ptr<Service> NewService(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
                                    std::shared_ptr<observe::State> state, RunnerFactory factory,
                                    ServiceOptions options) {
  return std::make_shared<Service>(std::move(cfg), std::move(version), std::move(api), std::move(state),
                                   std::move(factory), std::move(options));
}

// ---- Service::Impl ----

Service::Impl::Impl(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
                    std::shared_ptr<observe::State> state, RunnerFactory factory, ServiceOptions options)
    : mu_(options.mu ? std::move(options.mu) : std::make_shared<std::mutex>()),
      cfg_(std::move(cfg)),
      version_(std::move(version)),
      api_(std::move(api)),
      state_(std::move(state)),
      factory_(std::move(factory)),
      clock_(options.clock ? std::move(options.clock) : core::RealClock()),
      pairing_client_(options.pairing_client),
      pairing_policy_(std::move(options.pairing)) {}

// The flag is set after fn returns, so a task marked done needs only a brief join.
void Service::Impl::spawnLocked(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread keeps the innards alive; Close joins it before they can go.
  tasks_.push_back(Task{std::jthread([self = shared_from_this(), fn = std::move(fn), done] {
                          fn();
                          done->store(true, std::memory_order_release);
                        }),
                        done});
}

// Only moves finished tasks out; the caller joins them by destroying the vector once the lock is
// free. A thread that calls Start itself, as StartRePair's does, is not yet done and so never
// collects itself.
void Service::Impl::reapLocked(std::vector<Task>* finished) {
  std::erase_if(tasks_, [finished](Task& t) {
    if (!t.done->load(std::memory_order_acquire)) {
      return false;
    }
    finished->push_back(std::move(t));
    return true;
  });
}

// Leaves last_run_id_ alone, which ifLatest relies on. The cancel function is handed out so that
// the caller can call it without the lock; it is empty when no run was active.
std::function<void()> Service::Impl::clearRunLocked() {
  running_ = false;
  pairing_ = false;
  run_ctx_.reset();
  stop_signal_.reset();
  run_id_ = 0;
  return std::exchange(cancel_run_, nullptr);
}

// fn runs under the lock, so it must not call anything that takes the lock again.
bool Service::Impl::ifCurrent(uint64_t id, const std::function<void()>& fn) {
  std::lock_guard lock(*mu_);
  if (run_id_ != id) {
    return false;
  }
  fn();
  return true;
}

// Still true after a stop, unlike ifCurrent. Run 1 paused: run_id_ is 0, so ifCurrent(1) fails
// while ifLatest(1) holds; after the next Start the latest id is 2 and both fail for 1.
bool Service::Impl::ifLatest(uint64_t id, const std::function<void()>& fn) {
  std::lock_guard lock(*mu_);
  if (last_run_id_ != id) {
    return false;
  }
  fn();
  return true;
}

core::Error Service::Impl::Start() {
  std::vector<Task> finished;  // joined after the lock is released
  std::lock_guard lock(*mu_);
  reapLocked(&finished);
  if (closed_ || running_ || pairing_) {
    return {};
  }

  auto [ctx, cancel] = core::WithCancel(core::Background());
  run_ctx_ = ctx;
  cancel_run_ = std::move(cancel);
  stop_signal_ = std::make_shared<worker::StopRequest>();
  // Incremented before use, so the first run is 1 and 0 stays free to mean idle.
  const uint64_t id = ++last_run_id_;
  run_id_ = id;

  if (core::IsBlank(cfg_->ClientID) || core::IsBlank(cfg_->ClientToken)) {
    pairing_ = true;
    spawnLocked([self = shared_from_this(), ctx, id] { self->pairAndMaybeRun(ctx, id); });
    return {};
  }

  running_ = true;
  state_->SetPaired(true);
  state_->SetRunning(true);
  WorkerRun worker = factory_(state_, stop_signal_);
  // The thread may begin at once, but its closing ifCurrent waits for the lock held here, so its
  // SetRunning(false) cannot come before the true set above.
  spawnLocked([self = shared_from_this(), worker = std::move(worker), ctx, id] { self->run(worker, ctx, id); });
  return {};
}

void Service::Impl::run(const WorkerRun& worker, const core::ContextPtr& ctx, uint64_t id) {
  core::Error err = worker(ctx);
  // Ending because the context ended is the normal result of a stop and is not shown as an error.
  const bool cancelled = core::Is(err, core::ErrCanceled) || (ctx->Done() && core::Is(err, ctx->Err()));
  if (err && !cancelled) {
    // A run replaced by a later Start leaves the status to the newer one.
    ifLatest(id, [&] { state_->Error(err); });
  }
  std::function<void()> cancel;
  // After StopWith this finds another id or 0 and leaves the status alone, as StopWith has already
  // set it.
  ifCurrent(id, [&] {
    cancel = clearRunLocked();
    state_->SetRunning(false);
  });
  if (cancel) {
    cancel();  // releases the context's link to its parent
  }
}

core::Error Service::Impl::StopWith(worker::StopMode mode) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(*mu_);
    // The mode is set before the cancellation so the worker sees it.
    if (stop_signal_) {
      stop_signal_->Set(mode);
    }
    // Forgetting the run here lets a new Start proceed at once, even while the old worker is still
    // winding down. When idle, this changes no run and cancel is empty.
    cancel = clearRunLocked();
    state_->SetRunning(false);
    state_->SetConnected(false);
  }
  if (cancel) {
    cancel();
  }
  return {};
}

core::Error Service::Impl::StartRePair() {
  StopWith(worker::StopMode::kShutdown);
  std::lock_guard lock(*mu_);
  if (core::Error err = config::ClearCredentials(cfg_.get())) {
    return err;
  }
  api_->SetCredentials("", "");
  state_->SetPaired(false);
  state_->SetConnected(false);
  if (!closed_) {
    // Start needs the lock held here, so calling it directly would deadlock; the new thread waits
    // until this method returns.
    spawnLocked([self = shared_from_this()] { self->Start(); });
  }
  return {};
}

std::string Service::Impl::DownloadDir() const {
  std::lock_guard lock(*mu_);
  return cfg_->DownloadDir;
}

core::Error Service::Impl::UpdateDownloadDir(std::string_view path) {
  const std::string trimmed = core::TrimSpace(path);
  if (trimmed.empty()) {
    return core::NewError("download path missing");
  }
  const std::string cleaned = core::path::Clean(trimmed);
  bool active = false;
  core::Error err;
  {
    std::lock_guard lock(*mu_);
    // Noted before StopWith, which clears both flags. Without it an idle or paused service would
    // be started by a mere folder change.
    active = running_ || pairing_;
    cfg_->DownloadDir = cleaned;
    err = config::Persist(*cfg_);
  }
  if (err) {
    return err;
  }
  if (!active) {
    return {};
  }
  StopWith(worker::StopMode::kShutdown);
  return Start();
}

observe::Snapshot Service::Impl::Snapshot() const { return state_->Snapshot(); }

void Service::Impl::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(*mu_);
    // Set before the threads are joined: Start and StartRePair check it before spawning, so no new
    // task can appear behind the loop below.
    closed_ = true;
    if (stop_signal_) {
      stop_signal_->Set(worker::StopMode::kShutdown);
    }
    cancel = clearRunLocked();
  }
  if (cancel) {
    cancel();
  }
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(*mu_);
      // Taken out under the lock but joined without it, since a finishing thread still needs the
      // lock for ifCurrent or ifLatest.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) {
      break;
    }
    tasks.clear();  // joins
  }
}

// The caller should hand over the last reference; with another owner left, the reset joins nothing
// and the result is true at once. Pausing first also fixes the stop mode: the run's signal is gone
// when Close looks for it, so kPause is not replaced by kShutdown.
bool PauseAndRelease(std::shared_ptr<Service> service, core::Duration budget) {
  if (!service) {
    return true;
  }
  (void)service->Pause();
  auto [done, mark_done] = core::WithCancel(core::Background());
  // The joins get a thread of their own because they have no time limit; the caller waits on the
  // context instead, which does.
  std::thread closer([service = std::move(service), mark_done = mark_done]() mutable {
    service.reset();  // the last owner: joins the service's threads
    mark_done();
  });
  if (done->WaitFor(budget)) {
    closer.join();
    return true;
  }
  closer.detach();  // ends with the process
  return false;
}

}  // namespace loomcrest::app
