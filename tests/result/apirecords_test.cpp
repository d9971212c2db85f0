#include "result/apirecords.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/spillfile.hpp"

using result::ApiRecords;
using tool::Json;

namespace {

Json record(const std::string& symbol, Json desc, const std::string& type = "changed") {
    return {
        {"symbol", symbol}, {"source rpm", "foo-1.src.rpm"}, {"change desc", std::move(desc)}, {"change type", type}};
}

/// Merges records as one mapping held in memory does: source -> name -> record, later wins.
void merge(Json& into, const std::string& source, const Json& records) {
    if (!into.contains(source)) into[source] = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it) into[source][it.key()] = it.value();
}

}  // namespace

TEST(ApiRecords, KeepsWhatAMappingInMemoryKeeps) {
    testsupport::TempDir dir("apirecords");
    ApiRecords store(dir.path());
    Json expected = Json::object();
    // Values a record may carry, byte for byte: bytes that are no UTF-8, other scripts, nested
    // descriptions in their order, null, numbers of every kind.
    const Json odd = {{"z first", ""}, {"a second", {1, -2, 3.5, 18446744073709551615ULL}}, {"n", nullptr}};
    struct Pair {
        std::string source;
        Json records;
    } pairs[] = {
        {"foo-1.src.rpm", {{"foo", record("foo", {{"size changed", ""}})}, {"bar", record("bar", "", "deleted")}}},
        {"other-2.src.rpm", Json::object()},
        // A second pair of the same source: "foo" takes the new record in its place, "baz" is new.
        {"foo-1.src.rpm", {{"foo", record("foo", odd)}, {"baz", record("b\xff\xfe\xe4\xb8\xad", "\xc3\xa9")}}},
        {"", {{"x", record("x", nullptr)}}},
    };
    for (const Pair& pair : pairs) {
        store.add(pair.source, pair.records);
        merge(expected, pair.source, pair.records);
    }
    EXPECT_EQ(tool::json_dumps(store.to_json()), tool::json_dumps(expected));
    EXPECT_EQ(store.to_json(), expected);
    EXPECT_EQ(*store.find("foo-1.src.rpm", "foo"), record("foo", odd));
    EXPECT_TRUE(store.contains("other-2.src.rpm")) << "a source without records is still filed";
    EXPECT_FALSE(store.contains("missing-1.src.rpm"));
    EXPECT_FALSE(store.find("other-2.src.rpm", "foo"));
    EXPECT_FALSE(store.find("missing-1.src.rpm", "foo"));

    // A record rewritten is what every later read sees, longer or shorter than before.
    store.put("foo-1.src.rpm", "foo", record("foo", std::string(5000, 'x')));
    store.put("foo-1.src.rpm", "bar", record("bar", ""));
    EXPECT_EQ(*store.find("foo-1.src.rpm", "foo"), record("foo", std::string(5000, 'x')));
    EXPECT_EQ(*store.find("foo-1.src.rpm", "bar"), record("bar", ""));
    EXPECT_EQ(store.find("foo-1.src.rpm", "baz")->at("symbol"), "b\xff\xfe\xe4\xb8\xad");
    EXPECT_THROW(store.put("foo-1.src.rpm", "never", record("never", "")), tool::KeyError);
    EXPECT_THROW(store.put("missing-1.src.rpm", "foo", record("foo", "")), tool::KeyError);
    EXPECT_THROW(store.add("foo-1.src.rpm", Json::array()), tool::TypeError);

    // The records live in an unnamed file: the folder shows nothing, and a moved store keeps them.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ApiRecords moved = std::move(store);
    EXPECT_EQ(moved.find("", "x"), record("x", nullptr));
}

TEST(ApiRecords, RecordsThatCannotBeWrittenFailTheAdd) {
    // A full disk: the add fails with the file system's error, not with a record left out.
    tool::fs::Fd full(::open("/dev/full", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    ApiRecords store(tool::fs::SpillFile(std::move(full), "/work/full"));
    store.add("empty-1.src.rpm", Json::object());
    try {
        store.add("foo-1.src.rpm", {{"foo", record("foo", "")}});
        FAIL() << "a record that went nowhere was taken";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOSPC);
        EXPECT_NE(std::string(e.what()).find("/work/full"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store.find("foo-1.src.rpm", "foo"));

    // A work folder that is not there: the first record says so; an empty store makes no file.
    testsupport::TempDir dir("apirecords");
    ApiRecords nowhere(dir / "gone");
    nowhere.add("empty-1.src.rpm", Json::object());
    try {
        nowhere.add("foo-1.src.rpm", {{"foo", record("foo", "")}});
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_NE(std::string(e.what()).find(dir / "gone"), std::string::npos) << e.what();
    }
}
