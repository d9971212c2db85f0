// The browser interface as committed: served with the key on every file, built from text nodes
// only, and reaching nothing outside the service.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "tool/config/authkey.hpp"
#include "webconsole/files_internal.hpp"

using webtest::Service;

TEST(GuiTest, TheSourceTreeCopyIsFoundWithoutASetting) {
    ::unsetenv("TARNIXER_WEB_GUI_DIR");
    EXPECT_EQ(webconsole::web_gui_dir(), WEB_GUI_SOURCE);
}

TEST(GuiTest, PageAndItsAssetsLoadWithTheKey) {
    Service s({.args = {"-sec"}, .env = {{"TARNIXER_WEB_GUI_DIR", WEB_GUI_SOURCE}}});
    std::string key = "?key=" + tool::calc_auth_key();
    auto page = s.get("/" + key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The page adds its own key to the style sheet and the script it loads.
    EXPECT_NE(page->body.find("\"/assets/app.js\" + query"), std::string::npos);
    EXPECT_NE(page->body.find("\"/assets/app.css\" + query"), std::string::npos);
    for (const char* asset : {"/assets/app.js", "/assets/app.css"}) {
        auto res = s.get(asset + key);
        ASSERT_TRUE(res) << asset;
        EXPECT_EQ(res->status, 200) << asset;
        EXPECT_EQ(res->body, testsupport::read_file(std::string(WEB_GUI_SOURCE) + asset)) << asset;
        EXPECT_EQ(s.get(asset)->body, R"({"code": 401, "msg": "unauthorized", "data": null})") << asset;
    }
}

TEST(GuiTest, ValuesGoInAsTextAndNothingComesFromOutside) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(WEB_GUI_SOURCE)) {
        if (!entry.is_regular_file()) continue;
        std::string text = testsupport::read_file(entry.path().string());
        for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                   "new Function", "src=\"http", "href=\"http", "url(http", "@import", "//cdn"})
            EXPECT_EQ(text.find(banned), std::string::npos) << entry.path() << " holds " << banned;
    }
}
