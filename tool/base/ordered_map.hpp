#pragma once
// A text-keyed map that keeps the order in which keys were first stored, with a hash index beside
// the order: replacing a value keeps its key's place, erasing leaves the others in order.
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "tool/exception.hpp"

namespace tool {

template <class V>
class OrderedMap {
public:
    using value_type = std::pair<const std::string, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this == &other) return *this;
        items_.clear();
        index_.clear();
        for (const auto& [k, v] : other.items_) set(k, v);
        return *this;
    }

    /// Stores `value` under `key`: a new key goes to the end, an existing one keeps its place.
    V& set(const std::string& key, V value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            return it->second->second;
        }
        items_.emplace_back(key, std::move(value));
        auto last = std::prev(items_.end());
        index_.emplace(key, last);
        return last->second;
    }
    V* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    /// Lookup that fails like a Python mapping: KeyError naming the key.
    V& at(const std::string& key) {
        if (V* v = find(key)) return *v;
        throw KeyError(key);
    }
    const V& at(const std::string& key) const {
        if (const V* v = find(key)) return *v;
        throw KeyError(key);
    }
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    /// The value under `key`, inserted default-made at the end when missing.
    V& operator[](const std::string& key) {
        if (V* v = find(key)) return *v;
        return set(key, V{});
    }
    /// Inserts unless the key is present; true when inserted.
    bool insert(const std::string& key, V value) {
        if (contains(key)) return false;
        set(key, std::move(value));
        return true;
    }
    bool erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        items_.erase(it->second);
        index_.erase(it);
        return true;
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        items_.clear();
        index_.clear();
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    std::list<value_type> items_;
    std::unordered_map<std::string, iterator> index_;
};

}  // namespace tool
