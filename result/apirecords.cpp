/*
 * Keeps JSON records on disk as CBOR, appended to one spill file, and holds in memory only where
 * each record lies. A write appends the bytes first and then files or replaces the place, so the
 * bytes of a replaced record stay in the file unread. A read looks up the place and decodes a
 * fresh copy, which the caller may change without touching the store. One mutex guards both the
 * index and the file, and the State helpers expect their caller to hold it.
 */
#include "result/apirecords.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tool/exception.hpp"

namespace result {

namespace {

/// Where a record's bytes lie in the file.
struct Place {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
};

/// The names of one source package, in the order first filed.
struct Source {
    std::unordered_map<std::string, Place> places;
    std::vector<const std::string*> order;  // keys of `places`, whose nodes never move
};

}  // namespace

struct ApiRecords::State {
    explicit State(std::string where) : folder(std::move(where)) {}
    explicit State(tool::fs::SpillFile made) : file(std::move(made)) {}

    tool::fs::SpillFile& spill() {
        // The folder constructor leaves the file unmade, so the first write creates it. read()
        // needs no such step: a place exists only after a write.
        if (!file) file.emplace(folder);
        return *file;
    }
    /// CBOR keeps every value as it is (texts byte for byte, numbers, key order) in a few bytes.
    tool::Json read(const Place& place) const {
        const std::string bytes = file->read(place.at, place.size);
        return tool::Json::from_cbor(bytes);
    }
    Place write(const tool::Json& record) {
        std::string bytes;
        tool::Json::to_cbor(record, bytes);
        const std::uint64_t at = spill().append(bytes);
        return {at, bytes.size()};
    }
    Source& source(const std::string& name) {
        auto [it, made] = sources.try_emplace(name);
        // Only a new source joins the order. The key's address holds through rehashing, since
        // unordered_map does not move its nodes.
        if (made) order.push_back(&it->first);
        return it->second;
    }
    void file_under(Source& source, const std::string& name, Place place) {
        auto [it, made] = source.places.try_emplace(name, place);
        if (made)
            source.order.push_back(&it->first);
        else
            it->second = place;
    }

    mutable std::mutex mu;  // the header comparisons of a pool may file while rows read
    std::string folder;
    std::optional<tool::fs::SpillFile> file;
    std::unordered_map<std::string, Source> sources;
    std::vector<const std::string*> order;
};

ApiRecords::ApiRecords(std::string folder) : state_(std::make_unique<State>(std::move(folder))) {}

ApiRecords::ApiRecords(tool::fs::SpillFile file) : state_(std::make_unique<State>(std::move(file))) {}

// Defined here because unique_ptr needs the complete State to destroy it.
ApiRecords::~ApiRecords() = default;
ApiRecords::ApiRecords(ApiRecords&&) noexcept = default;
ApiRecords& ApiRecords::operator=(ApiRecords&&) noexcept = default;

void ApiRecords::add(const std::string& source, const tool::Json& records) {
    if (!records.is_object()) throw tool::TypeError("the API records of a source package are not a mapping");
    std::lock_guard lk(state_->mu);
    // The source is entered before its records are looped over, so an empty mapping still makes
    // contains() true.
    Source& filed = state_->source(source);
    for (auto it = records.begin(); it != records.end(); ++it)
        state_->file_under(filed, it.key(), state_->write(it.value()));
}

bool ApiRecords::contains(const std::string& source) const {
    std::lock_guard lk(state_->mu);
    return state_->sources.count(source) != 0;
}

std::optional<tool::Json> ApiRecords::find(const std::string& source, const std::string& name) const {
    std::lock_guard lk(state_->mu);
    auto filed = state_->sources.find(source);
    if (filed == state_->sources.end()) return std::nullopt;
    auto place = filed->second.places.find(name);
    if (place == filed->second.places.end()) return std::nullopt;
    return state_->read(place->second);
}

void ApiRecords::put(const std::string& source, const std::string& name, const tool::Json& record) {
    std::lock_guard lk(state_->mu);
    auto filed = state_->sources.find(source);
    // Checked before writing, so an unknown name adds neither bytes nor an index entry.
    if (filed == state_->sources.end() || filed->second.places.count(name) == 0) throw tool::KeyError(name);
    // The new record goes at the end: it may be longer than the old one.
    filed->second.places[name] = state_->write(record);
}

tool::Json ApiRecords::to_json() const {
    // Held for the whole walk, so the result is one consistent state. Writers wait until each
    // record has been read back.
    std::lock_guard lk(state_->mu);
    tool::Json all = tool::Json::object();
    for (const std::string* source : state_->order) {
        const Source& filed = state_->sources.at(*source);
        tool::Json& records = all[*source] = tool::Json::object();
        for (const std::string* name : filed.order) records[*name] = state_->read(filed.places.at(*name));
    }
    return all;
}

}  // namespace result
