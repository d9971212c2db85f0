/*
 * Checks how a JSON request body becomes a TaskReq and which bodies vailidate() accepts.
 * Construction copies known fields unconverted and refuses anything but an object, while the rules
 * for each kind of task apply only when vailidate() is called.
 */
#include "local_web/view.hpp"

#include <gtest/gtest.h>

#include "tool/exception.hpp"

using local_web::view::TaskReq;
using tool::Json;

TEST(TaskReqTest, FieldsComeFromTheObjectAndDefaultToNull) {
    TaskReq empty(Json::object());
    EXPECT_TRUE(empty.name.is_null());
    EXPECT_TRUE(empty.tag.is_null());
    EXPECT_TRUE(empty.abi_check_level.is_null());
    // An empty object can be constructed but has no type, so it fails only at this later step.
    EXPECT_FALSE(empty.vailidate());

    TaskReq full(Json::parse(R"({"name": "n", "rpm_level": 2, "tag": null, "extra": 1,
                                 "app_check_path": ["/a"]})"));
    EXPECT_EQ(full.name, "n");
    EXPECT_EQ(full.rpm_level, 2);  // stored as given, no conversion
    EXPECT_TRUE(full.tag.is_null());
    EXPECT_EQ(full.app_check_path, Json::parse(R"(["/a"])"));
}

// The texts are all valid JSON, so the error comes from the constructor and not from the parser.
TEST(TaskReqTest, AnythingButAnObjectIsRefused) {
    for (const char* text : {"null", "[]", "\"koji\"", "1"})
        EXPECT_THROW(TaskReq{Json::parse(text)}, tool::TypeError) << text;
}

TEST(TaskReqTest, ValidateFollowsTheKindRules) {
    struct Case {
        const char* name;
        const char* body;
        bool expected;
    };
    // For koji only null or a missing url fails, so an empty string passes. For repo, orig_repo
    // must be truthy, or else target_repo must be non-null: an empty origin fails alone but passes
    // with an empty target, and a target of 0 is enough.
    const Case cases[] = {
        {"local alone", R"({"type": "local"})", true},
        {"iso alone", R"({"type": "iso"})", true},
        {"unknown kind", R"({"type": "rpm"})", false},
        {"kind differs in case", R"({"type": "Koji", "koji_task_url": "u"})", false},
        {"kind not text", R"({"type": 1})", false},
        {"koji without url", R"({"type": "koji"})", false},
        {"koji with null url", R"({"type": "koji", "koji_task_url": null})", false},
        {"koji with empty url", R"({"type": "koji", "koji_task_url": ""})", true},
        {"repo with empty origin only", R"({"type": "repo", "orig_repo": ""})", false},
        {"repo with false-like origin", R"({"type": "repo", "orig_repo": []})", false},
        {"repo with empty target too", R"({"type": "repo", "orig_repo": "", "target_repo": ""})", true},
        {"repo with origin only", R"({"type": "repo", "orig_repo": "http://o"})", true},
        {"repo with target only", R"({"type": "repo", "target_repo": 0})", true},
        {"extra keys ignored", R"({"type": "local", "x": 1, "name": null})", true},
    };
    for (const Case& c : cases) EXPECT_EQ(TaskReq(Json::parse(c.body)).vailidate(), c.expected) << c.name;
}
