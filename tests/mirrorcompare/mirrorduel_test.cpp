/*
 * Checks how RepoCompare and its helper functions pair the packages of two repositories, order
 * those pairs into chains of work, and compare package groups, kernel configurations and header
 * APIs. The repositories are in-memory fakes: their maps are filled by hand, the RepoCompare
 * constructor then calls `pre` on both sides and compares the answers, and the tests call single
 * steps on the result. Pairing tests use stub packages told apart by pointer alone, while the
 * header tests unpack fixture RPMs below a temporary folder. Where work may run in parallel,
 * TARNIXER_PAIR_JOBS sets the number of jobs, and the runs with one job and with four are held
 * against each other.
 */
#include "mirrorcompare/mirrorduel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "collector/symbolpkg.hpp"
#include "logcapture.hpp"
#include "result/report/outcomewriter.hpp"
#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/mapping.hpp"

namespace fs = std::filesystem;
using mirrorcompare::PairList;
using mirrorcompare::PkgMap;
using mirrorcompare::Repo;
using mirrorcompare::RepoCompare;
using mirrorcompare::RpmPtr;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

using testsupport::EnvVar;

// The path does not exist, so a stub serves only where nothing is unpacked. Every call makes a new
// object, so two stubs differ even with the same tag, and the tables compare packages by pointer.
RpmPtr stub(const std::string& tag) {
    return std::make_shared<collector::BinaryRpm>("http://stub/" + tag + ".rpm", "/nonexistent");
}

// A repository whose `pre` answers a fixed architecture and counts level-map reads.
class FakeRepo : public Repo {
public:
    explicit FakeRepo(std::string answer = "x86_64")
        : Repo("/nonexistent", "http://fake/", 2, "origin_repo"), answer(std::move(answer)) {}
    // Ignores its argument. The count lets a test show that a constructor call failed before any
    // repository was read.
    std::string pre(const std::string&) override {
        ++pre_calls;
        return answer;
    }
    // Counts the read, then hands on to the real lookup, so the pairing sees the maps the test
    // filled in. The level indexes `reads` directly and must therefore lie between 0 and 3.
    const PkgMap& level_bin_rpms(int level) const override {
        ++reads[level];
        return Repo::level_bin_rpms(level);
    }
    std::string answer;
    int pre_calls = 0;
    // Mutable because the overridden lookup is const; one slot for each level from 0 to 3.
    mutable int reads[4] = {};
};

// Keeps the order of `items`, which matters because the expected pair lists depend on the order of
// the map entries.
PkgMap map_of(const std::vector<std::pair<std::string, RpmPtr>>& items) {
    PkgMap m;
    for (auto& [k, v] : items) m.set(k, v);
    return m;
}

// Returns the error code of the exception `fn` throws, or "none" when it returns normally. Only
// BaseCustomException is caught, so any other type leaves the helper and fails the test. `message`
// is written only on a catch, so a caller that reuses the string has to clear it first.
std::string code_of(const std::function<void()>& fn, std::string* message = nullptr) {
    try {
        fn();
    } catch (const tool::BaseCustomException& e) {
        if (message) *message = e.message;
        return e.code.str();
    }
    return "none";
}

}  // namespace

// The order of the result is part of the contract: names on both sides first, then those only in
// the origin, then those only in the target. In the second row "b" is shared and gives {B, B2},
// "a" gives {A, null} and "c" gives {null, C}, although "a" comes before "b" in the origin map.
TEST(Pairing, SamePairsTable) {
    RpmPtr A = stub("a"), B = stub("b"), B2 = stub("b2"), C = stub("c");
    struct Row {
        const char* name;
        PkgMap origin, target;
        PairList expected;
    } rows[] = {
        {"both empty", {}, {}, {}},
        {"shared, then origin only, then target only",
         map_of({{"a", A}, {"b", B}}),
         map_of({{"b", B2}, {"c", C}}),
         {{B, B2}, {A, nullptr}, {nullptr, C}}},
        {"origin only", map_of({{"a", A}}), {}, {{A, nullptr}}},
        {"target map order for target-only names", {}, map_of({{"c", C}, {"b", B2}}), {{nullptr, C}, {nullptr, B2}}},
    };
    for (auto& row : rows) EXPECT_EQ(RepoCompare::_get_same_pairs(&row.origin, &row.target), row.expected) << row.name;

    PkgMap empty;
    // The casts give both tuples the same type, which the braced list needs for its element type
    // to be deduced. Each round passes one null map and expects the error to name that parameter.
    for (auto [o, t, arg] :
         {std::tuple{(PkgMap*)nullptr, &empty, "origin_dict"}, std::tuple{&empty, (PkgMap*)nullptr, "target_dict"}}) {
        testsupport::expect_error_containing<tool::TypeError>([&] { RepoCompare::_get_same_pairs(o, t); }, arg,
                                                              std::string("for a null ") + arg);
    }
}

// Each inner list holds pair indices that must run one after the other, while separate lists may
// run side by side. A package object, or a debuginfo package attached to it, that turns up in two
// pairs puts them in one list, so two workers do not handle the same object at once.
TEST(Pairing, GroupsRunLargestFirstAndKeepSharedPackagesTogetherInIndexOrder) {
    auto sized = [](const std::string& tag, std::uint64_t size) {
        RpmPtr rpm = stub(tag);
        rpm->package_size = size;
        return rpm;
    };
    // Attached to both a and d, which are otherwise unrelated, so that pairs 0 and 2 of the
    // "shared objects" row are linked only through it.
    auto debug = std::make_shared<collector::DebugRpm>("http://stub/src-debuginfo.rpm", "/nonexistent");
    RpmPtr a = sized("a", 1), a2 = sized("a2", 1), b = sized("b", 50), b2 = sized("b2", 50), c = sized("c", 30),
           c2 = sized("c2", 2), d = sized("d", 20), d2 = sized("d2", 20), e = sized("e", 7);
    RpmPtr f = sized("f", 10), f2 = sized("f2", 10), g = sized("g", 10);
    a->set_symbolpkg(debug);
    d->set_symbolpkg(debug);
    using Groups = std::vector<std::vector<size_t>>;
    // A pair weighs the sum of its sides' package sizes, and a missing side adds nothing. The
    // second row weighs 1+1=2, 50+50=100, 7 and 30+2=32, hence the order 1, 3, 2, 0. In the third
    // row the single pair f/f2 weighs 20 and the joined g pairs 10+10=20, so the lower index goes
    // first.
    struct Row {
        const char* name;
        PairList pairs;
        Groups expected;
    } rows[] = {
        {"none", {}, {}},
        {"largest first, one side counts alone", {{a, a2}, {b, b2}, {nullptr, e}, {c, c2}}, {{1}, {3}, {2}, {0}}},
        {"equal sizes keep index order", {{f, f2}, {g, nullptr}, {nullptr, g}}, {{0}, {1, 2}}},
        // A package object in two pairs (as a -debuginfo attached to two binaries) joins them,
        // weighed together: 1+1 + 20+20 = 42 beats c's 32.
        {"shared objects run in turn", {{a, a2}, {c, c2}, {d, d2}}, {{0, 2}, {1}}},
    };
    for (auto& row : rows) EXPECT_EQ(mirrorcompare::pair_groups(row.pairs), row.expected) << row.name;
    // Work given per pair (as header files) comes before the sizes; groups sum it, and pairs
    // without any fall back to the sizes among themselves.
    struct WorkRow {
        // Work outranks size. With 5, 5 and 0 the first two tie and the sizes decide, 100 for b
        // against 2 for a; c comes last although its 32 is more than a's 2. For the shared objects
        // 3+3=6 beats the 5 of the pair between them.
        const char* name;
        PairList pairs;
        std::vector<std::uint64_t> work;
        Groups expected;
    } work_rows[] = {
        {"most work first, whatever the size", {{b, b2}, {a, a2}, {c, c2}}, {1, 600, 2}, {{1}, {2}, {0}}},
        {"equal work goes by size", {{a, a2}, {b, b2}, {c, c2}}, {5, 5, 0}, {{1}, {0}, {2}}},
        {"shared objects sum their work", {{a, a2}, {c, c2}, {d, d2}}, {3, 5, 3}, {{0, 2}, {1}}},
        {"no work given: sizes alone", {{a, a2}, {b, b2}}, {}, {{1}, {0}}},
    };
    for (auto& row : work_rows) EXPECT_EQ(mirrorcompare::pair_groups(row.pairs, row.work), row.expected) << row.name;
    // A chain: pair 2 shares with 1, pair 1 with 0: one list.
    a->set_symbolpkg(nullptr);
    // With the debuginfo detached again, only the package objects in the pairs themselves can link
    // them in the check that follows.
    d->set_symbolpkg(nullptr);
    // Pairs 0 and 2 have no package in common and are joined only through pair 1, so the grouping
    // has to be transitive. The joined list weighs 51+80+30=161 and goes before e's 7.
    EXPECT_EQ(mirrorcompare::pair_groups({{a, b}, {b, c}, {c, nullptr}, {e, nullptr}}), (Groups{{0, 1, 2}, {3}}));
}

// One run of header pairs (indices first) and package pairs: the header chains first, as every
// row waits for them, but a package chain of more than a worker's share of the package bytes
// (that would end last if started after them) right after the largest header chain.
TEST(Pairing, PoolChainsPutHeaderPairsFirstAndStartOnlyDominantPackagePairsAmongThem) {
    auto sized = [](const std::string& tag, std::uint64_t size) {
        RpmPtr rpm = stub(tag);
        rpm->package_size = size;
        return rpm;
    };
    // The two dev packages are used both as a header pair and as a package pair in the last row,
    // where the same objects in both lists are what ties the two runs together.
    RpmPtr dev = sized("dev", 5), dev2 = sized("dev2", 5), inc = sized("inc", 1), inc2 = sized("inc2", 1);
    RpmPtr big = sized("big", 500), big2 = sized("big2", 500), small = sized("small", 1), tiny = sized("tiny", 1);
    // With big/big2 at 500+500 these make three package pairs of 1000 bytes each. At 3 jobs only
    // two of them may start early, so indices 2 and 3 come before the smaller header chain and
    // index 4 after it.
    RpmPtr huge = sized("huge", 1000), vast = sized("vast", 1000);
    // Six package pairs of one byte each: one byte of six is less than a fifth, so at 5 jobs none
    // is moved ahead of a header chain.
    std::vector<RpmPtr> ones;
    for (int i = 0; i < 6; ++i) ones.push_back(sized("one" + std::to_string(i), 1));
    using Groups = std::vector<std::vector<size_t>>;
    // Expected indices count the header pairs first and the package pairs after them. In the row
    // with a dominant pair there are two headers, so index 3 is packages[1], big/big2: 1000 of
    // 1002 bytes, far above a fifth. It follows header chain 1, which has 300 headers, and
    // precedes header chain 0, which has 10.
    struct Row {
        const char* name;
        PairList headers;
        std::vector<std::uint64_t> work;
        PairList packages;
        unsigned jobs;
        Groups expected;
    } rows[] = {
        {"none", {}, {}, {}, 5, {}},
        {"packages alone: by size", {}, {}, {{small, nullptr}, {big, big2}}, 5, {{1}, {0}}},
        {"headers alone: by headers", {{inc, inc2}, {dev, dev2}}, {300, 10}, {}, 5, {{0}, {1}}},
        {"a dominant package pair after the largest header chain, the others after every header chain",
         {{dev, dev2}, {inc, inc2}},
         {10, 300},
         {{small, nullptr}, {big, big2}, {nullptr, tiny}},
         5,
         {{1}, {3}, {0}, {2}, {4}}},
        {"no package pair weighs a worker's share",
         {{dev, dev2}, {inc, inc2}},
         {10, 20},
         {{ones[0], nullptr},
          {ones[1], nullptr},
          {ones[2], nullptr},
          {ones[3], nullptr},
          {ones[4], nullptr},
          {ones[5], nullptr}},
         5,
         {{1}, {0}, {2}, {3}, {4}, {5}, {6}, {7}}},
        {"one job: nothing early", {{inc, inc2}, {dev, dev2}}, {300, 10}, {{big, big2}}, 1, {{0}, {1}, {2}}},
        {"at most one fewer than the jobs early",
         {{inc, inc2}, {dev, dev2}},
         {300, 10},
         {{big, big2}, {huge, nullptr}, {nullptr, vast}},
         3,
         {{0}, {2}, {3}, {1}, {4}}},
        // A development package's own pair runs after its header pair, on its chain, which its
        // bytes make dominant.
        {"a package pair follows its header pair and weighs for its chain",
         {{dev, dev2}, {inc, inc2}},
         {10, 300},
         {{dev, dev2}, {small, nullptr}},
         2,
         {{1}, {0, 2}, {3}}},
    };
    // In the last row dev/dev2 is header pair 0 and package pair 2, which gives the chain {0, 2}.
    // Its 10 of 11 package bytes are more than half, so at 2 jobs the chain counts as dominant,
    // yet header pair 1 with its 300 headers still comes first.
    for (auto& row : rows)
        EXPECT_EQ(mirrorcompare::pool_chains(row.headers, row.work, row.packages, row.jobs), row.expected) << row.name;
}

// A level takes in all lower ones, and the kernel packages are paired at every level, even at -1.
// From level 0 on, the pairs grow from 1 to 3, 4, 5 and 6, and each level adds three log lines:
// origin count, target count and pair count. Level 7 gives the same as 3.
TEST(Pairing, BuiltPairsByLevel) {
    auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
    RpmPtr K = stub("k"), K2 = stub("k2");
    origin->kernel_bin_rpms = map_of({{"kernel", K}});
    // The same object K as in the kernel map, so the pair {K, null} is expected twice once level 0
    // is included.
    origin->level0_bin_rpms = map_of({{"kernel", K}, {"zlib", stub("z")}});
    target->level0_bin_rpms = map_of({{"zlib", stub("z2")}});
    origin->level1_bin_rpms = map_of({{"curl", stub("c")}});
    target->level2_bin_rpms = map_of({{"nginx", stub("n")}});
    origin->level3_bin_rpms = map_of({{"cowsay", stub("w")}});
    RepoCompare cmp("/nonexistent", origin, target, "x86_64");

    struct Row {
        int level;
        size_t pairs;
        size_t log_lines;
        bool level3_read;
    } rows[] = {{-1, 1, 0, false}, {0, 3, 3, false}, {1, 4, 6, false},
                {2, 5, 9, false},  {3, 6, 12, true}, {7, 6, 12, true}};
    for (const auto& row : rows) {
        // Level 3 may be read only when it is asked for, so the counters restart for each row;
        // otherwise a read from an earlier row would show up here.
        origin->reads[3] = target->reads[3] = 0;
        cmp.level = row.level;
        LogCapture log;
        // Called again and again on one object, so it has to replace the earlier pairs: if it
        // appended, the sizes expected below would add up from row to row.
        cmp._generate_builtpkg_pairs();
        ASSERT_TRUE(cmp.builtpkg_pairs) << row.level;
        EXPECT_EQ(cmp.builtpkg_pairs->size(), row.pairs) << "level " << row.level;
        // The search word is spelled as the log messages spell it; another spelling would match no
        // line and give a count of 0.
        EXPECT_EQ(log.matching("levle").size(), row.log_lines) << "level " << row.level;
        EXPECT_EQ(origin->reads[3] + target->reads[3] > 0, row.level3_read) << "level " << row.level;
        // The kernel package listed as kernel and as level 0 gives two pairs.
        EXPECT_TRUE(cmp.builtpkg_pairs->front() == (mirrorcompare::PkgPair{K, nullptr}));
        auto with_k = std::count_if(cmp.builtpkg_pairs->begin(), cmp.builtpkg_pairs->end(),
                                    [&](const auto& p) { return p.first == K; });
        EXPECT_EQ(with_k, row.level >= 0 ? 2 : 1) << "level " << row.level;
    }
    cmp.level = 2;
    LogCapture log;
    cmp._generate_builtpkg_pairs();
    // Pins the wording and the order within a level: origin, target, pairs. Level 1 has an empty
    // target and level 2 an empty origin, and both still log their zero counts.
    EXPECT_EQ(log.matching("levle"),
              (std::vector<std::string>{"INFO origin levle0 packages num: 2", "INFO target levle0 packages num: 1",
                                        "INFO levle0 package pair: 2", "INFO origin levle1 packages num: 1",
                                        "INFO target levle1 packages num: 0", "INFO levle1 package pair: 1",
                                        "INFO origin levle2 packages num: 0", "INFO target levle2 packages num: 1",
                                        "INFO levle2 package pair: 1"}));
}

// For a group on both sides, a list that would be empty is left out, so two empty groups give only
// their names. A group on one side keeps its list even when empty, as "delete_list": [] shows.
// Shared groups come first, then origin-only and target-only ones, and each list keeps package
// order.
TEST(Environment, GroupComparisonTable) {
    auto groups = [](std::vector<std::pair<std::string, std::vector<std::string>>> items) {
        tool::OrderedMap<mirrorcompare::CompsGroup> m;
        for (auto& [name, pkgs] : items) {
            mirrorcompare::CompsGroup g(name, name, "", "true", "true");
            for (auto& p : pkgs) g.add_request({"mandatory", p});
            m.set(name, g);
        }
        return m;
    };
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::string>>> origin, target;
        const char* expected;
    } rows[] = {
        {"same packages",
         {{"core", {"a", "b"}}},
         {{"core", {"a", "b"}}},
         R"([{"origin_group_name": "core", "target_group_name": "core", "same_list": ["a", "b"]}])"},
        {"empty on both sides", {{"g", {}}}, {{"g", {}}}, R"([{"origin_group_name": "g", "target_group_name": "g"}])"},
        {"added and deleted",
         {{"core", {"a", "b"}}},
         {{"core", {"c", "a"}}},
         R"([{"origin_group_name": "core", "target_group_name": "core", "same_list": ["a"], "add_list": ["c"], "delete_list": ["b"]}])"},
        {"one-sided groups after shared ones",
         {{"old", {}}, {"core", {"a"}}},
         {{"new", {"x", "y"}}, {"core", {"a"}}},
         R"([{"origin_group_name": "core", "target_group_name": "core", "same_list": ["a"]}, {"origin_group_name": "old", "delete_list": []}, {"target_group_name": "new", "add_list": ["x", "y"]}])"},
    };
    for (auto& row : rows) {
        auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
        origin->comps_groups = groups(row.origin);
        target->comps_groups = groups(row.target);
        RepoCompare cmp("/nonexistent", origin, target, "x86_64");
        EXPECT_EQ(tool::json_dumps(cmp._group_comp()), row.expected) << row.name;
    }
}

// The result is four lists: same value, changed value, origin only, target only. A target-only
// option has its value in the second place and an empty third, as ["D", "m", ""] shows, so the
// position alone does not tell which side it came from. If either side has no configuration at
// all, the result is false instead of lists.
TEST(Environment, KernelConfigurationTable) {
    auto conf = [](std::vector<std::pair<std::string, std::string>> items) {
        tool::OrderedMap<std::string> m;
        for (auto& [k, v] : items) m.set(k, v);
        return m;
    };
    struct Row {
        const char* name;
        tool::OrderedMap<std::string> origin, target;
        const char* expected;
    } rows[] = {
        {"one entry per list", conf({{"A", "y"}, {"B", "m"}, {"C", "y"}}), conf({{"A", "y"}, {"B", "y"}, {"D", "m"}}),
         R"([[["A", "y", "y"]], [["B", "m", "y"]], [["C", "y", ""]], [["D", "m", ""]]])"},
        {"origin empty", {}, conf({{"A", "y"}}), "false"},
        {"target empty", conf({{"A", "y"}}), {}, "false"},
        {"both empty", {}, {}, "false"},
    };
    for (auto& row : rows) {
        auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
        origin->kernel_configuration = row.origin;
        target->kernel_configuration = row.target;
        RepoCompare cmp("/nonexistent", origin, target, "x86_64");
        EXPECT_EQ(tool::json_dumps(cmp._copm_kernel_configuration()), row.expected) << row.name;
    }
    // Of the five lines only the two CONFIG_ ones count: the comment, the blank line and "bad",
    // which has no equals sign, give no entry. The second equals sign inside the quoted value does
    // not add one either.
    EXPECT_EQ(tool::json_dumps(
                  tool::Json(mirrorcompare::parse_kernel_config("# c\nCONFIG_A=y\nCONFIG_S=\"a=b\"\n\nbad\n").size())),
              "2");
}

// Sides whose `pre` meets the other side's before it ends (or gives up after a bound) and then
// fails, or not.
class MeetingRepo : public Repo {
public:
    // Both sides get the same counter, which is how each can tell that the other has entered
    // `pre`. With `waits` false the call does not linger and only records what it sees.
    MeetingRepo(std::shared_ptr<std::atomic<int>> entered, bool fails, std::string tag, bool waits)
        : Repo("/nonexistent", "http://fake/", 2, "origin_repo"),
          entered_(std::move(entered)),
          fails_(fails),
          tag_(std::move(tag)),
          waits_(waits) {}
    std::string pre(const std::string&) override {
        ++*entered_;
        // Waits at most 3000 times 10 ms, about 30 seconds, so a run that reads the sides one
        // after the other fails the check and does not hang.
        for (int i = 0; waits_ && i < 3000 && *entered_ < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Recorded before the throw below, so that the test can still read it when this side
        // fails.
        met = *entered_ >= 2;
        if (fails_) throw tool::BaseCustomException("1014", tag_ + " failed");
        return "x86_64";
    }
    bool met = false;

private:
    std::shared_ptr<std::atomic<int>> entered_;
    bool fails_;
    std::string tag_;
    bool waits_;
};

// With several jobs either side may fail first, but when both fail the origin's error has to win,
// so that the message does not depend on timing. A failure of the target alone still has to come
// through.
TEST(Checks, BothSidesAreReadAtOnceAndTheOriginsFailureIsReported) {
    struct Case {
        const char* jobs;
        bool origin_fails, target_fails;
        const char* error;
        bool overlapped;
    } cases[] = {
        {"4", false, false, "", true},
        {"4", true, true, "origin failed", true},
        {"4", false, true, "target failed", true},
        {"4", true, false, "origin failed", true},
        {"1", false, false, "", false},
        {"1", true, true, "origin failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jobs) + " " + c.error);
        EnvVar v("TARNIXER_PAIR_JOBS", c.jobs);
        auto entered = std::make_shared<std::atomic<int>>(0);
        // One after the other, a side waiting for the other would only wait out its bound.
        auto origin = std::make_shared<MeetingRepo>(entered, c.origin_fails, "origin", c.overlapped);
        auto target = std::make_shared<MeetingRepo>(entered, c.target_fails, "target", c.overlapped);
        std::string message;
        try {
            RepoCompare cmp("/nonexistent", origin, target, "x86_64");
        } catch (const tool::BaseCustomException& e) {
            message = e.message;
        }
        EXPECT_EQ(message, c.error);
        // Only the origin tells the two modes apart. With one job it runs first and sees a count
        // of 1, while a target that runs after it sees 2 without any overlap.
        EXPECT_EQ(origin->met, c.overlapped);
    }
}

// With in_local set to "true" the given folder itself is used and created, parents included. With
// a null or empty value a new folder inside it is made, named by the fixed prefix and 14 digits.
TEST(Environment, ReportDirectory) {
    TempDir t;
    auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
    RepoCompare cmp(t / "out/sub", origin, target, "x86_64");
    {
        EnvVar v("in_local", "true");
        EXPECT_EQ(cmp._env_check(), t / "out/sub");
        EXPECT_TRUE(fs::is_directory(t / "out/sub"));
    }
    for (const char* value : {(const char*)nullptr, ""}) {
        EnvVar v("in_local", value);
        std::string dir = cmp._env_check();
        std::string base = fs::path(dir).filename().string();
        EXPECT_EQ(fs::path(dir).parent_path().string(), t / "out/sub");
        // An ASSERT, because the digit check below steps back 14 characters from the end and must
        // not run on a shorter name.
        ASSERT_EQ(base.size(), std::string("repo-compare-report-").size() + 14) << base;
        EXPECT_TRUE(tool::starts_with(base, "repo-compare-report-"));
        EXPECT_TRUE(std::all_of(base.end() - 14, base.end(), ::isdigit)) << base;
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

TEST(Checks, RepositoriesAndArchitectures) {
    std::string message;
    auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
    // A missing repository is refused before either side is read, which the call count below
    // confirms.
    EXPECT_EQ(code_of([&] { RepoCompare("/w", origin, nullptr, "x86_64"); }, &message), "1014");
    EXPECT_EQ(message, "input error , both the original and target warehouses require");
    EXPECT_EQ(origin->pre_calls, 0) << "no pre before 1014";

    struct Row {
        const char* origin;
        const char* target;
        const char* code;
        const char* message;
    } rows[] = {
        {"aarch64", "x86_64", "1015",
         "Data validation failed, origin arch: aarch64, target arch :x86_64  are not the same"},
        {"arm64", "ppc64le", "1015",
         "Data validation failed, origin arch: arm64, target arch :ppc64le  are not the same"},
        {"arm64", "arm64", "1016", "Current arch does not support repo analyse"},
        {"sw_64", "sw_64", "none", ""},
        {"mips64el", "mips64el", "none", ""},
    };
    // Equality is checked before support: arm64 against ppc64le gives 1015, and only arm64 on both
    // sides gets as far as 1016. When the constructor succeeds, the object's arch is the one the
    // repositories answered, not the x86_64 passed in.
    for (const auto& row : rows) {
        // code_of leaves the string alone when nothing is thrown, so the message of an earlier row
        // would otherwise remain for the rows that expect none.
        message.clear();
        auto o = std::make_shared<FakeRepo>(row.origin), t = std::make_shared<FakeRepo>(row.target);
        std::unique_ptr<RepoCompare> made;
        EXPECT_EQ(code_of([&] { made = std::make_unique<RepoCompare>("/w", o, t, "x86_64"); }, &message), row.code)
            << row.origin << " " << row.target;
        EXPECT_EQ(message, row.message);
        if (made) {
            EXPECT_EQ(made->arch, row.origin);
        }
    }
}

TEST(HeaderApi, PairsFiledBySourcePackage) {
    TempDir work;
    // Each object unpacks below a work directory of its own.
    int made = 0;
    // The counter gives every object a fresh folder, even when the same RPM file is used twice, so
    // pairs handled in parallel do not unpack over each other.
    auto rpm = [&](const char* file) {
        std::string dir = work / ("w" + std::to_string(made++));
        fs::create_directories(dir);
        return std::make_shared<collector::BinaryRpm>(testsupport::fixture_rpm(file, "hdrdiff"), dir);
    };
    auto origin = std::make_shared<FakeRepo>(), target = std::make_shared<FakeRepo>();
    // The records are kept in the work folder.
    fs::create_directories(work / "spill");
    RepoCompare cmp(work / "spill", origin, target, "x86_64");

    LogCapture quiet;
    // Without pairs the result is an empty object, nothing is logged and the output folder is not
    // created.
    EXPECT_EQ(cmp.hdrdiff({}, work / "r0").to_json(), tool::Json::object());
    EXPECT_TRUE(quiet.matching("compare devel package").empty());
    EXPECT_FALSE(fs::exists(work / "r0"));

    std::vector<std::string> results;
    for (const char* jobs : {"1", "4"}) {
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        std::string out = work / (std::string("r") + jobs);
        RpmPtr o1 = rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm"), t1 = rpm("hdrdemo-devel-1.1-1.ov1.noarch.rpm");
        RpmPtr o2 = rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm"), t2 = rpm("hdrdemo-devel-1.1-1.ov1.noarch.rpm");
        LogCapture log;
        // Two pairs of one source package with changes, then a target-only pair.
        tool::Json result = cmp.hdrdiff({{o1, t1}, {o2, nullptr}, {nullptr, t2}}, out).to_json();
        // A pair is filed under the origin's source package when it has an origin, otherwise under
        // the target's. The first two pairs therefore share src1, and the target-only pair goes to
        // src2.
        const std::string src1 = *o1->source_rpm(), src2 = *t2->source_rpm();
        ASSERT_TRUE(result.contains(src1)) << result.dump();
        ASSERT_TRUE(result.contains(src2));
        auto lines = log.matching("compare devel package between");
        ASSERT_EQ(lines.size(), 3u);
        // Holds with four jobs too: the log lines appear in pair order, whichever pair finishes
        // first.
        EXPECT_EQ(lines[2], "INFO compare devel package between None and " + t2->nevr());
        // The map merges both pairs (the later record wins); the files hold the later pair only.
        tool::Json written = tool::json_load_file(out + "/api_result/" + src1 + ".json");
        size_t merged = result[src1].size();
        EXPECT_GE(merged, written.size());
        // Each written record comes from the later pair, and the later pair wins in the merged
        // map, so the two must be equal for every symbol in the file. The map may hold more
        // symbols, left by the first pair.
        for (const auto& rec : written) EXPECT_EQ(result[src1][rec["symbol"].get<std::string>()], rec) << jobs;
        std::string csv = read_file(out + "/api_result/" + src1 + ".csv");
        EXPECT_TRUE(tool::starts_with(csv, "source rpm,symbol,origin defined,origin location,target defined,"
                                           "target location,change type,change desc\r\n"))
            << csv.substr(0, 200);
        // One header row and one row for each record in the JSON file.
        EXPECT_EQ(tool::py_splitlines(csv).size(), written.size() + 1);
        EXPECT_TRUE(fs::exists(out + "/api_result/" + src2 + ".json"));
        results.push_back(tool::json_dumps(result));
    }
    EXPECT_EQ(results[0], results[1]) << "parallel pairs merge as sequential pairs do";
    EXPECT_EQ(read_file(work / "r1/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"),
              read_file(work / "r4/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"))
        << "parallel pairs write what sequential pairs write";
    EXPECT_EQ(read_file(work / "r1/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.csv"),
              read_file(work / "r4/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.csv"));

    // The first failing pair ends the call in both modes; only the pairs before it are written.
    for (const char* jobs : {"1", "4"}) {
        // The middle pair has no package on either side and raises the error, so the first pair
        // has to be written in both modes and the third in neither.
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        std::string out = work / (std::string("f") + jobs);
        RpmPtr o1 = rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm"), t1 = rpm("hdrdemo-devel-1.1-1.ov1.noarch.rpm");
        RpmPtr o3 = rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm");
        LogCapture log;
        std::string message;
        try {
            cmp.hdrdiff({{o1, t1}, {nullptr, nullptr}, {o3, nullptr}}, out);
        } catch (const tool::ValueError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find("a package pair without packages"), std::string::npos) << jobs << " " << message;
        EXPECT_TRUE(fs::exists(out + "/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json")) << jobs;
        // r1 holds what an origin-only pair writes, as the third pair would.
        EXPECT_NE(read_file(out + "/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"),
                  read_file(work / "r1/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"))
            << "the first pair's table, not the third's";
        // With one job the call ends at the second pair, so the third is never announced. With
        // four jobs the third has been started and logged by then, but its result is not written.
        EXPECT_EQ(log.matching("compare devel package between").size(), std::string(jobs) == "1" ? 2u : 3u);
    }
    EXPECT_EQ(read_file(work / "f1/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"),
              read_file(work / "f4/api_result/hdrdemo-devel-1.0-1.ov1.src.rpm.json"));
    // Checked after the failing runs as well, so jobs taken from the process-wide budget must be
    // returned when a comparison ends with an exception.
    EXPECT_EQ(tool::JobBudget::process().taken(), 0u) << "every core taken is given back";

    // Records that cannot be kept (here: the work folder is gone) fail the comparison with the
    // file system's error; none is dropped for a run that reads as complete.
    RepoCompare lost(work / "gone", origin, target, "x86_64");
    for (const char* jobs : {"1", "4"}) {
        EnvVar v("TARNIXER_PAIR_JOBS", jobs);
        RpmPtr o1 = rpm("hdrdemo-devel-1.0-1.ov1.noarch.rpm"), t1 = rpm("hdrdemo-devel-1.1-1.ov1.noarch.rpm");
        LogCapture log;
        testsupport::expect_error_containing<tool::OSError>(
            [&] {
                lost.hdrdiff({{o1, t1}}, work / (std::string("g") + jobs));
            },
            work / "gone", jobs);
    }
}

// A BaseCustomException keeps its own code, file system and database errors share 5000, and any
// other exception gets a null code with its message unchanged.
TEST(Failures, RecordsCarryTheDriversCodes) {
    // Takes the code as JSON and not as a string, so that the last case can expect a null there.
    auto record = [](const tool::Json& code, const std::string& message) {
        return tool::Json{{"error_code", code}, {"error_msg", message}};
    };
    // A database that another run removed, or an unreadable one, is no fault of the packages.
    const std::vector<std::pair<std::exception_ptr, tool::Json>> cases = {
        {std::make_exception_ptr(tool::BaseCustomException("1013", "bad payload")), record("1013", "bad payload")},
        {std::make_exception_ptr(tool::OSError(ENOENT, "/w/x")),
         record("5000", "[Errno 2] No such file or directory: '/w/x'")},
        {std::make_exception_ptr(tool::sqlite::Error("unable to open database file")),
         record("5000", "unable to open database file")},
        {std::make_exception_ptr(std::runtime_error("odd")), record(nullptr, "odd")},
    };
    for (const auto& [failure, want] : cases) EXPECT_EQ(mirrorcompare::failure_record(failure), want);
}
