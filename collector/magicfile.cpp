#include "collector/magicfile.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tool/config/settings.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/regular.hpp"

namespace collector::magicfile {
namespace {

// libmagic's answer for a link, made without libmagic: given a link's path it stats what the
// link leads to (a package link, to the host) only to say whether it dangles. The answer is the
// one for a link that leads somewhere, whatever the host has there; libmagic's form of the text
// (bytes it does not print as octal escapes) is kept.
std::string link_answer(int flags, const std::string& path) {
    if (flags & MAGIC_MIME_TYPE)
        return (flags & MAGIC_MIME_ENCODING) ? "inode/symlink; charset=binary" : "inode/symlink";
    std::string target;
    const int err = tool::fs::read_link_at(AT_FDCWD, path.c_str(), target);
    std::string raw = err == 0 && !target.empty() ? "symbolic link to " + target
                                                  : "unreadable symlink `" + path + "' (" + std::strerror(err) + ")";
    std::string shown;
    for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            shown += '\\';
            for (int shift : {6, 3, 0}) shown += static_cast<char>('0' + ((c >> shift) & 7));
        }
    }
    return shown;
}

}  // namespace

struct SharedAnswers::Store {
    // Answers per generation: the older goes when the newer reaches this many. The recent pairs'
    // files fit many times over; a release's do not have to.
    static constexpr size_t kGeneration = size_t{1} << 15;

    std::optional<std::string> find(const std::string& key) {
        std::lock_guard lock(mu_);
        if (auto it = current_.find(key); it != current_.end()) return it->second;
        auto it = older_.find(key);
        if (it == older_.end()) return std::nullopt;
        std::string answer = it->second;
        keep_locked(key, answer);
        return answer;
    }
    void keep(const std::string& key, const std::string& answer) {
        std::lock_guard lock(mu_);
        keep_locked(key, answer);
    }

private:
    void keep_locked(const std::string& key, const std::string& answer) {
        if (current_.size() >= kGeneration) {
            older_ = std::move(current_);
            current_.clear();
        }
        current_.emplace(key, answer);
    }

    std::mutex mu_;
    std::unordered_map<std::string, std::string> current_, older_;
};

namespace {

std::atomic<SharedAnswers::Store*> shared_store{nullptr};

// Past this size a file is typed without a digest: hashing it (about 1.6 GB/s) costs as much as
// libmagic's look at it, and such files are mostly ELF objects, which a rebuilt pair never
// shares.
constexpr off_t kDigestMaxBytes = off_t{1} << 20;

// What an answer for the regular file open at `fd` depends on, for question `flags`; nothing
// when the file is too big or its bytes cannot be read as they stand. `seen` holds what a
// question about the same file found before (its mode and digest), else it is filled: every
// question then reads the bytes once.
std::optional<std::string> content_key(int flags, int fd, const struct stat& st, std::string* seen) {
    char head[16];
    std::snprintf(head, sizeof head, "%x:", static_cast<unsigned>(flags));
    if (seen && !seen->empty()) return head + *seen;
    if (st.st_size > kDigestMaxBytes) return std::nullopt;
    thread_local std::vector<char> buf(size_t{256} << 10);
    tool::Hasher hash("sha256");
    off_t at = 0;
    while (at < st.st_size) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        at += n;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o:", static_cast<unsigned>(st.st_mode & 07777));
    std::string content = mode + hash.hex_digest();
    if (seen) *seen = content;
    return head + content;
}

struct Handle {
    explicit Handle(int flags) : flags(flags), cookie(::magic_open(flags)) {
        if (!cookie) throw MagicError("magic_open failed");
        if (::magic_load(cookie, nullptr) != 0) {
            std::string err = ::magic_error(cookie) ? ::magic_error(cookie) : "magic_load failed";
            ::magic_close(cookie);
            cookie = nullptr;
            throw MagicError(err);
        }
    }
    ~Handle() {
        if (cookie) ::magic_close(cookie);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // A package entry is never looked up by libmagic through a link: a link is answered here, a
    // regular file read through a descriptor that followed no link. What is left (a missing
    // entry, a folder, a FIFO, a device, and the regular files whose answer libmagic makes from
    // their status: empty, or with setuid, setgid or sticky bits) goes by path: libmagic's own
    // lstat then finds no link, and it opens none of them but a regular file.
    std::string file(const std::string& path, std::string* seen = nullptr) {
        struct stat st;
        const bool known = ::lstat(path.c_str(), &st) == 0;
        if (known && S_ISLNK(st.st_mode)) return link_answer(flags, path);
        if (known && typed_by_content(st)) {
            struct stat now;
            const tool::fs::Fd fd = tool::fs::open_regular(path, tool::fs::FinalLink::refused, &now);
            if (!fd && errno == ELOOP) return link_answer(flags, path);  // made a link since
            if (fd && typed_by_content(now)) {
                SharedAnswers::Store* store = shared_store.load(std::memory_order_acquire);
                const std::optional<std::string> key = store ? content_key(flags, fd.get(), now, seen) : std::nullopt;
                if (key) {
                    if (std::optional<std::string> known = store->find(*key)) return *known;
                }
                ++asked;
                // libmagic reads from the offset it finds, which the digest's reads left alone.
                const char* result = ::magic_descriptor(cookie, fd.get());
                if (!result) fail(path);
                if (key) store->keep(*key, result);
                return result;
            }
        }
        ++asked;
        const char* result = ::magic_file(cookie, path.c_str());
        if (!result) fail(path);
        return result;
    }

    // The caller's open file `fd`, named `path`: its bytes from the start where libmagic types
    // it by them, else as file() answers for `path`.
    std::string file_of(int fd, const std::string& path) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !typed_by_content(st) || ::lseek(fd, 0, SEEK_SET) != 0) return file(path);
        ++asked;
        const char* result = ::magic_descriptor(cookie, fd);
        if (!result) fail(path);
        return result;
    }

    // A regular file whose answer libmagic takes from its bytes alone, by path or descriptor.
    static bool typed_by_content(const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0;
    }

    [[noreturn]] void fail(const std::string& path) {
        const char* err = ::magic_error(cookie);
        throw MagicError(err ? err : "magic_file failed for " + path);
    }

    int flags;
    magic_t cookie;
    static thread_local uint64_t asked;
};

thread_local uint64_t Handle::asked = 0;

// libmagic cookies are not thread-safe; every thread keeps its own.
Handle& mime_handle() {
    thread_local Handle handle(MAGIC_MIME_TYPE);
    return handle;
}

Handle& answer_handle() {
    thread_local Handle handle(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING);
    return handle;
}

Handle& text_handle() {
    thread_local Handle handle(MAGIC_NONE);
    return handle;
}

}  // namespace

std::string mime_type(const std::string& path) { return mime_handle().file(path); }

std::string mime_type(int fd, const std::string& path) { return mime_handle().file_of(fd, path); }

MimeAnswer mime_answer(const std::string& path) {
    // "type/subtype; charset=name"
    std::string text = answer_handle().file(path);
    MimeAnswer answer;
    size_t semi = text.find(';');
    answer.type = text.substr(0, semi);
    if (semi != std::string::npos) {
        size_t eq = text.find("charset=", semi);
        if (eq != std::string::npos) answer.encoding = text.substr(eq + 8);
    }
    return answer;
}

std::string describe(const std::string& path) { return text_handle().file(path); }

bool is_elf(const std::string& path) { return describe(path).starts_with("ELF "); }

uint64_t questions_asked() { return Handle::asked; }

SharedAnswers::SharedAnswers() {
    if (tool::settings::value("MAGIC_BY_CONTENT", "1") == "0") return;
    auto store = std::make_unique<Store>();
    Store* none = nullptr;
    if (shared_store.compare_exchange_strong(none, store.get())) store_ = std::move(store);
}

SharedAnswers::~SharedAnswers() {
    if (store_) shared_store.store(nullptr);
}

namespace {

// The answer kept for `path`, asked on a miss; nothing is kept when the question fails.
const std::string& kept(std::unordered_map<std::string, std::string>& answers, const std::string& path, Handle& handle,
                        std::string& seen) {
    auto it = answers.find(path);
    if (it == answers.end()) it = answers.emplace(path, handle.file(path, &seen)).first;
    return it->second;
}

}  // namespace

const std::string& TypeCache::mime_type(const std::string& path) {
    return kept(mime_, path, mime_handle(), contents_[path]);
}

const std::string& TypeCache::describe(const std::string& path) {
    return kept(text_, path, text_handle(), contents_[path]);
}

void TypeCache::clear() {
    mime_.clear();
    text_.clear();
    contents_.clear();
}

}  // namespace collector::magicfile
