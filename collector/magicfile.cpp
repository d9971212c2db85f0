#include "collector/magicfile.hpp"

#include <magic.h>

#include <memory>

namespace collector::magicfile {
namespace {

struct Handle {
    explicit Handle(int flags) : cookie(::magic_open(flags)) {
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

    std::string file(const std::string& path) {
        ++asked;
        const char* result = ::magic_file(cookie, path.c_str());
        if (!result) {
            const char* err = ::magic_error(cookie);
            throw MagicError(err ? err : "magic_file failed for " + path);
        }
        return result;
    }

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

namespace {

// The answer kept for `path`, asked on a miss; nothing is kept when the question fails.
const std::string& kept(std::unordered_map<std::string, std::string>& answers, const std::string& path,
                        std::string (*ask)(const std::string&)) {
    auto it = answers.find(path);
    if (it == answers.end()) it = answers.emplace(path, ask(path)).first;
    return it->second;
}

}  // namespace

const std::string& TypeCache::mime_type(const std::string& path) { return kept(mime_, path, &magicfile::mime_type); }

const std::string& TypeCache::describe(const std::string& path) { return kept(text_, path, &magicfile::describe); }

void TypeCache::clear() {
    mime_.clear();
    text_.clear();
}

}  // namespace collector::magicfile
