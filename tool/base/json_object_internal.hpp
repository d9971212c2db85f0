#pragma once
// The object type of tool::Json: entries in insertion order, found by a hash index beside them
// once an object has more than a few keys, so that adding and finding a key take constant time
// however many keys an object holds. nlohmann::basic_json takes it as its ObjectType.
#include <tsl/ordered_map.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tool {

/// Hashes anything that views as text, so that lookups by string_view or literal make no string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

/// What nlohmann::basic_json asks of an object type. Up to kIndexFrom - 1 keys the entries are a
/// plain vector searched in order, as small as nlohmann's own ordered map and as fast for a few
/// keys; from kIndexFrom keys on they move into a tsl::ordered_map (the entries in a vector, a
/// hash index beside it) and stay there. Iterators are positions in the entry vector: writing a
/// value through one is fine, writing a key is not. Erasing, by key, position or range, keeps the
/// order of the keys that remain and the index whole. The comparator and allocator that basic_json passes are not used.
template <class Key, class T, class IgnoredCompare = void, class IgnoredAllocator = void>
class JsonObjectMap {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    // Transparent: basic_json then looks keys up by string_view and literals as they are.
    using key_compare = std::equal_to<>;
    using allocator_type = std::allocator<value_type>;
    using reference = value_type&;
    using const_reference = const value_type&;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    /// The size at which an object gets its hash index.
    static constexpr size_type kIndexFrom = 16;

    JsonObjectMap() = default;
    template <class InputIt>
    JsonObjectMap(InputIt first, InputIt last) {
        insert(first, last);
    }
    JsonObjectMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
    JsonObjectMap(const JsonObjectMap& other)
        : small_(other.small_), big_(other.big_ ? std::make_unique<Store>(*other.big_) : nullptr) {}
    JsonObjectMap(JsonObjectMap&&) noexcept = default;
    JsonObjectMap& operator=(const JsonObjectMap& other) {
        if (this != &other) *this = JsonObjectMap(other);
        return *this;
    }
    JsonObjectMap& operator=(JsonObjectMap&&) noexcept = default;

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    bool empty() const noexcept { return size() == 0; }
    size_type size() const noexcept { return big_ ? big_->size() : small_.size(); }
    size_type max_size() const noexcept {
        return std::min<size_type>(std::numeric_limits<std::uint32_t>::max() - 1, small_.max_size());
    }
    void clear() noexcept {
        small_.clear();
        big_.reset();
    }
    void reserve(size_type n) {
        if (!big_ && n < kIndexFrom) return small_.reserve(n);
        index();
        big_->reserve(n);
    }

    /// Adds `key` unless present; a present key keeps its place and its value.
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        if (!big_) {
            if (iterator it = find(key); it != end()) return {it, false};
            if (small_.size() + 1 < kIndexFrom) {
                small_.emplace_back(std::piecewise_construct, std::forward_as_tuple(make_key(std::forward<K>(key))),
                                    std::forward_as_tuple(std::forward<Args>(args)...));
                return {end() - 1, true};
            }
            index();
        }
        auto [it, added] = big_->try_emplace(make_key(std::forward<K>(key)), std::forward<Args>(args)...);
        return {data() + (it - big_->begin()), added};
    }
    std::pair<iterator, bool> insert(const value_type& v) { return emplace(v.first, v.second); }
    std::pair<iterator, bool> insert(value_type&& v) { return emplace(std::move(v.first), std::move(v.second)); }
    template <class InputIt>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }

    /// The value under `key`, added default-made at the end when missing.
    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    T& at(const K& key) {
        iterator it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        const_iterator it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }

    template <class K>
    iterator find(const K& key) {
        return begin() + (std::as_const(*this).find(key) - std::as_const(*this).begin());
    }
    template <class K>
    const_iterator find(const K& key) const {
        const auto& k = view(key);
        if (big_) {
            auto it = big_->find(k);
            return it == big_->end() ? end() : begin() + (it - big_->begin());
        }
        return std::find_if(begin(), end(), [&](const value_type& v) { return v.first == k; });
    }
    template <class K>
    size_type count(const K& key) const {
        return find(key) == end() ? 0 : 1;
    }
    template <class K>
    bool contains(const K& key) const {
        return find(key) != end();
    }

    /// Removes `key`; the keys after it move up one place.
    template <class K>
    requires(!std::is_convertible_v<const K&, const_iterator>) size_type erase(const K& key) {
        if (big_) return big_->erase(view(key));
        const_iterator it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        const difference_type from = first - begin(), to = last - begin();
        if (!big_)
            small_.erase(small_.begin() + from, small_.begin() + to);
        else if (to - from == 1)
            big_->erase(big_->begin() + from);
        else if (to > from)
            reindex_without(static_cast<size_type>(from), static_cast<size_type>(to));
        return begin() + from;
    }

    void swap(JsonObjectMap& other) noexcept {
        small_.swap(other.small_);
        big_.swap(other.big_);
    }
    friend void swap(JsonObjectMap& a, JsonObjectMap& b) noexcept { a.swap(b); }

    // Entry by entry in order, as a vector of the entries compares.
    friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend std::partial_ordering operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                      [](const value_type& x, const value_type& y) { return x <=> y; });
    }

private:
    using Store = tsl::ordered_map<Key, T, TextHash, std::equal_to<>, std::allocator<value_type>,
                                   std::vector<value_type>, std::uint32_t>;

    // The store's entries are never const objects: handing out writable positions is sound, and
    // its index does not depend on the values.
    value_type* data() noexcept {
        return big_ ? const_cast<value_type*>(big_->values_container().data()) : small_.data();
    }
    const value_type* data() const noexcept { return big_ ? big_->values_container().data() : small_.data(); }

    // Moves the entries into an indexed store, with room for one more.
    void index() {
        if (big_) return;
        auto store = std::make_unique<Store>();
        store->reserve(std::max(small_.size() + 1, kIndexFrom));
        for (auto& v : small_) store->try_emplace(std::move(v.first), std::move(v.second));
        big_ = std::move(store);
        std::vector<value_type>().swap(small_);
    }

    // The store's own range erase can leave its index wrong (a bucket shifted back across the end
    // of the bucket array is adjusted twice), so a range goes by indexing the entries that remain
    // anew: linear, as the erase is anyway. Room is made first, so the moves cannot fail halfway.
    void reindex_without(size_type from, size_type to) {
        auto store = std::make_unique<Store>();
        store->reserve(std::max(size() - (to - from), kIndexFrom));
        value_type* all = data();
        for (size_type i = 0, n = size(); i < n; ++i)
            if (i < from || i >= to) store->try_emplace(std::move(all[i].first), std::move(all[i].second));
        big_ = std::move(store);
    }

    template <class K>
    static decltype(auto) make_key(K&& key) {
        if constexpr (std::is_same_v<std::remove_cvref_t<K>, Key>)
            return std::forward<K>(key);
        else
            return Key(std::forward<K>(key));
    }
    template <class K>
    static decltype(auto) view(const K& key) {
        if constexpr (std::is_convertible_v<const K&, std::string_view>)
            return std::string_view(key);
        else
            return (key);
    }

    std::vector<value_type> small_;  // the entries while the object has no index
    std::unique_ptr<Store> big_;     // the entries and their index, once it has one
};

}  // namespace tool
