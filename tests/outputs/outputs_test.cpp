// Every file the programs write is made whole beside its name and renamed in, or made new: on a
// full disk the file before stays whole (or none appears) and nothing is left beside it, and a
// link planted at the name is replaced or refused, never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovdata/pkgreader.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/fulldisk.hpp"
#include "support/kmodule.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/archive/movetree.hpp"
#include "tool/command.hpp"
#include "tool/config/conf.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/repo/cachefill.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// More than the page a replaced file gives back when it is emptied: a writer that empties the
// old file first runs out of room half way.
const std::string kBig(64 << 10, 'n');

struct Output {
    const char* name;
    std::string file;                // the output; its folder is the full disk
    std::optional<std::string> old;  // what is there before
    std::function<void(const std::string& file)> write;
};

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& n : tool::fs::list_dir(dir)) out.insert(n);
    return out;
}

// What a writer left at `file` and beside it, in words a table can expect.
std::string state(const std::string& file, const std::optional<std::string>& old, const std::set<std::string>& before) {
    std::string said;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0)
        said = "no file";
    else if (old && S_ISREG(st.st_mode) && read_file(file) == *old)
        said = "old file whole";
    else
        said = "changed (" + std::to_string(st.st_size) + " bytes)";
    const std::string dir = fs::path(file).parent_path();
    for (const auto& n : names_in(dir))
        if (!before.count(n) && n != fs::path(file).filename().string()) said += ", left " + n;
    return said;
}

void tried(const Output& o) {
    try {
        o.write(o.file);
    } catch (const std::exception&) {
        // Failing is allowed; what it leaves is what counts.
    }
}

std::string ksymcheck_result() {
    return tool::settings::system_path("/usr/share/orvane-tarnixer/output/sys_comapre.txt");
}

}  // namespace

TEST(Outputs, AFullDiskKeepsTheOldFileAndAPlantedLinkIsNeverWrittenThrough) {
    TempDir t("outputs");
    const std::string disk = t / "disk";
    fs::create_directories(disk);

    // A source of each kind outside the disk: a compressed file, a package entry larger than
    // the disk's page, a folder to move from, symbol lists with a long result.
    write_file(t / "big.bz2", testsupport::bzip2(kBig));
    const std::string package = testsupport::fixture_rpm("fixture-hello-0.9-1.ov1.x86_64.rpm");
    std::vector<testsupport::KernelSymbol> many;
    for (int i = 0; i < 1000; ++i) many.push_back({"0x00000001", "symbol_" + std::to_string(i)});
    write_file(t / "src.symvers", testsupport::symvers_text(many));
    write_file(t / "dst.symvers", testsupport::symvers_text({many.front()}));
    const std::string conf = tool::settings::conf_file();
    const std::string conf_text = "[tarnixer]\nlogfile_dir = /old\n";

    const std::vector<Output> outputs = {
        {"a file replaced whole (origin results, package lists)", disk + "/result.json", "old\n",
         [](const std::string& f) { tool::fs::write_replacing(f, kBig, 0666); }},
        {"the application check's result", disk + "/app_check_result.json", "[]",
         [](const std::string& f) { ovcheck::save_as_json(f, tool::Json(kBig)); }},
        {"the configuration rewrite", conf, conf_text,
         [](const std::string&) { tool::set_to_conf("tarnixer", "logfile_dir", kBig); }},
        {"a decompressed file", disk + "/big.txt", "old\n",
         [&](const std::string& f) { tool::decompress_file(tool::Compression::bzip2, t / "big.bz2", f); }},
        {"a cache fill", disk + "/cache.bz2", "old\n",
         [&](const std::string& f) {
             tool::repo::locked_cache_fill(t / "cache.lock", {f, f + ".sqlite"},
                                           [](const tool::repo::FillFiles& temps) {
                                               for (const auto& file : temps) file->write(kBig);
                                           });
         }},
        {"a new data file", disk + "/A1-B2.db", std::nullopt,
         [](const std::string& f) { (void)ovcheck::Flatstore(f); }},
        {"an extracted package entry", disk + "/hello", "old\n",
         [&](const std::string& f) {
             ovdata::Pkgreader reader(package);
             reader.get_file_holder("/usr/bin/hello")->write_to_out_file(f);
         }},
        {"a file moved in from another file system", disk + "/moved", "old\n",
         [&](const std::string& f) {
             fs::remove_all(t / "from");
             write_file(t / "from/moved", kBig);
             tool::remove_file(t / "from", fs::path(f).parent_path());
         }},
        {"ksymcheck's result", ksymcheck_result(), "old\n",
         [&](const std::string&) {
             tool::run_process({KSYMCHECK_PROGRAM, "-s", t / "src.symvers", "-d", t / "dst.symvers", "-a", "aarch64",
                                "-t", "5"});
         }},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.name);
        const std::string dir = fs::path(o.file).parent_path();
        ASSERT_TRUE(fs::is_directory(dir));
        const std::string want = o.old ? "old file whole" : "no file";
        std::set<std::string> before;
        const std::string got = testsupport::on_full_disk(
            dir,
            [&] {
                if (o.old) write_file(o.file, *o.old);
            },
            [&] {
                before = names_in(dir);
                tried(o);
                return state(o.file, o.old, before);
            });
        EXPECT_EQ(got, want);

        // The link's target is another's file: its bytes and mode stay.
        const std::string victim = t / "victim";
        write_file(victim, o.old.value_or("victim\n"), 0640);
        std::error_code ec;
        fs::remove(o.file, ec);
        fs::create_symlink(victim, o.file);
        tried(o);
        EXPECT_TRUE(read_file(victim) == o.old.value_or("victim\n")) << "written through the link";
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        fs::remove(o.file, ec);
        fs::remove(victim, ec);
    }
}
