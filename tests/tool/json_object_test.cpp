// tool::Json objects: insertion order, the rule each way of adding has for a key already there,
// erasing that keeps the other keys in order and findable, and objects of many keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace {

using tool::Json;

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Every key must still be found under its own value after the object changed shape.
void expect_consistent(const Json& j) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto found = j.find(it.key());
        ASSERT_NE(found, j.end()) << it.key();
        EXPECT_EQ(found.key(), it.key());
        EXPECT_EQ(&*found, &*it) << it.key();
    }
}

}  // namespace

TEST(JsonObject, AKeyAddedAgain) {
    // Reading text and operator[]: the first place and the last value, as a Python dict.
    EXPECT_EQ(tool::json_dumps(tool::json_loads(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");
    Json set = Json::object();
    set["b"] = 1;
    set["a"] = 2;
    set[std::string_view("b")] = 3;
    EXPECT_EQ(tool::json_dumps(set), R"({"b": 3, "a": 2})");
    // emplace and the brace form keep what is there.
    Json kept = Json::object();
    kept.emplace("b", 1);
    kept.emplace("a", 2);
    auto [it, added] = kept.emplace("b", 3);
    EXPECT_FALSE(added);
    EXPECT_EQ(*it, 1);
    EXPECT_EQ(tool::json_dumps(kept), R"({"b": 1, "a": 2})");
    EXPECT_EQ(tool::json_dumps(Json{{"b", 1}, {"a", 2}, {"b", 3}}), R"({"b": 1, "a": 2})");
    // update() as dict.update: known keys in place, new ones at the end.
    Json base = tool::json_loads(R"({"x": 1, "y": 2})");
    base.update(tool::json_loads(R"({"z": 3, "x": 4})"));
    EXPECT_EQ(tool::json_dumps(base), R"({"x": 4, "y": 2, "z": 3})");
    // Equal means the same keys in the same order.
    EXPECT_EQ(tool::json_loads(R"({"a": 1, "b": 2})"), tool::json_loads(R"({"a": 1, "b": 2})"));
    EXPECT_NE(tool::json_loads(R"({"a": 1, "b": 2})"), tool::json_loads(R"({"b": 2, "a": 1})"));
}

TEST(JsonObject, ErasingKeepsTheOthersInOrderAndFindable) {
    // A few keys are searched in order; more get a hash index: both forms alike.
    for (int n : {5, 26, 40}) {
        SCOPED_TRACE(std::to_string(n) + " keys");
        Json full = Json::object();
        std::vector<std::string> all;
        for (int i = 0; i < n; ++i) {
            all.push_back("k" + std::to_string(i));
            full[all.back()] = i;
        }
        const std::string first = all.front(), second = all[1], mid = all[n / 2], last = all.back();
        auto without = [&](std::vector<std::string> gone) {
            std::vector<std::string> left;
            for (const auto& k : all)
                if (std::find(gone.begin(), gone.end(), k) == gone.end()) left.push_back(k);
            return left;
        };
        struct Case {
            const char* name;
            std::function<void(Json&)> erase;
            std::vector<std::string> left;
        } cases[] = {
            {"first by key", [&](Json& j) { EXPECT_EQ(j.erase(first), 1u); }, without({first})},
            {"middle by key", [&](Json& j) { EXPECT_EQ(j.erase(std::string_view(mid)), 1u); }, without({mid})},
            {"last by key", [&](Json& j) { EXPECT_EQ(j.erase(last.c_str()), 1u); }, without({last})},
            {"missing key", [&](Json& j) { EXPECT_EQ(j.erase("zz"), 0u); }, all},
            {"by position", [&](Json& j) { EXPECT_EQ(j.erase(j.find(mid)).key(), all[n / 2 + 1]); }, without({mid})},
            {"a range", [&](Json& j) { EXPECT_EQ(j.erase(j.find(second), j.find(last)).key(), last); }, {first, last}},
            {"all", [&](Json& j) { j.erase(j.begin(), j.end()); }, {}},
            {"the first, again and again",
             [&](Json& j) {
                 for (int i = 0; i < n - 2; ++i) j.erase(j.begin());
             },
             {all[n - 2], last}},
            {"then added again at the end",
             [&](Json& j) {
                 j.erase(first);
                 j[first] = 0;
             },
             [&] {
                 auto left = without({first});
                 left.push_back(first);
                 return left;
             }()},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Json j = full;
            c.erase(j);
            EXPECT_EQ(keys_of(j), c.left);
            expect_consistent(j);
            for (const auto& k : all)
                EXPECT_EQ(j.contains(k), std::find(c.left.begin(), c.left.end(), k) != c.left.end()) << k;
        }
    }
}

TEST(JsonObject, RandomChangesMatchAListOfPairs) {
    // Adding, replacing and erasing every way, across the size where the index comes in, up and
    // down many times; after every step the object must hold what a plain list of pairs holds, in
    // its order, and find every key it holds and none it does not.
    using Model = std::vector<std::pair<std::string, int>>;
    auto model_find = [](Model& m, const std::string& k) {
        return std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == k; });
    };
    constexpr int kPool = 48, kSteps = 6000;
    std::vector<std::string> pool;
    for (int i = 0; i < kPool; ++i) pool.push_back("k" + std::to_string(i));
    std::mt19937 rng(20240613);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Json j = Json::object();
    Model m;
    bool growing = true;
    int crossings = 0;
    bool above = false;
    for (int step = 0; step < kSteps; ++step) {
        if (m.size() >= 40) growing = false;
        if (m.size() <= 3) growing = true;
        const std::string& key = pool[pick(kPool)];
        const size_t op = pick(10);
        std::string did;
        if (growing ? op < 5 : op < 2) {
            if (pick(2)) {
                did = "emplace " + key;
                auto [it, added] = j.emplace(key, step);
                auto mit = model_find(m, key);
                ASSERT_EQ(added, mit == m.end()) << did;
                if (added) m.emplace_back(key, step);
                ASSERT_EQ(it.key(), key) << did;
            } else {
                did = "set " + key;
                j[key] = step;
                if (auto mit = model_find(m, key); mit != m.end())
                    mit->second = step;
                else
                    m.emplace_back(key, step);
            }
        } else if (op < 7) {
            did = "erase key " + key;
            auto mit = model_find(m, key);
            ASSERT_EQ(j.erase(key), mit == m.end() ? 0u : 1u) << did;
            if (mit != m.end()) m.erase(mit);
        } else if (m.empty()) {
            continue;
        } else if (op < 9) {
            const size_t at = pick(m.size());
            did = "erase position " + std::to_string(at);
            auto next = j.erase(std::next(j.begin(), static_cast<std::ptrdiff_t>(at)));
            m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
            if (at == m.size())
                ASSERT_EQ(next, j.end()) << did;
            else
                ASSERT_EQ(next.key(), m[at].first) << did;
        } else {
            size_t a = pick(m.size() + 1), b = pick(m.size() + 1);
            if (a > b) std::swap(a, b);
            did = "erase range " + std::to_string(a) + "-" + std::to_string(b);
            auto next = j.erase(std::next(j.begin(), static_cast<std::ptrdiff_t>(a)),
                                std::next(j.begin(), static_cast<std::ptrdiff_t>(b)));
            m.erase(m.begin() + static_cast<std::ptrdiff_t>(a), m.begin() + static_cast<std::ptrdiff_t>(b));
            if (a == m.size())
                ASSERT_EQ(next, j.end()) << did;
            else
                ASSERT_EQ(next.key(), m[a].first) << did;
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + did);
        ASSERT_EQ(j.size(), m.size());
        size_t i = 0;
        for (auto it = j.begin(); it != j.end(); ++it, ++i) {
            ASSERT_EQ(it.key(), m[i].first);
            ASSERT_EQ(it.value(), m[i].second) << it.key();
        }
        for (const auto& k : pool) {
            auto mit = model_find(m, k);
            ASSERT_EQ(j.contains(k), mit != m.end()) << k;
            if (mit != m.end()) {
                ASSERT_EQ(j.find(k).key(), k);
            }
        }
        if ((m.size() >= 16) != above) {
            above = !above;
            ++crossings;
        }
    }
    EXPECT_GT(crossings, 40);
    // A copy carries the order and the index alike.
    Json copy = j;
    EXPECT_EQ(keys_of(copy), keys_of(j));
    expect_consistent(copy);
}

TEST(JsonObject, WritesThroughIteratorsReachTheValues) {
    Json j = tool::json_loads(R"({"a": 1, "b": 2})");
    for (auto it = j.begin(); it != j.end(); ++it) it.value() = it.value().get<int>() * 10;
    for (auto& [k, v] : j.items()) v = v.get<int>() + 1;
    EXPECT_EQ(tool::json_dumps(j), R"({"a": 11, "b": 21})");
    expect_consistent(j);
}

TEST(JsonObject, ManyDistinctKeysTakeLinearTime) {
    // 200,000 keys read and set one by one. The yardstick is the same texts and numbers as an
    // array; keys searched in order cost many times that.
    constexpr int n = 200000;
    std::string object_text = "{", array_text = "[";
    for (int i = 0; i < n; ++i) {
        const std::string k = "\"k" + std::to_string(i) + "\"", v = std::to_string(i);
        object_text += (i ? ", " : "") + k + ": " + v;
        array_text += (i ? ", " : "") + k + ", " + v;
    }
    object_text += "}";
    array_text += "]";
    auto timed = [](const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::steady_clock::now() - start;
    };
    Json read, built = Json::object(), listed = Json::array();
    const auto yardstick = timed([&] {
        listed = tool::json_loads(array_text);
        for (int i = n; i-- > 0;) listed.push_back("k" + std::to_string(i));
    });
    const auto took = timed([&] {
        read = tool::json_loads(object_text);
        for (int i = n; i-- > 0;) built["k" + std::to_string(i)] = i;
    });
    ASSERT_EQ(read.size(), static_cast<size_t>(n));
    EXPECT_EQ(read.begin().key(), "k0");
    for (int i = 0; i < n; i += 7) ASSERT_EQ(read.at("k" + std::to_string(i)), i);
    ASSERT_EQ(built.size(), static_cast<size_t>(n));
    EXPECT_EQ(built.begin().key(), "k" + std::to_string(n - 1));
    EXPECT_EQ(listed.size(), static_cast<size_t>(3 * n));
    EXPECT_LT(took, 10 * yardstick + std::chrono::seconds(2));
}
