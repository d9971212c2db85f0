/*
 * Writes small header trees, runs the header comparison over them and reads back what the logger
 * recorded meanwhile. The paths from write_headers feed compare_sets, side_tables and records,
 * which drive an executor over plain header lists and return JSON or text that tests can compare.
 * Log captures share one append-only file and tell their own lines apart by the file size noted at
 * construction. Taking or reading a capture also sets the process logger to debug, which matters
 * when it is combined with AtLevel.
 */
#include "hdrdiff_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "tool/base/pytext.hpp"
#include "tool/logger.hpp"

namespace hdrtest {

std::vector<std::string> write_headers(const std::string& root, const std::string& side,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> out;
    for (const auto& [rel, content] : files) {
        // With side "origin" and rel "usr/include/a.h" the file becomes
        // root/_origin_x__rpm__/usr/include/a.h.
        std::string path = root + "/_" + side + "_x__rpm__/" + rel;
        testsupport::write_file(path, content);
        out.push_back(path);
    }
    return out;
}

std::string tables_text(const executor::DeclTables& t) {
    std::string out;
    for (const auto& [k, v] : t.type_define) out += "type " + k + " => " + executor::node_text(v) + "\n";
    for (const auto& [k, v] : t.var_define) out += "var " + k + " => " + v.str() + "\n";
    for (const auto& [k, v] : t.func_define) out += "func " + k + " => " + v.str() + "\n";
    for (const auto& [k, v] : t.typedef_define) out += "typedef " + k + " => " + v.str() + "\n";
    return out;
}

tool::Json compare_sets(const std::vector<std::string>& origin, const std::vector<std::string>& target,
                        const std::string& source_rpm) {
    executor::HeaderListPackage o(origin, "demo-1.0-1", source_rpm);
    executor::HeaderListPackage t(target, "demo-1.1-1", source_rpm);
    executor::ApiCompareExecutor ex(&o, &t);
    return ex.compare();
}

std::string side_tables(const std::vector<std::string>& headers, bool reuse, unsigned jobs) {
    // No packages are needed here, because extract_symbols gets the header paths directly.
    executor::ApiCompareExecutor ex(nullptr, nullptr);
    ex.reuse_parse_work = reuse;
    ex.parse_jobs = jobs;
    return tables_text(ex.extract_symbols(headers));
}

std::string records(const std::vector<std::string>& origin, const std::vector<std::string>& target, bool reuse,
                    unsigned jobs, const std::string& name) {
    executor::HeaderListPackage o(origin, name + "-1", name + "-1.src.rpm");
    executor::HeaderListPackage t(target, name + "-2", name + "-2.src.rpm");
    executor::ApiCompareExecutor ex(&o, &t);
    ex.reuse_parse_work = reuse;
    ex.parse_jobs = jobs;
    return ex.compare().dump();
}

namespace {

const std::string& capture_file() {
    static std::string path;
    static std::once_flag once;
    // The sink is added once per process; a second one on the same file would write every record
    // twice.
    std::call_once(once, [] {
        path = testsupport::test_root() + "/tmp/hdrdiff-capture.log";
        tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        tool::logger().add_sink(std::move(fd), "%(levelname)s %(message)s", "%Y");
    });
    // This stands outside call_once, so each call, including the one made by lines(), puts the
    // level back to debug.
    tool::logger().set_level(tool::LogLevel::debug);
    return path;
}

size_t file_size(const std::string& path) {
    struct stat st {};
    // A file that cannot be examined counts as empty, which puts the mark at 0.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

LogCapture::LogCapture() : mark_(file_size(capture_file())) {}

std::vector<std::string> LogCapture::lines() const {
    std::string all = testsupport::read_file(capture_file());
    // substr throws when the start lies past the end, so the mark is capped at the current length.
    auto v = tool::py_split(all.substr(std::min(mark_, all.size())), "\n");
    // Text ending in a newline splits into a last empty piece, which is not a record.
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

AtLevel::AtLevel(tool::LogLevel level) : before_(tool::logger().level()) { tool::logger().set_level(level); }

AtLevel::~AtLevel() { tool::logger().set_level(before_); }

std::string guarded(const std::string& body, const std::string& guard) {
    // The body has to end with a newline, or #endif would land on its last line and not be read as
    // a directive.
    return "#ifndef " + guard + "\n#define " + guard + "\n" + body + "#endif\n";
}

}  // namespace hdrtest
