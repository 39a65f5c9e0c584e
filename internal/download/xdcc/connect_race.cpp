/*
 * Picks the winner among several connection attempts and leaves the sockets to its hooks. Begin
 * starts attempt 0; from then on startNext runs when the timer fires or an attempt fails, until
 * finish ends the race. There is no lock, so Begin, Result, Abort and the posted callbacks must
 * not run at the same time. Nothing announces the end: the caller has to look at Done and Winner.
 */
#include "internal/download/xdcc/connect_race.h"

#include <deque>
#include <map>

namespace loomcrest::download {

std::vector<size_t> interleaveByFamily(const std::vector<int>& families) {
  // One queue per family, in the order the families first appear.
  std::vector<int> order;
  std::map<int, std::deque<size_t>> queues;
  for (size_t i = 0; i < families.size(); ++i) {
    if (!queues.contains(families[i])) {
      order.push_back(families[i]);
    }
    queues[families[i]].push_back(i);
  }
  std::vector<size_t> out;
  // Each round takes one index from every family that still has some: families {6, 6, 6, 4} give
  // {0, 3, 1, 2}.
  while (out.size() < families.size()) {
    for (int f : order) {
      if (auto& q = queues[f]; !q.empty()) {
        out.push_back(q.front());
        q.pop_front();
      }
    }
  }
  return out;
}

std::shared_ptr<connectRace> connectRace::Make(size_t n, std::shared_ptr<core::Clock> clock, Hooks hooks,
                                               core::Duration delay) {
  return std::shared_ptr<connectRace>(new connectRace(n, std::move(clock), std::move(hooks), delay));
}

void connectRace::Begin() {
  if (n_ == 0) {
    finish(std::nullopt);
    return;
  }
  startNext();
}

void connectRace::startNext() {
  const size_t i = next_++;
  running_.insert(i);
  const uint64_t gen = ++timer_gen_;
  timer_.reset();
  if (next_ < n_) {
    std::weak_ptr<connectRace> weak = weak_from_this();
    timer_ = clock_->AfterFunc(delay_, [weak, gen] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      self->hooks_.post([weak, gen] {
        auto race = weak.lock();
        if (race && !race->done_ && race->timer_gen_ == gen && race->next_ < race->n_) {
          race->startNext();
        }
      });
    });
  }
  // Comes last because the hook may report a Result at once, which needs the state above in place.
  hooks_.start(i);
}

void connectRace::Result(size_t i, bool connected) {
  if (done_ || running_.erase(i) == 0) {
    return;
  }
  if (connected) {
    finish(i);
    return;
  }
  if (next_ < n_) {
    startNext();  // a failure does not wait for the delay
  } else if (running_.empty()) {
    finish(std::nullopt);
  }
}

void connectRace::Abort() {
  if (!done_) {
    finish(std::nullopt);
  }
}

void connectRace::finish(std::optional<size_t> winner) {
  // Set first, so a cancel hook that calls back into Result returns early and leaves running_
  // alone during the loop.
  done_ = true;
  winner_ = winner;
  ++timer_gen_;
  timer_.reset();  // destroying a Timer stops it
  for (size_t i : running_) {
    if (i != winner) {
      hooks_.cancel(i);
    }
  }
  running_.clear();
}

}  // namespace loomcrest::download
