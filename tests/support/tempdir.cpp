/*
 * Gives tests scratch folders that vanish with their object, whole-file reading and writing, and
 * the messages of the program's log without their line prefixes. The log helpers split text into
 * lines and cut each after its "] - " mark; they differ in what they do with lines lacking one.
 */
#include "support/tempdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
    std::string base = test_root() + "/scratch";
    std::filesystem::create_directories(base);
    // mkdtemp writes the unique ending over the X's in this string.
    std::string templ = base + "/" + tag + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors go into `ec` and are dropped, since a destructor must not throw.
    std::error_code ec;
    // Make read-only directories removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator steps on, so it can then enter the folder. Links are passed
        // over because chmod would change their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
}

// The mode is set by chmod after writing, so the umask does not cut it and an existing file gets
// it too.
void write_file(const std::string& path, const std::string& content, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "[line:12] - done" starts the message "done"; a following line without the mark, such as a
// traceback's, joins it after a newline. Unmarked lines before the first message are dropped.
std::vector<std::string> log_messages(const std::string& log_text) {
    std::vector<std::string> out;
    for (const std::string& line : tool::py_splitlines(log_text)) {
        size_t mark = line.find("[line:");
        size_t at = mark == std::string::npos ? std::string::npos : line.find("] - ", mark);
        if (at != std::string::npos)
            out.push_back(line.substr(at + 4));
        else if (!out.empty())
            out.back() += "\n" + line;
    }
    return out;
}

// A log that does not exist yet reads as empty.
std::string log_text() {
    std::ifstream in(tool::settings::system_path("/tmp") + "/orvane_tarnixer.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `from` is a byte offset into the log; one past its end makes substr throw. Unmarked lines stay
// entries of their own.
std::vector<std::string> log_lines_since(size_t from) {
    std::vector<std::string> out;
    for (const std::string& line : tool::py_splitlines(log_text().substr(from))) {
        size_t at = line.find("] - ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 4));
    }
    return out;
}

}  // namespace testsupport
