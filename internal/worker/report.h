// Completion reports: one attempt, and the bounded retry around it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/observe/observer.h"
#include "internal/worker/outcome.h"
#include "internal/worker/plan.h"

namespace loomcrest::worker {

// "client revoked or deleted by server": Run returns exactly this value (test
// with ==) when the service no longer accepts the client.
extern const core::Error ErrClientRevoked;

class Reporter {
 public:
  // observer, when given, hears of every outcome and every attempt's result.
  Reporter(api::ClientPtr api, std::string client_id, std::shared_ptr<core::Clock> clock,
           std::shared_ptr<observe::Observer> observer = nullptr);

  // One attempt; a 409 counts as done. ErrClientRevoked on revocation.
  core::Error Send(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const;
  // Up to three attempts, 0, 2 and 5 s apart. When ctx ends meanwhile, one
  // last attempt as SendAfterStop makes it (none after a revocation).
  core::Error SendWithRetry(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const;
  // After the run was stopped its context is cancelled: one attempt on a
  // context of its own, bounded by kAfterStopTimeout so the stop stays prompt.
  core::Error SendAfterStop(const Attempt& job, const Report& report) const;

  static constexpr core::Duration kAfterStopTimeout = std::chrono::seconds(3);

 private:
  core::Error LastAfterStop(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const;
  core::Error OnceAfterStop(const Attempt& job, const Report& report) const;

  api::ClientPtr api_;
  std::string client_id_;
  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<observe::Observer> obs_;
};

}  // namespace loomcrest::worker
