// tool::Json objects: insertion order, the rule each way of adding has for a key already there,
// erasing that keeps the other keys in order and findable, and objects of many keys.
#include "tool/pyjson.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    for (int n : {5, 40}) {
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
            {"a range", [&](Json& j) { EXPECT_EQ(j.erase(j.find(second), j.find(last)).key(), last); },
             {first, last}},
            {"all", [&](Json& j) { j.erase(j.begin(), j.end()); }, {}},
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
