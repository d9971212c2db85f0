// The ABI work item: the inventory of one side, the pairing by file name, the differences with a
// stand-in comparison, the failure guard for unusable work directories, and a whole run over
// two releases of one source package with the real library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "ovdata/const.hpp"
#include "ovdata/database.hpp"
#include "ovdata/handler.hpp"
#include "ovdata/handler_abi_internal.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/repo.hpp"
#include "ovdata/singleton.hpp"
#include "store_support.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"

namespace {

using ovdata::DataBase;
using ovdata::FileHolder;
using ovdata::FileHolderPtr;
using ovdata::Option;
using ovdata::So;
using ovdata::SoDict;
using ovdata::SoPair;
using storetest::LogTap;
using storetest::rows_of;
using testsupport::TempDir;
using tool::Json;
using Line = std::pair<std::string, std::string>;
using Lines = std::vector<Line>;

/// The process's ABI front, in a directory that lives as long as the process; the handler
/// module is loaded.
DataBase& abi_front() {
    // The lambda runs once, on the first call, so log file, pool and singleton are set up a single
    // time and in that order. Later calls hand back the same front, which is why id counters carry
    // over from one test to the next.
    static DataBase* front = [] {
        storetest::collection_log_file();
        storetest::prepare_pool();
        // Allocated with new and not deleted here, so the TempDir destructor does not run and the
        // three database paths outlive the test that happened to call first.
        auto* dir = new TempDir("abifront");
        return &ovdata::singleton<DataBase>(*dir / "out/ova.sqlite", *dir / "out/ovb.sqlite",
                                            *dir / "out/ova-ovb.sqlite");
    }();
    // Sits outside the static initialiser and so runs on each call; loading the handler again must
    // stay harmless.
    ovdata::load_handler();
    return *front;
}

/// Where counter `id_type` stands now (a reservation of length 0 takes nothing).
int64_t counter(int id_type) { return abi_front().get_ids(id_type, 0).first; }

/// A payload entry as the reader lists it; a link when `target` is given.
FileHolderPtr entry(const std::string& name, const std::string& pkg, const std::optional<std::string>& target = {}) {
    // The mode decides what the inventory sees: 0120777 carries the POSIX symlink type bits,
    // 0100755 those of a regular executable file. The link text is set separately, and just for
    // links.
    auto h = std::make_shared<FileHolder>(name, 0, 0, nullptr, target ? 0120777 : 0100755, 0, 0, pkg);
    if (target) h->set_link_to(*target);
    return h;
}

// ---- Shared-object inventory ------------------------------------------------------------------------

struct SoExpect {
    std::string so_name, path, pkg;
    int real;  // place of the record whose id is real_so_id; -1 for null
};

// The order of `expect` matters: row i must be the i-th record of the map and own the i-th id of
// the reserved block. `real` uses the same places, so a row can point forward to a record listed
// after it.
struct SoCase {
    const char* name;
    std::vector<FileHolderPtr> holders;
    std::vector<SoExpect> expect;
};

// Checks names, order, ids and link resolution together, for both sides. In the chain case
// libfoo.so leads through libfoo.so.1 to libfoo.so.1.2 at place 2, so with a counter at 10 all
// three records get real id 12. Cyclic or unmatched links keep a null real id but still take an id
// of their own.
TEST(AbiInventory, SharedObjectMaps) {
    abi_front();
    const std::vector<SoCase> cases = {
        {"empty", {}, {}},
        {"same name in two directories: the later entry, the first place",
         {entry("/usr/lib64/libfoo.so.1", "a.rpm"), entry("/usr/lib/libfoo.so.1", "b.rpm")},
         {{"libfoo.so.1", "/usr/lib/libfoo.so.1", "b.rpm", 0}}},
        {"link to its own file name is dropped",
         {entry("/usr/lib64/libfoo.so", "a.rpm", "../lib/libfoo.so"), entry("/usr/lib64/libbar.so.1", "a.rpm")},
         {{"libbar.so.1", "/usr/lib64/libbar.so.1", "a.rpm", 0}}},
        {"chain stored before its target",
         {entry("/usr/lib64/libfoo.so", "d.rpm", "libfoo.so.1"),
          entry("/usr/lib64/libfoo.so.1", "a.rpm", "libfoo.so.1.2"), entry("/usr/lib64/libfoo.so.1.2", "a.rpm")},
         {{"libfoo.so", "/usr/lib64/libfoo.so", "d.rpm", 2},
          {"libfoo.so.1", "/usr/lib64/libfoo.so.1", "a.rpm", 2},
          {"libfoo.so.1.2", "/usr/lib64/libfoo.so.1.2", "a.rpm", 2}}},
        {"absolute target in another directory resolves by file name",
         {entry("/usr/lib/libq.so.1", "a.rpm"), entry("/usr/lib64/libq.so", "a.rpm", "/usr/lib/libq.so.1")},
         {{"libq.so.1", "/usr/lib/libq.so.1", "a.rpm", 0}, {"libq.so", "/usr/lib64/libq.so", "a.rpm", 0}}},
        {"unresolvable targets stay null",
         {entry("/usr/lib64/libbar.so", "a.rpm", "libbar.so.9"), entry("/usr/lib64/libz.so", "a.rpm", "../share/z.txt"),
          entry("/usr/lib64/libe.so", "a.rpm", "dir/")},
         {{"libbar.so", "/usr/lib64/libbar.so", "a.rpm", -1},
          {"libz.so", "/usr/lib64/libz.so", "a.rpm", -1},
          {"libe.so", "/usr/lib64/libe.so", "a.rpm", -1}}},
        {"a cycle of links ends, null",
         {entry("/l/liba.so", "a.rpm", "libb.so"), entry("/l/libb.so", "a.rpm", "liba.so"),
          entry("/l/libc.so", "a.rpm", "liba.so"), entry("/l/libd.so.1", "a.rpm")},
         {{"liba.so", "/l/liba.so", "a.rpm", -1},
          {"libb.so", "/l/libb.so", "a.rpm", -1},
          {"libc.so", "/l/libc.so", "a.rpm", -1},
          {"libd.so.1", "/l/libd.so.1", "a.rpm", 3}}},
    };
    for (int role : {ovdata::ROLE::V1, ovdata::ROLE::V2}) {
        // Role and table are combined into one counter key, so the two sides number their shared
        // objects independently.
        const int id_type = role | ovdata::TAB::SO;
        for (const SoCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " role " + std::to_string(role));
            // Counters belong to the process and have been moved by earlier tests, so expected ids
            // are offsets from this reading instead of fixed numbers.
            const int64_t before = counter(id_type);
            const SoDict dict = ovdata::_create_so_dict(c.holders, role);
            // Ids are taken for surviving records, not for input entries: two entries with the
            // same file name use one id, and a link dropped for naming itself uses none.
            EXPECT_EQ(counter(id_type), before + static_cast<int64_t>(c.expect.size()));
            // ASSERT rather than EXPECT, because the loop below indexes c.expect with the map's
            // own length and would run past its end on a mismatch.
            ASSERT_EQ(dict.size(), c.expect.size());
            size_t i = 0;
            for (const auto& [key, so] : dict) {
                const SoExpect& e = c.expect[i];
                EXPECT_EQ(key, e.so_name);
                EXPECT_EQ(so.so_id(), before + static_cast<int64_t>(i));
                EXPECT_EQ(so.path(), e.path);
                // Turns a place into an id: -1 becomes null, any other place is added to the start
                // of the block. A regular file points at itself, so its real id equals its own id.
                const std::optional<int64_t> real = e.real < 0 ? std::nullopt : std::optional<int64_t>(before + e.real);
                EXPECT_EQ(so.real_so_id(), real) << key;
                // The column order is that of the so_id table as queried in the whole run: id,
                // package, repo, name, real id. The repo column is null here.
                EXPECT_EQ(so.values(), Json::array({before + static_cast<int64_t>(i), e.pkg, nullptr, e.so_name,
                                                    real ? Json(*real) : Json(nullptr)}));
                ++i;
            }
        }
    }
}

// A link keeps its target twice: link_to holds the bare file name, which is what resolution looks
// up, and link_to_path holds the text as packaged, "../lib" included. A regular file has neither.
TEST(AbiInventory, LinkFieldsKeepTheTargetText) {
    abi_front();
    const SoDict dict = ovdata::_create_so_dict({entry("/usr/lib64/libfoo.so", "a.rpm", "../lib/libfoo.so.1"),
                                                 entry("/usr/lib/libfoo.so.1", "a.rpm")},
                                                ovdata::ROLE::V1);
    const So& link = dict.at("libfoo.so");
    EXPECT_TRUE(link.is_link());
    EXPECT_EQ(link.link_to(), "libfoo.so.1");
    EXPECT_EQ(link.link_to_path(), "../lib/libfoo.so.1");
    const So& file = dict.at("libfoo.so.1");
    EXPECT_FALSE(file.is_link());
    EXPECT_EQ(file.link_to(), std::nullopt);
    EXPECT_EQ(file.link_to_path(), std::nullopt);
}

TEST(AbiInventory, CommandLists) {
    abi_front();
    for (int role : {ovdata::ROLE::V1, ovdata::ROLE::V2}) {
        const int id_type = role | ovdata::TAB::CMD;
        int64_t before = counter(id_type);
        // An empty payload must leave the counter where it was, so a side without commands causes
        // no gap in the ids.
        EXPECT_TRUE(ovdata::_create_command_list({}, role).empty());
        EXPECT_EQ(counter(id_type), before);
        // Commands are keyed by file name, as shared objects are. /usr/bin/foo and /usr/sbin/foo
        // collapse into one record that keeps the first one's place but takes the package of the
        // later, b.rpm; three entries therefore use two ids.
        const auto cmds = ovdata::_create_command_list(
            {entry("/usr/bin/foo", "a.rpm"), entry("/usr/libexec/x/bar", "c.rpm"), entry("/usr/sbin/foo", "b.rpm")},
            role);
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].values(), Json::array({before, "foo", "b.rpm"}));
        EXPECT_EQ(cmds[1].values(), Json::array({before + 1, "bar", "c.rpm"}));
        EXPECT_EQ(counter(id_type), before + 2);
    }
}

// ---- Pairing ----------------------------------------------------------------------------------------

TEST(AbiPairing, NameComparisons) {
    // l1, l2 and l3 are the expected answers of the three comparison levels, each looser than the
    // one before. Level 1 wants equal names, level 2 equal text before the last ".so", and level 3
    // also accepts different version numbers in that text, as in libbar3.9 against libbar3.11.
    struct Row {
        const char *a, *b;
        bool l1, l2, l3;
    };
    const std::vector<Row> rows = {
        {"libfoo.so.1", "libfoo.so.1", true, true, true},
        {"libfoo.so.1.2", "libfoo.so.1.3", false, true, true},
        {"libbar.so", "libbar.so.5", false, true, true},
        {"libfoo.socket.so", "libfoo.socket.so.1", false, true, true},
        {"libbar3.9.so.1.0", "libbar3.11.so.1.0", false, false, true},
        {"libfoo-2.0.so", "libfoo-3.1.so", false, false, true},
        {"libfoo1.so", "libfoo22.so", false, false, true},
        {"libfoo.so.1", "libfoo.so.1x", false, true, true},  // after the last ".so" nothing counts
        {"libFoo.so", "libfoo.so", false, false, false},
        {"libfoo-a.so", "libfoo.so", false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(ovdata::_so_file_name_compare_level1(r.a, r.b), r.l1);
        EXPECT_EQ(ovdata::_so_file_name_compare_level2(r.a, r.b), r.l2);
        EXPECT_EQ(ovdata::_so_file_name_compare_level3(r.a, r.b), r.l3);
    }
    // A name without ".so" is simply unequal at level 1, but the two looser levels throw because
    // they have no place to cut. The bad name is tried once as the first argument and once as the
    // second.
    EXPECT_FALSE(ovdata::_so_file_name_compare_level1("libfoo", "libfoo.so"));
    EXPECT_THROW(ovdata::_so_file_name_compare_level2("libfoo", "libfoo.so"), tool::ValueError);
    EXPECT_THROW(ovdata::_so_file_name_compare_level3("libfoo.so", "libfoo"), tool::ValueError);
}

/// A map of records by name; a name ending in "@" is a link (the "@" dropped).
SoDict so_map(const std::vector<std::string>& names) {
    SoDict dict;
    // Ids are given by hand from 1 in each map and do not touch the database counters, which lets
    // the difference tests predict source and target ids from the position in the list.
    int64_t id = 1;
    // Taken by value because the "@" marker is cut off the copy before it serves as key, name and
    // path.
    for (std::string name : names) {
        const bool link = name.ends_with('@');
        if (link) name.pop_back();
        dict.set(name, So(id++, "p.rpm", std::nullopt, name, std::nullopt, "/usr/lib64/" + name, link,
                          link ? std::optional<std::string>("x") : std::nullopt, std::nullopt));
    }
    return dict;
}

// Each level runs over the source names still unpaired and takes the first target that fits and is
// still free. With libq1.so.1 and libq1.so.2 against libq1.so.3 and libq2.so, the first source
// takes libq1.so.3 at level 2, and the second is left to pair with libq2.so at level 3.
TEST(AbiPairing, MatchLevelByLevelGreedyInSourceOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> src, dst;
        std::vector<SoPair> pairs;
    };
    const std::vector<Case> cases = {
        {"source empty", {}, {"libfoo.so"}, {}},
        {"target empty", {"libfoo.so"}, {}, {}},
        {"only links", {"libfoo.so@", "libfoo.so.1@"}, {"libfoo.so", "libfoo.so.1"}, {}},
        {"identical names in source order",
         {"libb.so.1", "liba.so.2"},
         {"liba.so.2", "libb.so.1"},
         {{"libb.so.1", "libb.so.1"}, {"liba.so.2", "liba.so.2"}}},
        {"a source link never pairs; the file pairs at level 2",
         {"libx.so@", "libx.so.1"},
         {"libx.so"},
         {{"libx.so.1", "libx.so"}}},
        {"greedy loss at level 2", {"libfoo.so.1", "libfoo.so.2"}, {"libfoo.so.3"}, {{"libfoo.so.1", "libfoo.so.3"}}},
        {"level 1 before an earlier level-2 target",
         {"libfoo.so.2"},
         {"libfoo.so.1", "libfoo.so.2"},
         {{"libfoo.so.2", "libfoo.so.2"}}},
        {"loser at level 2 pairs at level 3",
         {"libq1.so.1", "libq1.so.2"},
         {"libq1.so.3", "libq2.so"},
         {{"libq1.so.1", "libq1.so.3"}, {"libq1.so.2", "libq2.so"}}},
        {"levels in order whatever the places",
         {"libbar3.9.so", "libfoo.so.1", "libbaz.so"},
         {"libbar3.11.so", "libfoo.so.2", "libbaz.so"},
         {{"libbaz.so", "libbaz.so"}, {"libfoo.so.1", "libfoo.so.2"}, {"libbar3.9.so", "libbar3.11.so"}}},
        {"case differs", {"libFoo.so"}, {"libfoo.so"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares a list, not a set, so the order of pairs is part of the rule: by level first,
        // then by source order within a level. Difference ids and log lines depend on that order.
        EXPECT_EQ(ovdata::_match(so_map(c.src), so_map(c.dst)), c.pairs);
    }
}

// ---- Differences with a stand-in comparison ---------------------------------------------------------

struct StubCall {
    // Fields follow the argument order of the comparison call: each shared object is followed by
    // the debug root of its own side, not both objects first.
    std::string so1, d1, so2, d2;
    friend bool operator==(const StubCall&, const StubCall&) = default;
};

/// Answers by the source object's file name; records every call.
struct Stub {
    // A nullopt answer plays a comparison that returned nothing at all, which is distinct from one
    // returning an empty object.
    std::map<std::string, std::optional<Json>> answers;
    std::vector<StubCall> calls;
    ovdata::SodiffCall fn() {
        // Captures `this`, so the Stub has to outlive the returned function. In the fixture it
        // does, being a member.
        return [this](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
            // The call is recorded before the lookup, because answers.at throws std::out_of_range
            // for a name nobody prepared; the unexpected call is then still in the list.
            calls.push_back({a, b, c, d});
            return answers.at(tool::ospath::basename(a));
        };
    }
};

Json ok(const Json& items) {
    return Json{{"retcode", 0}, {"retmsg", ""}, {"retdata", items}, {"rettotal", Json::array()}};
}

class AbiDiffs : public ::testing::Test {
protected:
    // The front is needed even though the comparison is stubbed, since difference ids are reserved
    // through its counters.
    void SetUp() override {
        abi_front();
        // Relative forms of the two work directories: the paths given and logged are absolute.
        src = tool::ospath::relpath(dir / "w/ova", tool::ospath::abspath("."));
        dst = tool::ospath::relpath(dir / "w/ovb", tool::ospath::abspath("."));
        tool::fs::makedirs(dir / "w/ova", 0777, true);
        tool::fs::makedirs(dir / "w/ovb", 0777, true);
    }
    // Builds the expected absolute path from a path without its leading slash: the record's
    // "/usr/lib64/liba.so" must end up as <dir>/w/ova/usr/lib64/liba.so, that is, below the work
    // directory and not at the system root.
    std::string abs_src(const std::string& rel) const { return dir / ("w/ova/" + rel); }
    std::string abs_dst(const std::string& rel) const { return dir / ("w/ovb/" + rel); }
    TempDir dir{"abidiffs"};
    std::string src, dst;
    Stub stub;
};

// Without a single pair the result is nullopt, not an empty list; an empty list means that pairs
// existed but gave no records. The four calls reach this through an empty target, an empty source,
// a source with links alone, and names that match at no level.
TEST_F(AbiDiffs, NoPairNoLogNoCallNoIds) {
    const int64_t before = counter(ovdata::TAB::SODIFF);
    LogTap tap;
    EXPECT_EQ(ovdata::_get_diffs(src, dst, so_map({}), so_map({"libfoo.so"}), stub.fn()), std::nullopt);
    EXPECT_EQ(ovdata::_get_diffs(src, dst, so_map({"libfoo.so"}), so_map({}), stub.fn()), std::nullopt);
    EXPECT_EQ(ovdata::_get_diffs(src, dst, so_map({"libfoo.so@"}), so_map({"libfoo.so"}), stub.fn()), std::nullopt);
    EXPECT_EQ(ovdata::_get_diffs(src, dst, so_map({"liba.so"}), so_map({"libb.so"}), stub.fn()), std::nullopt);
    EXPECT_TRUE(tap.lines().empty());
    EXPECT_TRUE(stub.calls.empty());
    EXPECT_EQ(counter(ovdata::TAB::SODIFF), before);
}

// Covers no answer, an object without a return code, a non-zero return code, and a success with no
// items. None of them stops the remaining pairs or takes an id, and the result is an empty list
// because pairs did exist.
TEST_F(AbiDiffs, FailedCallsLogAndReserveNothing) {
    stub.answers = {{"liba.so", std::nullopt},
                    {"libb.so", Json::object()},
                    {"libc.so", Json{{"retcode", 3}, {"retmsg", "cannot read it"}}},
                    {"libd.so", ok(Json::array())}};
    const int64_t before = counter(ovdata::TAB::SODIFF);
    LogTap tap;
    // The target names are given in reverse, so the match line below shows that pairs follow the
    // source order.
    auto diffs = ovdata::_get_diffs(src, dst, so_map({"liba.so", "libb.so", "libc.so", "libd.so"}),
                                    so_map({"libd.so", "libc.so", "libb.so", "liba.so"}), stub.fn());
    ASSERT_TRUE(diffs);
    EXPECT_TRUE(diffs->empty());
    EXPECT_EQ(counter(ovdata::TAB::SODIFF), before);
    const Lines lines = tap.lines();
    // One match line, then a command line and a timing line for each of the four pairs, then three
    // warnings: 12 in all. The warning follows its pair's timing line, which puts them at 3, 6 and
    // 9 and leaves the last pair with 10 and 11.
    ASSERT_EQ(lines.size(), 1u + 4 * 2 + 3) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              (Line{"DEBUG", "match: { (liba.so  vs  liba.so ) (libb.so  vs  libb.so ) (libc.so  vs  libc.so )"
                             " (libd.so  vs  libd.so ) }"}));
    // Neither side has usr/lib/debug: both roots empty.
    const std::string cmd_a = "abidiff " + abs_src("usr/lib64/liba.so") + " " + abs_dst("usr/lib64/liba.so") +
                              " --d1  --d2 ";
    EXPECT_EQ(lines[1], (Line{"DEBUG", cmd_a}));
    EXPECT_EQ(lines[2].first, "DEBUG");
    // The time varies, so just the fixed ends of the line are compared; the whole-minute part is
    // 0.0 as long as the stubbed call takes under a minute.
    EXPECT_TRUE(lines[2].second.starts_with("spends 0.0 minutes and ")) << lines[2].second;
    EXPECT_TRUE(lines[2].second.ends_with(" seconds for calling " + cmd_a)) << lines[2].second;
    EXPECT_EQ(lines[3], (Line{"WARNING", "liovabidiff error: vidadizuruvu.sodiff return None"}));
    // An empty object is reported with the same words as no answer at all.
    EXPECT_EQ(lines[6], (Line{"WARNING", "liovabidiff error: vidadizuruvu.sodiff return None"}));
    EXPECT_EQ(lines[9], (Line{"WARNING", "liovabidiff error: cannot read it"}));
    EXPECT_EQ(lines[11].first, "DEBUG");  // libd: success without items, no warning
    EXPECT_EQ(stub.calls.size(), 4u);
    EXPECT_EQ(stub.calls[0], (StubCall{abs_src("usr/lib64/liba.so"), "", abs_dst("usr/lib64/liba.so"), ""}));
}

TEST_F(AbiDiffs, SuccessWithAMessageWarnsOnceAndKeepsTheRecords) {
    // The library compared the pair without debug information and says why in "retmsg".
    Json answer = ok(Json::array({Json::array({"removed_func", "liba.so", "f1", "f1", "", "removed"})}));
    // With return code 0 a message is not a failure: it is logged as "warning:" where a failed
    // call logs "error:", and the records that came with it are kept.
    answer["retmsg"] = "compared without debug information: /w/liba.so: could not find alternate debug info";
    stub.answers = {{"liba.so", answer}};
    LogTap tap;
    auto diffs = ovdata::_get_diffs(src, dst, so_map({"liba.so"}), so_map({"liba.so"}), stub.fn());
    ASSERT_TRUE(diffs);
    ASSERT_EQ(diffs->size(), 1u);
    // Three ids go in front of the library's item, so its third element, the function name, lands
    // at index 5 of the stored row.
    EXPECT_EQ(diffs->front().values()[5], "f1");
    // Match, command and timing lines are all DEBUG. Filtering them out lets the equality below
    // show that exactly one warning was written.
    Lines warnings;
    for (const Line& l : tap.lines())
        if (l.first != "DEBUG") warnings.push_back(l);
    EXPECT_EQ(warnings, (Lines{{"WARNING", "liovabidiff warning: compared without debug information: /w/liba.so: "
                                           "could not find alternate debug info"}}));
}

// Follows items from two pairs into stored rows. Each row is a new id, the source id and the
// target id, then the first six fields of the item. An empty old or new signature becomes null,
// and the seventh field "extra" is dropped.
TEST_F(AbiDiffs, RecordsNumberedInPairOrderInOneBlock) {
    const Json items_a = Json::array({Json::array({"removed_func", "liba.so", "f1", "function int f1()", "", "gone"}),
                                      Json::array({"added_func", "liba.so", "f2", "", "function int f2()", "new"})});
    const Json items_b = Json::array({Json::array({"changed_func", "libb.so.1", "g", "old g", "new g", "changed"}),
                                      Json::array({"removed_var", "libb.so.1", "v", "int v", "", "gone", "extra"}),
                                      Json::array({"added_var", "libb.so.1", "w", "", "int w", "new"})});
    stub.answers = {{"liba.so", ok(items_a)}, {"libb.so.1", ok(items_b)}};
    // As in the example of a block beginning at 41, when this process has not gone past it.
    if (counter(ovdata::TAB::SODIFF) < 41) abi_front().get_ids(ovdata::TAB::SODIFF, 41 - counter(ovdata::TAB::SODIFF));
    // Read after the possible jump to 41, so that it is the first id the call will hand out.
    const int64_t begin = counter(ovdata::TAB::SODIFF);
    SoDict d1 = so_map({"libb.so.1", "liba.so"});              // ids 1, 2
    // The link libz.so takes id 2 though it never pairs, which leaves libb.so.2 with id 3. The
    // expected rows thus show that the record's own id is stored, not its place among the paired
    // files.
    SoDict d2 = so_map({"liba.so", "libz.so@", "libb.so.2"});  // ids 1, 2, 3
    auto diffs = ovdata::_get_diffs(src, dst, d1, d2, stub.fn());
    ASSERT_TRUE(diffs);
    ASSERT_EQ(diffs->size(), 5u);
    // liba pairs at level 1, before libb's level-2 pair.
    const std::vector<Json> expect = {
        Json::array({begin, 2, 1, "removed_func", "liba.so", "f1", "function int f1()", nullptr, "gone"}),
        Json::array({begin + 1, 2, 1, "added_func", "liba.so", "f2", nullptr, "function int f2()", "new"}),
        Json::array({begin + 2, 1, 3, "changed_func", "libb.so.1", "g", "old g", "new g", "changed"}),
        Json::array({begin + 3, 1, 3, "removed_var", "libb.so.1", "v", "int v", nullptr, "gone"}),
        Json::array({begin + 4, 1, 3, "added_var", "libb.so.1", "w", nullptr, "int w", "new"}),
    };
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ((*diffs)[i].values(), expect[i]) << i;
    // Two items from liba and three from libb move the counter by five, with no id lost between
    // the pairs.
    EXPECT_EQ(counter(ovdata::TAB::SODIFF), begin + 5);
}

// A debug root on one side alone would make the comparison uneven, so both arguments stay empty
// until both directories exist. The first call has the directory under ova alone, the second under
// both.
TEST_F(AbiDiffs, DebugRootsOnlyWhenBothSidesHaveThem) {
    stub.answers = {{"liba.so", ok(Json::array())}};
    tool::fs::makedirs(dir / "w/ova/usr/lib/debug", 0777, true);
    (void)ovdata::_get_diffs(src, dst, so_map({"liba.so"}), so_map({"liba.so"}), stub.fn());
    tool::fs::makedirs(dir / "w/ovb/usr/lib/debug", 0777, true);
    // Opened after the first call, so index 0 is the second call's match line and index 1 its
    // command line.
    LogTap tap;
    (void)ovdata::_get_diffs(src, dst, so_map({"liba.so"}), so_map({"liba.so"}), stub.fn());
    ASSERT_EQ(stub.calls.size(), 2u);
    EXPECT_EQ(stub.calls[0].d1, "");
    EXPECT_EQ(stub.calls[0].d2, "");
    EXPECT_EQ(stub.calls[1], (StubCall{abs_src("usr/lib64/liba.so"), abs_src("usr/lib/debug"),
                                       abs_dst("usr/lib64/liba.so"), abs_dst("usr/lib/debug")}));
    EXPECT_EQ(tap.lines().at(1).second, "abidiff " + abs_src("usr/lib64/liba.so") + " " + abs_dst("usr/lib64/liba.so") +
                                            " --d1 " + abs_src("usr/lib/debug") + " --d2 " + abs_dst("usr/lib/debug"));
}

TEST_F(AbiDiffs, PathsLeavingTheWorkDirectoryAreNotCompared) {
    // An answer with a record is prepared for libb.so, so a comparison that wrongly went ahead
    // would show up as a difference.
    stub.answers = {{"libb.so", ok(Json::array({Json::array({"k", "f", "n", "a", "b", "c"})}))}};
    SoDict d1, d2;
    // The second ".." already climbs out of the work directory once the path is joined to it, and
    // the remaining ones take it further up.
    d1.set("liba.so", So(1, "p.rpm", std::nullopt, "liba.so", std::nullopt, "/usr/../../../../../../etc/liba.so", false,
                         std::nullopt, std::nullopt));
    d1.set("libb.so", So(2, "p.rpm", std::nullopt, "libb.so", std::nullopt, "/usr/lib64/libb.so", false, std::nullopt,
                         std::nullopt));
    d2 = so_map({"liba.so", "libb.so"});
    // A link inside the tree that leads out of it counts as outside too.
    tool::fs::makedirs(dir / "w/ovb/usr", 0777, true);
    // The path of the target libb.so looks as if it lay inside the tree; following this link
    // reveals that it does not. Comparing the text of the path alone would let it through.
    ASSERT_EQ(::symlink("/usr/lib64", (dir / "w/ovb/usr/lib64").c_str()), 0);
    LogTap tap;
    auto diffs = ovdata::_get_diffs(src, dst, d1, d2, stub.fn());
    EXPECT_TRUE(stub.calls.empty());
    ASSERT_TRUE(diffs);
    EXPECT_TRUE(diffs->empty());
    const Lines lines = tap.lines();
    // The match line plus one warning for each pair. No command or timing line appears, since the
    // check comes before the call. The target liba.so lies behind the link as well, yet that pair
    // warns once, naming its source path.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], (Line{"WARNING", "liovabidiff error: path outside work directory: " +
                                             tool::ospath::normpath(abs_src("usr/../../../../../../etc/liba.so"))}));
    EXPECT_EQ(lines[2],
              (Line{"WARNING", "liovabidiff error: path outside work directory: " + abs_dst("usr/lib64/libb.so")}));
}

// Minutes come from a floored division by 60 and seconds from the remainder, both written as
// Python floats. 75.5 gives 1.0 and 15.5; -0.5 floors to -1.0 minutes and leaves 59.5 seconds,
// which C++ truncation would not give.
TEST(AbiDiffTiming, SpendLineAsPythonWritesIt) {
    const std::vector<std::pair<double, std::string>> rows = {
        {75.5, "1.0 minutes and 15.5 seconds"},     {5.9e-06, "0.0 minutes and 5.9e-06 seconds"},
        {0.0, "0.0 minutes and 0.0 seconds"},       {120.0, "2.0 minutes and 0.0 seconds"},
        {3601.25, "60.0 minutes and 1.25 seconds"}, {-0.5, "-1.0 minutes and 59.5 seconds"},
    };
    for (const auto& [elapsed, text] : rows)
        EXPECT_EQ(ovdata::_spend_line(elapsed, "abidiff x"), "spends " + text + " for calling abidiff x") << elapsed;
}

// ---- The failure guard for work directories (in a child, which the guard ends) ----------------------

class AbiGuardDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fast style forks the running process, so the child inherits the front and the Option
        // values set below without running SetUp again.
        GTEST_FLAG_SET(death_test_style, "fast");
        abi_front();
        // Options are static and shared by the whole process, so they are set anew for each test;
        // a test may change them, as the one with equal release names does.
        Option::tmp_dir = dir / "tmp";
        Option::src_os_name = "ova";
        Option::dst_os_name = "ovb";
        tool::fs::makedirs(dir / "tmp", 0777, true);
    }
    /// Every path below the test's directory.
    std::set<std::string> tree() const {
        // A snapshot of paths without the test directory's prefix, held in a set so that the
        // iteration order of the file system does not matter. It notices entries added or removed,
        // not changed contents.
        std::set<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            out.insert(e.path().string().substr(dir.path().size()));
        return out;
    }
    /// Runs handle_diff for `source` in a child; its one error line.
    std::string fails(const std::string& source) {
        // The tap is opened in the parent before the child starts and must pick up what the child
        // logs. If handle_diff returned instead of ending the process, the child would leave with
        // 0 and the expected exit code 1 would not be met.
        LogTap tap;
        EXPECT_EXIT(
            {
                ovdata::handle_diff(source, ovdata::RpmMap{}, ovdata::RpmMap{});
                _exit(0);
            },
            testing::ExitedWithCode(1), "");
        const Lines lines = tap.lines();
        // The error line, then the one naming the log.
        EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        // EXPECT_EQ above does not stop the function, and back() on an empty vector is undefined,
        // so the case without lines leaves early.
        if (lines.empty()) return "";
        EXPECT_EQ(lines.back(), Lines::value_type("INFO", "log file path: " + storetest::collection_log_file()));
        EXPECT_EQ(lines[0].first, "ERROR");
        return lines[0].second;
    }
    TempDir dir{"abiguard"};
};

TEST_F(AbiGuardDeathTest, ExistingWorkDirectory) {
    tool::fs::makedirs(dir / "tmp/abiwork/ova", 0777, false);
    // Taken after the colliding directory is made. The later comparison shows that the guard
    // neither removes a directory it did not create nor leaves the second side's directory behind.
    const auto before = tree();
    EXPECT_EQ(fails("abiwork"), "handle_diff failed for package abiwork in work directories: FileExistsError: "
                                "[Errno 17] File exists: '" +
                                    dir / "tmp/abiwork/ova" + "'");
    EXPECT_EQ(tree(), before);
    // Equal release names fail at the second directory, after making the first.
    Option::dst_os_name = "ova";
    // Both sides now map to tmp/other/ova: creating it for the source succeeds, and creating it
    // again for the target reports that it exists.
    const std::string line = fails("other");
    EXPECT_TRUE(line.ends_with("File exists: '" + dir / "tmp/other/ova" + "'")) << line;
}

TEST_F(AbiGuardDeathTest, UnusableSourceNames) {
    const auto before = tree();
    // An empty name or "." would mean the temporary directory itself, ".." and "../escape" lead
    // out of it, and "a/b" nests. The last one passes its length, as the string would otherwise
    // end at the NUL byte.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                                    std::string("a/b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string line = fails(name);
        EXPECT_TRUE(line.starts_with("handle_diff failed for package ")) << line;
        EXPECT_NE(line.find(" in work directories: ValueError: source package name unusable as a directory name: "),
                  std::string::npos)
            << line;
        // The snapshot starts one level above the temporary directory, so a directory made through
        // ".." or "../escape" would be seen as well.
        EXPECT_EQ(tree(), before);
    }
}

// ---- A whole run ------------------------------------------------------------------------------------

TEST(AbiRun, TwoReleasesOfOneSourcePackage) {
    TempDir dir("abirun");
    DataBase& front = abi_front();
    Option::tmp_dir = dir / "tmp";
    Option::src_os_name = "ova";
    Option::dst_os_name = "ovb";
    Option::arch = "x86_64";
    Option::skip_src_rpms = {};
    // Each side's binary and debug packages in directories of their own.
    const std::map<std::string, std::string> side_dir = {{"1.0", "ova"}, {"2.0", "ovb"}};
    for (const std::string& rpm : testsupport::fixture_rpms("ovabi")) {
        const std::string file = tool::ospath::basename(rpm);
        // The release is read from the file name: abiwork-1.0-1.ov1.x86_64.rpm contains "-1.0-"
        // and goes to ova, whatever lacks it goes to ovb.
        const std::string version = file.find("-1.0-") != std::string::npos ? "1.0" : "2.0";
        const bool debug = file.find("-debuginfo-") != std::string::npos;
        const std::string target = dir / (side_dir.at(version) + (debug ? "-debug/" : "/") + file);
        tool::fs::makedirs(tool::ospath::dirname(target), 0777, true);
        std::filesystem::create_symlink(rpm, target);
    }
    Option::src_repo = dir / "ova";
    Option::dst_repo = dir / "ovb";
    Option::src_debug_repo = dir / "ova-debug";
    Option::dst_debug_repo = dir / "ovb-debug";

    // Read before the run, since the front is shared with earlier tests; the queries use these
    // values to pick out this run's rows and to turn ids into places.
    const int64_t so1 = counter(ovdata::ROLE::V1 | ovdata::TAB::SO), so2 = counter(ovdata::ROLE::V2 | ovdata::TAB::SO);
    const int64_t cmd1 = counter(ovdata::ROLE::V1 | ovdata::TAB::CMD);
    front.ready();
    LogTap tap;
    ovdata::mirrorkeeper().travel(ovdata::TASK::ABI, ovdata::AbiWork(ovdata::handle_diff));
    // The front is closed before the queries, which open the database files by path.
    front.close();

    const std::string db1 = front.manager().db1().db_path(), db2 = front.manager().db2().db_path();
    const std::string diff_db = front.manager().db_diff().db_path();
    const std::string q = "SELECT so_id, pkg_name, repo, so_name, real_so_id FROM so_id WHERE so_id >= ";
    const Json rows1 = rows_of(db1, q + std::to_string(so1) + " ORDER BY so_id");
    const Json rows2 = rows_of(db2, q + std::to_string(so2) + " ORDER BY so_id");
    // Names with the row's place and the place of its real object.
    auto by_name = [](const Json& rows, int64_t first) {
        // Maps each name to its package, its place in the block, and the place of its real object.
        // Subtracting the first id makes the expectations independent of where the counters stood.
        std::map<std::string, std::tuple<std::string, int64_t, Json>> out;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], first + static_cast<int64_t>(i));  // one block
            EXPECT_EQ(rows[i][2], nullptr);
            out[rows[i][3]] = {rows[i][1], rows[i][0].get<int64_t>() - first,
                               rows[i][4].is_null() ? Json(nullptr) : Json(rows[i][4].get<int64_t>() - first)};
        }
        return out;
    };
    const auto side1 = by_name(rows1, so1), side2 = by_name(rows2, so2);
    ASSERT_EQ(side1.size(), 3u) << rows1.dump();
    ASSERT_EQ(side2.size(), 3u) << rows2.dump();
    const int64_t real1 = std::get<1>(side1.at("libwork.so.1.0.0"));
    const int64_t real2 = std::get<1>(side2.at("libwork.so.1.1.0"));
    EXPECT_EQ(std::get<0>(side1.at("libwork.so.1.0.0")), "abiwork-1.0-1.ov1.x86_64.rpm");
    EXPECT_EQ(std::get<0>(side1.at("libwork.so")), "abiwork-devel-1.0-1.ov1.x86_64.rpm");
    EXPECT_EQ(std::get<0>(side2.at("libwork.so.1")), "abiwork-2.0-1.ov1.x86_64.rpm");
    // All three names end at the regular file, itself included. libwork.so comes from the devel
    // package while its target is in the main one, so resolution has to work across packages of a
    // side.
    for (const char* name : {"libwork.so.1.0.0", "libwork.so.1", "libwork.so"})
        EXPECT_EQ(std::get<2>(side1.at(name)), real1);
    for (const char* name : {"libwork.so.1.1.0", "libwork.so.1", "libwork.so"})
        EXPECT_EQ(std::get<2>(side2.at(name)), real2);

    const Json cmds = rows_of(db1, "SELECT command_id, command, pkg_name FROM command WHERE command_id >= " +
                                       std::to_string(cmd1) + " ORDER BY command_id");
    ASSERT_EQ(cmds.size(), 2u) << cmds.dump();
    // Collected in a set because the order in which the payload lists the two commands is not part
    // of the expectation; that their ids are consecutive is.
    std::set<std::string> names;
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i][0], cmd1 + static_cast<int64_t>(i));
        EXPECT_EQ(cmds[i][2], "abiwork-1.0-1.ov1.x86_64.rpm");
        names.insert(cmds[i][1].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"abiwork-tool", "abiwork-helper"}));
    EXPECT_EQ(rows_of(db2, "SELECT count(*) FROM command WHERE pkg_name = 'abiwork-2.0-1.ov1.x86_64.rpm'"),
              Json::parse("[[2]]"));

    // Every difference of the one pair; the changed signature shows the debug roots were read.
    const Json diffs = rows_of(diff_db, "SELECT src_so_id, target_so_id, change_type, function_name FROM so_diff "
                                        "WHERE src_so_id = " +
                                            std::to_string(so1 + real1));
    // Change type and name together, as a set: a missing or additional kind of change fails the
    // comparison, while a repeated row would not.
    std::set<std::pair<std::string, std::string>> kinds;
    for (const auto& r : diffs) {
        // The target must be the real file of the second release, not one of the links that lead
        // to it.
        EXPECT_EQ(r[1], so2 + real2);
        kinds.emplace(r[2].get<std::string>(), r[3].get<std::string>());
    }
    EXPECT_EQ(kinds, (std::set<std::pair<std::string, std::string>>{
                         {"removed_func", "work_gone"}, {"changed_func", "work_sig"}, {"added_func", "work_new"}}));

    const std::string src_work = dir / "tmp/abiwork/ova", dst_work = dir / "tmp/abiwork/ovb";
    std::vector<std::string> mine;
    for (const auto& [level, msg] : tap.lines()) {
        EXPECT_NE(level, "WARNING") << msg;
        EXPECT_EQ(msg.find("devel-debuginfo"), std::string::npos) << msg;
        // Picks the lines whose number and order are fixed for this package. The "has nothing to
        // extract" lines are caught too, so that one of them would break the count of five below.
        if (msg.starts_with("match: ") || msg.starts_with("abidiff ") || msg == "abiwork handle diff done" ||
            msg.starts_with("abiwork-debuginfo extracted: ") || msg.ends_with("has nothing to extract"))
            mine.push_back(msg);
    }
    ASSERT_EQ(mine.size(), 5u) << testing::PrintToString(mine);
    EXPECT_TRUE(mine[0].starts_with("abiwork-debuginfo extracted: ['" + src_work + "/usr/lib/debug/"));
    EXPECT_TRUE(mine[1].starts_with("abiwork-debuginfo extracted: ['" + dst_work + "/usr/lib/debug/"));
    EXPECT_EQ(mine[2], "match: { (libwork.so.1.0.0  vs  libwork.so.1.1.0 ) }");
    EXPECT_EQ(mine[3], "abidiff " + src_work + "/usr/lib64/libwork.so.1.0.0 " + dst_work +
                           "/usr/lib64/libwork.so.1.1.0 --d1 " + src_work + "/usr/lib/debug --d2 " + dst_work +
                           "/usr/lib/debug");
    EXPECT_EQ(mine[4], "abiwork handle diff done");
    // A finished work item removes its own directory with both sides in it but leaves the
    // temporary directory, which other items use as well.
    EXPECT_FALSE(tool::ospath::lexists(dir / "tmp/abiwork"));
    EXPECT_TRUE(tool::ospath::isdir(dir / "tmp"));
}

// ---- Many work items at once ------------------------------------------------------------------------

/// Each side's binary and debug packages of `repos` in directories of their own below `base`.
void release_layout(const std::string& base, const std::vector<std::string>& repos) {
    for (const std::string& repo : repos) {
        for (const std::string& rpm : testsupport::fixture_rpms(repo)) {
            const std::string file = tool::ospath::basename(rpm);
            const std::string side = file.find("-1.0-") != std::string::npos ? "ova" : "ovb";
            const bool debug = file.find("-debuginfo-") != std::string::npos;
            const std::string target = base + "/" + side + (debug ? "-debug/" : "/") + file;
            // Runs again for each package, so an existing directory must be accepted. The link
            // below is stricter: create_symlink throws if the name is taken, so package file names
            // have to be unique across the repos.
            tool::fs::makedirs(tool::ospath::dirname(target), 0777, true);
            std::filesystem::create_symlink(rpm, target);
        }
    }
}

/// The rows of a run's three files with every id replaced by the package file and name it
/// stands for, sorted: what stays when id blocks go to the work items in another order.
Json rows_without_ids(const std::string& out) {
    Json result = Json::object();
    // One table per side, because the sides number independently and the same id can stand for
    // different objects in each.
    std::map<std::string, std::map<int64_t, std::string>> names;
    for (const std::string side : {"ova", "ovb"}) {
        const std::string db = out + "/" + side + ".sqlite";
        auto& by_id = names[side];
        const Json rows = rows_of(db, "SELECT so_id, pkg_name, so_name, real_so_id, repo FROM so_id");
        // Filled completely before the next loop, since a real id may belong to a row that comes
        // later. An entry reads like "abiwork-1.0-1.ov1.x86_64.rpm libwork.so.1.0.0".
        for (const auto& r : rows) by_id[r[0].get<int64_t>()] = r[1].get<std::string>() + " " + r[2].get<std::string>();
        std::vector<Json> sos;
        for (const auto& r : rows)
            sos.push_back(Json::array({by_id.at(r[0].get<int64_t>()),
                                       r[3].is_null() ? Json(nullptr) : Json(by_id.at(r[3].get<int64_t>())), r[4]}));
        std::sort(sos.begin(), sos.end());
        result[side + " so_id"] = sos;
        std::vector<Json> cmds;
        // Command ids are left out of the query, as no other table read here refers to them.
        for (const auto& r : rows_of(db, "SELECT command, pkg_name FROM command")) cmds.push_back(r);
        std::sort(cmds.begin(), cmds.end());
        result[side + " command"] = cmds;
    }
    std::vector<Json> diffs;
    // Each row is copied so that its two ids can be overwritten with names.
    for (Json r : rows_of(out + "/ova-ovb.sqlite", "SELECT src_so_id, target_so_id, change_type, file, function_name, "
                                                   "src_function, target_function, change FROM so_diff")) {
        // Source ids are looked up on the ova side and target ids on the ovb side. at() throws for
        // an id without a shared-object row, so a dangling reference cannot go unnoticed.
        r[0] = names["ova"].at(r[0].get<int64_t>());
        r[1] = names["ovb"].at(r[1].get<int64_t>());
        diffs.push_back(r);
    }
    std::sort(diffs.begin(), diffs.end());
    result["so_diff"] = diffs;
    return result;
}

TEST(AbiRunDeathTest, ManyWorkersGiveTheRowsOfTwoWorkers) {
    // Each run in a fresh process of its own: the pool is sized once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program again and runs this test from its beginning to
    // reach the child's statement. The environment variable hands the child the parent's
    // directory, so it does not build a second layout.
    static const char* kBase = "TARNIXER_TEST_ABI_RUNS";
    // Set in the parent alone and held until the test ends, so the directory is still there when
    // the rows are read; a child leaves it null and removes nothing.
    std::unique_ptr<TempDir> made;
    std::string base;
    if (const char* env = ::getenv(kBase)) {
        base = env;
    } else {
        made = std::make_unique<TempDir>("abiruns");
        base = made->path();
        ::setenv(kBase, base.c_str(), 1);
        release_layout(base, {"ovabi", "abidiff"});
    }
    for (int workers : {2, 8}) {
        // Databases and work directories carry the worker count in their names, so the second run
        // does not meet anything left by the first.
        const std::string out = base + "/out" + std::to_string(workers);
        // The pool size is set before the front and the handler are brought up, because it cannot
        // change afterwards. The front is closed before _exit, which skips destructors and would
        // not do it.
        EXPECT_EXIT(
            {
                Option::thread_pool_size = workers;
                Option::tmp_dir = base + "/tmp" + std::to_string(workers);
                Option::src_os_name = "ova";
                Option::dst_os_name = "ovb";
                Option::arch = "x86_64";
                Option::src_repo = base + "/ova";
                Option::dst_repo = base + "/ovb";
                Option::src_debug_repo = base + "/ova-debug";
                Option::dst_debug_repo = base + "/ovb-debug";
                storetest::collection_log_file();
                auto& front = ovdata::singleton<DataBase>(out + "/ova.sqlite", out + "/ovb.sqlite",
                                                          out + "/ova-ovb.sqlite");
                front.ready();
                ovdata::load_handler();
                ovdata::mirrorkeeper().travel(ovdata::TASK::ABI, ovdata::AbiWork(ovdata::handle_diff));
                front.close();
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    ::unsetenv(kBase);
    const Json two = rows_without_ids(base + "/out2");
    // Known sizes are checked first, because two empty runs would also be equal to each other.
    EXPECT_EQ(two["ova so_id"].size(), 3u + 7u);  // abiwork's three, abidemo's seven
    EXPECT_GE(two["so_diff"].size(), 3u + 6u);
    // Eight workers may reserve id blocks in another order than two, so the runs are compared
    // after ids have been replaced by names and rows sorted. A lost, doubled or wrongly linked row
    // still makes them differ.
    EXPECT_EQ(rows_without_ids(base + "/out8"), two);
}

}  // namespace
