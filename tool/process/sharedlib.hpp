#pragma once
// A shared library loaded by name (or path) and its functions bound by symbol name. The callers
// word their own errors: this only says what failed (the loader's reason, the first symbol not
// found), so each program keeps the messages it prints.
#include <memory>
#include <string>

namespace tool {

class SharedLibrary {
public:
    /// Loads `name` with every symbol resolved now and none shared with later loads; never throws
    /// for a library that cannot be loaded (see loaded()). The library is unloaded with the object
    /// unless keep() was called.
    explicit SharedLibrary(const std::string& name);

    bool loaded() const { return handle_ != nullptr; }
    /// The loader's reason when loading failed; empty when it gave none.
    const std::string& error() const { return error_; }

    /// The address of `symbol`, nullptr when the library lacks it (or is not loaded).
    void* find(const char* symbol) const;

    /// Sets `fn` to the function named `symbol`; false when it is missing, and the first symbol
    /// missing is remembered for missing().
    template <class Fn>
    bool bind(Fn& fn, const char* symbol) {
        fn = reinterpret_cast<Fn>(find(symbol));
        if (!fn && missing_.empty()) missing_ = symbol;
        return fn != nullptr;
    }

    /// The first symbol bind() did not find; empty while every one was found.
    const std::string& missing() const { return missing_; }

    /// Keeps the library loaded for the life of the process, so that the bound functions stay valid.
    void keep() { (void)owned_.release(); }

private:
    struct Unload {
        void operator()(void* handle) const;
    };
    void* handle_ = nullptr;
    std::unique_ptr<void, Unload> owned_;  // handle_ while it is unloaded with the object
    std::string error_;
    std::string missing_;
};

}  // namespace tool
