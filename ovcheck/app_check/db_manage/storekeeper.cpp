/*
 * Finds the configured database file or downloads it, and offers that as the `dbfetch` command.
 * The command first writes the options it was given into the configuration, because DBManage::run
 * takes the path, the two systems and the base address from conf(). The result then goes to
 * standard output, while progress and failures go to the logger.
 */
#include "ovcheck/app_check/db_manage/storekeeper.hpp"

#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/download.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/net/http.hpp"

namespace ovcheck {

// Taken once, at construction; a later change of the configured path does not reach this name.
DBManage::DBManage() : db_name(tool::ospath::basename(conf().db_path())) {}

bool DBManage::check() const {
    logger().info("check local db " + db_name);
    if (tool::ospath::exists(conf().db_path())) {
        logger().info("local db " + db_name + " already exist!");
        return true;
    }
    logger().warning("local db " + db_name + " dose not exist!");
    return false;
}

std::optional<std::string> DBManage::run() {
    DBManage self;
    try {
        // A file that is present ends the run before any network access.
        if (self.check()) return conf().db_path();
        logger().info("start download db " + self.db_name);
        // Systems "a" and "b" give "a-b.db". Without a base address this bare name is handed on as
        // the address.
        std::string filename = conf().src_os() + "-" + conf().dest_os() + ".db";
        std::string base = conf().base_url().value_or("");
        std::string url = base.empty() ? filename : tool::http::resolve_url(base, filename);
        // db_path gives the folder here; the path returned is the one the download reports.
        auto stored = Download::download(url, tool::ospath::dirname(conf().db_path()));
        const std::string from = "db " + self.db_name + " download from " + tool::http::url_for_display(base);
        // A body not of its announced length is dropped: nothing was stored.
        if (stored)
            logger().info(from + " success!");
        else
            logger().error(from + " failed: the file is not of the length announced");
        return stored;
    } catch (const HTTPError& e) {
        // An HTTPError is turned into a DownloadError with the same text as the log line; other
        // exceptions pass through unchanged.
        std::string text = "db " + self.db_name + " download error:" + e.what();
        logger().error(text);
        throw DownloadError(text);
    }
}

namespace {

void run_dbfetch(const tool::argparse::Namespace& ns) {
    auto& c = conf();
    // Must come before run(), which reads the configuration. An option that was not given leaves
    // its setting as it was.
    for (const char* key : {"origin_os", "origin_version", "target_os", "target_version", "arch", "app_check_repo"})
        if (auto v = ns.text(key)) c.rwconf[key] = *v;
    auto path = DBManage::run();
    tool::write_all(1, path.value_or("None") + "\n");
}

}  // namespace

void add_release_pair_arguments(tool::argparse::ArgumentParser& p) {
    // The target system and release are required; the origin and the architecture may be left out.
    p.add_argument({.flags = {"--target-os"}, .dest = "target_os", .help = "name of the target OS", .required = true});
    p.add_argument({.flags = {"--target-version"},
                    .dest = "target_version",
                    .help = "release of the target OS",
                    .required = true});
    p.add_argument({.flags = {"--origin-os"}, .dest = "origin_os", .help = "name of the origin OS"});
    p.add_argument({.flags = {"--origin-version"}, .dest = "origin_version", .help = "release of the origin OS"});
    p.add_argument({.flags = {"--arch"}, .dest = "arch", .help = "architecture of the applications"});
}

void add_db_url_argument(tool::argparse::ArgumentParser& p) {
    p.add_argument({.flags = {"--db-url"},
                    .dest = "app_check_repo",
                    .help = "address the release-pair data file is downloaded from"});
}

void add_dbfetch_command(tool::argparse::SubParsers& subparser) {
    auto& p = subparser.add_parser("dbfetch", "fetch the release-pair data file when it is missing");
    add_release_pair_arguments(p);
    add_db_url_argument(p);
    p.set_func({"run_dbfetch", &run_dbfetch});
}

}  // namespace ovcheck
