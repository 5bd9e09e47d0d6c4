#pragma once

// How long a test that repeats calls under churn goes on: at most `most`
// runs, or fewer once `enough` has passed since `started`; at least `least`
// runs however long they take, up to `longest`, for a slow build on a loaded
// machine gets through fewer in the time.

#include <chrono>

namespace iphelper::testing {

class Runs {
 public:
  using Clock = std::chrono::steady_clock;
  Runs(int most, int least, std::chrono::seconds enough, std::chrono::seconds longest,
       Clock::time_point started = Clock::now())
      : most_(most), least_(least), enough_(started + enough), longest_(started + longest) {}

  // Whether the runs stop after `made` of them.
  [[nodiscard]] bool over(int made) const {
    return made >= most_ || Clock::now() >= (made < least_ ? longest_ : enough_);
  }
  // Whether `made` runs are as many as a test must make.
  [[nodiscard]] bool enough(int made) const { return made >= least_; }

 private:
  int most_, least_;
  Clock::time_point enough_, longest_;
};

}  // namespace iphelper::testing
