/*
 * Groups held work by queue, so a flush costs one hand-off per queue while each queue's calls run
 * in the order added.
 */
#include "CallBatch.h"

#include <algorithm>

namespace jshost {

void CallBatch::add(const dispatch::QueuePtr& queue, dispatch::Work work) {
  if (groups_.empty()) heldSince_ = dispatch::Clock::now();
  auto group = std::find_if(groups_.rbegin(), groups_.rend(), [&](const Group& g) { return g.queue == queue; });
  if (group == groups_.rend()) {
    groups_.push_back({queue, {}});
    group = groups_.rbegin();
  }
  group->calls.push_back(std::move(work));
}

void CallBatch::flush() {
  std::vector<Group> groups;
  // Empties the batch before any hand-off, so calls added from then on start a new batch.
  groups.swap(groups_);
  for (Group& group : groups) {
    group.queue->async([calls = std::move(group.calls)] {
      for (const dispatch::Work& call : calls) call();
    });
  }
}

}  // namespace jshost
