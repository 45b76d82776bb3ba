// Stand-in for Foundation's NSCache: a thread-safe map that holds at most
// `countLimit` entries (0: no limit). Past the limit the oldest entry goes
// first; storing under a key again makes that entry the newest.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace foundation {

template <typename Key, typename Value>
class NSCache {
 public:
  void setCountLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    countLimit_ = limit;
    evict();
  }

  std::optional<Value> object(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second->second;
  }

  void setObject(Value value, const Key& key) {
    std::lock_guard lock(mutex_);
    removeLocked(key);
    entries_.emplace_back(key, std::move(value));
    index_[key] = std::prev(entries_.end());
    evict();
  }

  void removeObject(const Key& key) {
    std::lock_guard lock(mutex_);
    removeLocked(key);
  }

  void removeAllObjects() {
    std::lock_guard lock(mutex_);
    index_.clear();
    entries_.clear();
  }

 private:
  using Entries = std::list<std::pair<Key, Value>>;

  void removeLocked(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    entries_.erase(found->second);
    index_.erase(found);
  }

  void evict() {
    while (countLimit_ != 0 && entries_.size() > countLimit_) {
      index_.erase(entries_.front().first);
      entries_.pop_front();
    }
  }

  mutable std::mutex mutex_;
  std::size_t countLimit_ = 0;
  Entries entries_;
  std::map<Key, typename Entries::iterator> index_;
};

}  // namespace foundation
