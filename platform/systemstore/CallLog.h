// The ordered record of the calls a stand-in was asked, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace systemstore {

struct Call {
  std::string name;
  std::vector<std::string> arguments;

  bool operator==(const Call&) const = default;
};

class CallLog {
 public:
  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace systemstore
