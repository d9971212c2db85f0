/*
 * Keeps the dlopen handle twice: an owner that calls dlclose, and a plain copy that find() still
 * uses after keep() has released the owner.
 */
#include "tool/process/sharedlib.hpp"

#include <dlfcn.h>

namespace tool {

SharedLibrary::SharedLibrary(const std::string& name) : handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    owned_.reset(handle_);
    if (handle_) return;
    if (const char* why = ::dlerror()) error_ = why;
}

void SharedLibrary::Unload::operator()(void* handle) const { ::dlclose(handle); }

void* SharedLibrary::find(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

}  // namespace tool
