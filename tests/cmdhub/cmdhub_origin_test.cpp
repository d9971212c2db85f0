// "tarnixer origin" against two Koji hub stand-ins on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cmdhub/program.hpp"
#include "support/httpserver.hpp"
#include "support/kojihub.hpp"
#include "tool/base/pyjson.hpp"

namespace {

using namespace cmdhubtest::preamble;
using testsupport::KojiHub;

// The stub hubs, the command lines and most expected texts share this tag. The fault case further
// down spells it out as a literal, so a change here must be repeated there.
const std::string kTag = "q20-sp3";

// Each row is name, version, release, in that order, and must hold all three because the elements
// are read without a bounds check. Order and repeated names are kept, which the duplicate-name
// checks rely on.
Json builds(const std::vector<std::vector<std::string>>& rows) {
    Json out = Json::array();
    for (auto& r : rows) out.push_back(KojiHub::build(r[0], r[1], r[2], kTag));
    return out;
}

// The tests look at how many rpms a hub lists, not at what they hold: rpms(11) shows up as
// "url_one_rpm_num": 11 in the summary. With n = 0 the result is an empty array, not null.
Json rpms(int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(Json{{"id", i}, {"arch", "x86_64"}});
    return out;
}

// A package record as the file must spell it.
std::string rec(const std::string& name, const std::string& version, const std::string& release) {
    return "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"release\": \"" + release +
           "\", \"nvr\": \"" + name + "-" + version + "-" + release + "\", \"tag_name\": \"" + kTag + "\"}";
}

// No -output is given here, so the result goes to the program's default output folder. A test that
// wants another folder must put -output before these arguments, because it is an option of the
// main command and not of origin.
std::vector<std::string> origin_args(const KojiHub& one, const KojiHub& two) {
    return {"origin", "-o", one.base_url(), "-t", two.base_url(), "-tag", kTag};
}

// Element 0 is logged before a hub is read and element 1 after it was read successfully. For a hub
// that fails, element 0 is followed by a failure message instead, so the failure tests use element
// 0 alone.
std::vector<std::string> ask(const std::string& base_url) {
    return {"开始获取仓库" + base_url + "对应tag " + kTag + "的包信息",
            "获取仓库" + base_url + "对应tag " + kTag + "的包信息成功！"};
}

// The first message of a comparison, logged before either hub is asked. Its absence therefore
// shows that a run was refused before it began.
std::string start(const KojiHub& one, const KojiHub& two) {
    return "开始执行仓库" + one.base_url() + "和" + two.base_url() + "对应tag " + kTag + "的同源包对比！";
}

// Builds are paired by exact name. bash is equal on both sides, and glibc 1.a.2 counts as the same
// version as 1.2. kernel differs in release, and Zlib and zlib are two different names. For dup,
// hub one's first release 1 is compared with hub two's 2, so it differs although hub one also
// lists a 2. Hub two's twice gives one equal and one differing entry against hub one's single
// record.
TEST(TarnixerOrigin, ClassifiesBothHubsIntoTheFileAndLogsTheSummary) {
    KojiHub one, two;
    one.add_tag(kTag);
    two.add_tag(kTag);
    // Hub one: a name twice (the first counts), a ".a." release, a name differing only in case,
    // a non-ASCII name and an astral character.
    one.set_latest(kTag, rpms(11),
                   builds({{"bash", "5.1", "1.ov"},
                           {"glibc", "2.34", "1.a.2"},
                           {"kernel", "6.6", "1"},
                           {"Zlib", "1.2", "1"},
                           {"dup", "1.0", "1"},
                           {"dup", "1.0", "2"},
                           {"twice", "2.0", "1"},
                           {"пакет", "1", "1.\xf0\x9f\x98\x80"}}));
    // Hub two: a name twice, each classified on its own.
    two.set_latest(kTag, rpms(4),
                   builds({{"bash", "5.1", "1.ov"},
                           {"glibc", "2.34", "1.2"},
                           {"kernel", "6.6", "2"},
                           {"zlib", "1.2", "1"},
                           {"dup", "1.0", "2"},
                           {"twice", "2.0", "1"},
                           {"twice", "2.0", "9"}}));
    Program p;
    // Neither level of this path exists yet, so the run has to make both. The non-ASCII folder
    // name also shows that the summary prints the path as it is, while the result file escapes
    // such characters.
    const std::string out = p.root / "输出/dir";
    std::vector<std::string> args = {"-output", out};
    for (auto& a : origin_args(one, two)) args.push_back(a);
    auto r = p.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");

    const std::string expected = "{\"same_version\": [" + rec("bash", "5.1", "1.ov") + ", " +
                                 rec("glibc", "2.34", "1.2") + ", " + rec("twice", "2.0", "1") +
                                 "], \"diff_version\": [[" + rec("kernel", "6.6", "1") + ", " +
                                 rec("kernel", "6.6", "2") + "], [" + rec("dup", "1.0", "1") + ", " +
                                 rec("dup", "1.0", "2") + "], [" + rec("twice", "2.0", "1") + ", " +
                                 rec("twice", "2.0", "9") + "]], \"only_in_one\": [" + rec("Zlib", "1.2", "1") + ", " +
                                 rec("\\u043f\\u0430\\u043a\\u0435\\u0442", "1", "1.\\ud83d\\ude00") +
                                 "], \"only_in_two\": [" + rec("zlib", "1.2", "1") + "]}";
    EXPECT_EQ(testsupport::read_file(out + "/origin_compare.json"), expected);

    // The source numbers are the lengths of the hubs' lists with repeated names included, 8 and 7.
    // Each hub two build lands in exactly one list, so 3 same + 3 different + 1 only in two gives
    // its 7. For hub one no such sum holds by rule: its second dup is dropped, while its one twice
    // record is used two times.
    const std::string summary = "{\n    \"url_one\": \"" + one.base_url() + "\",\n    \"url_two\": \"" +
                                two.base_url() + "\",\n    \"tag_name\": \"" + kTag +
                                "\",\n    \"url_one_source_num\": 8,\n    \"url_two_source_num\": 7,\n"
                                "    \"url_one_rpm_num\": 11,\n    \"url_two_rpm_num\": 4,\n"
                                "    \"output_path\": \"" +
                                out +
                                "/origin_compare.json\",\n"
                                "    \"same_version_num\": 3,\n    \"diff_version_num\": 3,\n"
                                "    \"only_in_one_num\": 2,\n    \"only_in_two_num\": 1\n}";
    auto messages = p.messages();
    // Stepping back seven from the end needs at least seven messages, so this has to stop the test
    // and not just record a failure. Earlier messages, such as the logged arguments, are left out
    // of the comparison.
    ASSERT_GE(messages.size(), 7u);
    std::vector<std::string> tail(messages.end() - 7, messages.end());
    // The summary comes after both hubs were read and before the closing message. The closing
    // message has no space between "tag" and the tag name, unlike the opening one, and both are
    // compared exactly.
    std::vector<std::string> want = {start(one, two),
                                     ask(one.base_url())[0],
                                     ask(one.base_url())[1],
                                     ask(two.base_url())[0],
                                     ask(two.base_url())[1],
                                     summary,
                                     "开仓库" + one.base_url() + "和" + two.base_url() + "对应tag" + kTag +
                                         "的同源包对比完成！！！"};
    EXPECT_EQ(tail, want);

    // Hub one is read completely before hub two, each with the tag as the one parameter.
    for (auto* hub : {&one, &two}) {
        auto calls = hub->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].first, "getTag");
        EXPECT_EQ(calls[1].first, "getLatestRPMS");
        EXPECT_EQ(calls[0].second, Json::array({kTag}));
        EXPECT_EQ(calls[1].second, Json::array({kTag}));
    }

    // A repeated run overwrites the file.
    two.set_latest(kTag, rpms(0), Json::array());
    one.set_latest(kTag, rpms(0), Json::array());
    r = p.run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testsupport::read_file(out + "/origin_compare.json"),
              "{\"same_version\": [], \"diff_version\": [], \"only_in_one\": [], \"only_in_two\": []}");
}

// A user name and password in the hub URLs reach the hubs, and neither the log nor the output
// holds the password: the messages and the summary name the hubs without them.
TEST(TarnixerOrigin, PasswordsInHubUrlsAreNeitherLoggedNorStored) {
    KojiHub one, two;
    one.add_tag(kTag);
    two.add_tag(kTag);
    one.set_latest(kTag, rpms(1), builds({{"bash", "5.1", "1.ov"}}));
    two.set_latest(kTag, rpms(0), Json::array());
    // A null getTag answer counts as a missing tag, which ends the run with status 2. Hub one
    // succeeds first, so one run covers both the success and the failure messages.
    two.set_tag_answer(kTag, nullptr);  // hub two fails: the failure's messages name it too
    auto with_user = [](const std::string& url) { return "http://alice:s3cretPW@" + url.substr(7); };
    Program p;
    auto r = p.run({"origin", "-o", with_user(one.base_url()), "-t", with_user(two.base_url()), "-tag", kTag});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cretPW"), std::string::npos) << r.out << r.err;
    // Checked before the absence of the password, because an empty log would pass that check as
    // well.
    EXPECT_TRUE(contains(p.log(), "开始执行仓库" + one.base_url() + "和" + two.base_url())) << p.log();
    EXPECT_EQ(p.log().find("s3cretPW"), std::string::npos) << p.log();
    // Two calls are getTag and getLatestRPMS, so the URL with the user name and password took hub
    // one through its whole exchange.
    EXPECT_EQ(one.calls().size(), 2u) << "hub one answered";
    // Walks everything below the program's root, not just the log and the result, so a password
    // written to an unexpected file is found too.
    for (auto& e : fs::recursive_directory_iterator(p.root.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(testsupport::read_file(e.path()).find("s3cretPW"), std::string::npos) << e.path();
        }
    }
}

TEST(TarnixerOrigin, BaseAddressEndingInASlashGivesTwoSlashes) {
    KojiHub one, two;
    for (auto* hub : {&one, &two}) {
        hub->add_tag(kTag);
        hub->set_latest(kTag, rpms(1), builds({{"bash", "5.1", "1"}}));
    }
    Program p;
    auto r = p.run({"origin", "-o", one.base_url() + "/", "-t", two.base_url(), "-tag", kTag});
    ASSERT_EQ(r.status, 0) << r.out;
    auto requests = one.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "//kojihub");
    EXPECT_EQ(two.server().requests()[0].target, "/kojihub");
    EXPECT_EQ(testsupport::read_file(p.output() + "/origin_compare.json"),
              "{\"same_version\": [" + rec("bash", "5.1", "1") +
                  "], \"diff_version\": [], \"only_in_one\": [], \"only_in_two\": []}");
}

// Each of these answers is false in Python's sense: null, false, 0, an empty string, an empty
// object and an empty list. All of them mean that the hub lacks the tag. The run stops after the
// one getTag call, so hub one gets no getLatestRPMS and hub two is not contacted.
TEST(TarnixerOrigin, HubWithoutTheTagEndsWithTwoAndNoFile) {
    const Json empty_answers[] = {nullptr, false, 0, "", Json::object(), Json::array()};
    for (const Json& answer : empty_answers) {
        SCOPED_TRACE(answer.dump());
        // New hubs and a new program root for each answer keep the call counts and the log of one
        // round out of the next.
        KojiHub one, two;
        one.set_tag_answer(kTag, answer);
        two.add_tag(kTag);
        Program p;
        auto r = p.run(origin_args(one, two));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(two.calls().empty());
        EXPECT_EQ(one.calls().size(), 1u);
        EXPECT_FALSE(fs::exists(p.output() + "/origin_compare.json"));
        // This text is logged twice: first in the message about the hub, then inside the message
        // about the whole comparison, which wraps it in "get koji repo ... data error: " and ends
        // with a space.
        const std::string missing = "koji repo \"" + one.base_url() + "\" does not include tag \"" + kTag + "\"";
        auto messages = p.messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2],
                  "获取仓库" + one.base_url() + "对应tag " + kTag + "的包信息失败: " + missing);
        EXPECT_EQ(messages.back(), "执行仓库" + one.base_url() + "和" + two.base_url() + "对应tag " + kTag +
                                       "的同源包对比失败: get koji repo \"" + one.base_url() +
                                       "\" data error: " + missing + " ");
    }
}

// Hub two gets no add_tag, so it fails after hub one was read in full. What was read from hub one
// is not written out: the result file needs both sides.
TEST(TarnixerOrigin, HubTwoWithoutTheTagComesAfterHubOnesRecords) {
    KojiHub one, two;
    one.add_tag(kTag);
    one.set_latest(kTag, rpms(1), builds({{"bash", "5.1", "1"}}));
    Program p;
    auto r = p.run(origin_args(one, two));
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(p.output() + "/origin_compare.json"));
    auto messages = p.messages();
    ASSERT_GE(messages.size(), 6u);
    std::vector<std::string> tail(messages.end() - 6, messages.end());
    const std::string missing = "koji repo \"" + two.base_url() + "\" does not include tag \"" + kTag + "\"";
    // The same sequence as in a successful run up to the request to hub two. From there its
    // success message, the summary and the closing message are replaced by the two failure
    // messages.
    std::vector<std::string> want = {start(one, two),
                                     ask(one.base_url())[0],
                                     ask(one.base_url())[1],
                                     ask(two.base_url())[0],
                                     "获取仓库" + two.base_url() + "对应tag " + kTag + "的包信息失败: " + missing,
                                     "执行仓库" + one.base_url() + "和" + two.base_url() + "对应tag " + kTag +
                                         "的同源包对比失败: get koji repo \"" + two.base_url() +
                                         "\" data error: " + missing + " "};
    EXPECT_EQ(tail, want);
}

// A timeout is handled like a missing tag: status 2, nothing on standard output and two failure
// messages in the log. The failures in the next test end with status 1 instead.
TEST(TarnixerOrigin, StalledHubTimesOutWithTwo) {
    KojiHub one, two;
    one.add_tag(kTag);
    one.set_latest(kTag, rpms(1), builds({{"bash", "5.1", "1"}}));
    two.add_tag(kTag);
    // The hub would answer after a minute; the run gives up after 5 seconds without progress. The
    // bound only tells the two apart, with room for a loaded machine.
    two.stall(60);
    Program p;
    auto begin = std::chrono::steady_clock::now();
    auto r = p.run(origin_args(one, two));
    // The limit lies between the 5 seconds after which the client gives up and the 60 seconds
    // after which the hub would answer. The steady clock keeps changes of the system time out of
    // the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(p.output() + "/origin_compare.json"));
    auto messages = p.messages();
    ASSERT_GE(messages.size(), 2u);
    const std::string timeout = "timed out: no progress for 5 seconds";
    EXPECT_EQ(messages[messages.size() - 2],
              "获取仓库" + two.base_url() + "对应tag " + kTag + "的包信息失败: " + timeout);
    EXPECT_TRUE(contains(messages.back(),
                         "的同源包对比失败: get koji repo \"" + two.base_url() + "\" data error: " + timeout + " "));
}

// These errors are not turned into failure messages. They leave the comparison as they are, and
// the program prints their text as one line on standard output and ends with status 1.
TEST(TarnixerOrigin, OtherHubFailuresPassOutWithOne) {
    // In the first case the tag exists but no latest builds were set, so getTag succeeds and the
    // fault comes from getLatestRPMS. The two cases with a wrong number of values show that the
    // answer's length is checked before its parts are used.
    struct Case {
        const char* name;
        std::function<void(KojiHub&)> setup;  // of hub two; hub one is fine
        std::string text;                     // printed; empty: checked by the case itself
    } cases[] = {
        {"fault", [](KojiHub& h) { h.add_tag(kTag); }, "<Fault 1000: \"Invalid tagInfo: 'q20-sp3'\">"},
        {"answer of three",
         [](KojiHub& h) {
             h.add_tag(kTag);
             h.set_latest_answer(kTag, Json::array({Json::array(), Json::array(), Json::array()}));
         },
         "getLatestRPMS answered 3 values, not the two of packages and builds"},
        {"answer of one",
         [](KojiHub& h) {
             h.add_tag(kTag);
             h.set_latest_answer(kTag, Json::array({Json::array()}));
         },
         "getLatestRPMS answered 1 values, not the two of packages and builds"},
        {"build without tag_name",
         [](KojiHub& h) {
             h.add_tag(kTag);
             // A complete build with one key removed, so that the missing key is the one thing
             // wrong. The expected text is just the key in quotes, which is how Python prints a
             // KeyError.
             Json b = KojiHub::build("bash", "1", "1", kTag);
             b.erase("tag_name");
             h.set_latest(kTag, Json::array(), Json::array({b}));
         },
         "'tag_name'"},
        {"HTTP error status",
         [](KojiHub& h) { h.server().on("/kojihub", testsupport::HttpReply{.status = 503, .body = "down"}); }, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KojiHub one, two;
        one.add_tag(kTag);
        one.set_latest(kTag, rpms(1), builds({{"bash", "5.1", "1"}}));
        c.setup(two);
        Program p;
        auto r = p.run(origin_args(one, two));
        EXPECT_EQ(r.status, 1);
        // The HTTP error names the hub's port, which is known once the hub runs and not when the
        // table is written. That case therefore leaves its text empty and it is put together here.
        // The address appears without its scheme.
        std::string text = c.text.empty() ? "<ProtocolError for 127.0.0.1:" + std::to_string(two.server().port()) +
                                                "/kojihub: 503>"
                                          : c.text;
        EXPECT_EQ(r.out, text + "\n");
        EXPECT_FALSE(fs::exists(p.output() + "/origin_compare.json"));
        EXPECT_FALSE(contains(p.log(), "失败"));
    }

    // A refused port: the client's text, status 1, no failure record.
    KojiHub two;
    two.add_tag(kTag);
    Program p;
    // Nothing listens on this port, so connecting fails at once. The test looks for the address
    // alone and leaves the rest of the wording open.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::HttpServer::unused_port());
    auto r = p.run({"origin", "-o", refused, "-t", two.base_url(), "-tag", kTag});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "127.0.0.1")) << r.out;
    EXPECT_FALSE(contains(p.log(), "失败"));
    EXPECT_TRUE(two.calls().empty());
}

// A hub URL that no request could take is refused, naming its option, before either hub is asked:
// unset, it would make the endpoint "None/kojihub" and a host name looked up; without a scheme,
// "127.0.0.1:PORT/kojihub" would reach the hub all the same.
TEST(TarnixerOrigin, UnusableHubUrlEndsWithOneBeforeAnyRequest) {
    // One pair of hubs serves all cases, so the two checks after the loop cover every run: a
    // single request from any of them would show up there.
    KojiHub one, two;
    for (auto* hub : {&one, &two}) {
        hub->add_tag(kTag);
        hub->set_latest(kTag, Json::array(), Json::array());
    }
    // The address of a running hub without its scheme. If the program accepted it, the request
    // would arrive and be counted, instead of failing for some other reason.
    const std::string bare = "127.0.0.1:" + std::to_string(one.server().port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"no options", {"origin"}, "no hub URL given (-o, --origin_repo_url)"},
        {"no -o", {"origin", "-t", two.base_url(), "-tag", kTag}, "no hub URL given (-o, --origin_repo_url)"},
        {"no -t", {"origin", "-o", one.base_url(), "-tag", kTag}, "no hub URL given (-t, --target_repo_url)"},
        {"-o without a scheme",
         {"origin", "-o", bare, "-t", two.base_url(), "-tag", kTag},
         "not an http or https URL (-o, --origin_repo_url): '" + bare + "'"},
        {"-t of another scheme, with a password",
         {"origin", "-o", one.base_url(), "-t", "ftp://u:secret@" + bare, "-tag", kTag},
         "not an http or https URL (-t, --target_repo_url): 'ftp://" + bare + "'"},
        {"-o empty",
         {"origin", "-o", "", "-t", two.base_url()},
         "not an http or https URL (-o, --origin_repo_url): ''"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        auto r = p.run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.out + "\n");
        EXPECT_FALSE(contains(r.out + r.err + p.log(), "secret"));
        // Without the opening message, the refusal must have come before the comparison began.
        EXPECT_FALSE(contains(p.log(), "开始")) << p.log();
        EXPECT_FALSE(fs::exists(p.output() + "/origin_compare.json"));
    }
    EXPECT_TRUE(one.calls().empty());
    EXPECT_TRUE(two.calls().empty());
}

// The summary is logged before the file is written. When writing fails, the summary is therefore
// the last message, already naming the path, and no closing message follows.
TEST(TarnixerOrigin, UnwritableFilePassesOutAfterTheSummary) {
    KojiHub one, two;
    for (auto* hub : {&one, &two}) {
        hub->add_tag(kTag);
        hub->set_latest(kTag, Json::array(), Json::array());
    }
    Program p;
    // An existing path of any kind is left as it is, so the file cannot be made below it.
    const std::string not_dir = p.root / "plain-file";
    testsupport::write_file(not_dir, "x");
    std::vector<std::string> args = {"-output", not_dir};
    for (auto& a : origin_args(one, two)) args.push_back(a);
    auto r = p.run(args);
    EXPECT_EQ(r.status, 1);
    // The plain file stands where a folder is needed, so opening a path below it fails with errno
    // 20, "Not a directory". The text names the full path of the result file.
    EXPECT_EQ(r.out, "[Errno 20] Not a directory: '" + not_dir + "/origin_compare.json'\n");
    auto messages = p.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(contains(messages.back(), "\"output_path\": \"" + not_dir + "/origin_compare.json\""));
}

}  // namespace
