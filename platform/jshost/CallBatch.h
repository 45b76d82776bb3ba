// Method calls held back so that the calls of one JavaScript task reach
// their method queues together: one queue hand-off per queue, not one per
// call. Calls to one queue keep their order. JavaScript thread only.
#pragma once

#include <vector>

#include "dispatch/Dispatch.h"

namespace jshost {

class CallBatch {
 public:
  void add(const dispatch::QueuePtr& queue, dispatch::Work work);
  // Hands every held call to its queue.
  void flush();
  bool empty() const { return groups_.empty(); }
  // When the oldest held call was added; meaningful while not empty.
  dispatch::Clock::time_point heldSince() const { return heldSince_; }

 private:
  struct Group {
    dispatch::QueuePtr queue;
    std::vector<dispatch::Work> calls;
  };
  std::vector<Group> groups_;
  dispatch::Clock::time_point heldSince_;
};

}  // namespace jshost
