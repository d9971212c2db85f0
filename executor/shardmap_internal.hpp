#pragma once
// A hash map that parse threads read and write side by side: its keys spread over shards, each
// with a lock of its own, so that a thread storing a header's keys rarely holds up the others.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace executor {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t Shards = 64>
class ShardMap {
public:
    std::optional<Value> find(const Key& key) const {
        const Shard& s = shard(key);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    /// Stores `value` unless the key is there already; returns what is stored.
    Value emplace(const Key& key, Value value) {
        Shard& s = shard(key);
        std::unique_lock lk(s.mu);
        return s.map.emplace(key, std::move(value)).first->second;
    }
    /// Calls `fn` on the value of `key` (made with Value{} when new) under the shard's lock.
    template <class Fn>
    void update(const Key& key, Fn&& fn) {
        Shard& s = shard(key);
        std::unique_lock lk(s.mu);
        fn(s.map[key]);
    }

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<Key, Value, Hash> map;
    };
    Shard& shard(const Key& key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard(const Key& key) const { return shards_[Hash{}(key) % Shards]; }
    std::array<Shard, Shards> shards_;
};

}  // namespace executor
