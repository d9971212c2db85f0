#pragma once
// One environment variable set (or removed, with a null value) for a scope, restored after it.
#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

struct EnvVar {
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace testsupport
