#include "ovdata/handler.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "ovdata/database.hpp"
#include "ovdata/handler_internal.hpp"
#include "ovdata/log.hpp"
#include "ovdata/sheetrows.hpp"
#include "ovdata/singleton.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/exception.hpp"
#include "vidadizuruvu/binding.hpp"

namespace ovdata {

namespace {

class AttributeError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "AttributeError"; }
};

/// The module's objects, made by the first successful load and kept for the process's life.
struct HandlerModule {
    tool::Logger* log;
    std::atomic<DataBase*> database_for_abi{nullptr};
    std::atomic<DataBaseForRepoData*> database_for_repodata{nullptr};
};

std::mutex load_mu;
std::atomic<HandlerModule*> loaded{nullptr};

HandlerModule& module() {
    if (HandlerModule* m = loaded.load(std::memory_order_acquire)) return *m;
    load_handler();
    return *loaded.load(std::memory_order_acquire);
}

template <class Front>
Front* find_front(std::atomic<Front*>& ref, const char* missing) {
    if (Front* front = ref.load(std::memory_order_acquire)) return front;
    Front* front = get_singleton<Front>();
    ref.store(front, std::memory_order_release);
    if (!front) module().log->debug(missing);
    return front;
}

const std::string& header_text(const HdrView& hdr, const char* key) {
    const tool::Json* it = hdr.find(key);
    if (!it) throw tool::KeyError(key);
    if (!it->is_string()) throw tool::TypeError(std::string("the header's ") + key + " is not a text");
    return it->get_ref<const std::string&>();
}

std::string demangled(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

}  // namespace

void load_handler() {
    if (loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lk(load_mu);
    if (loaded.load(std::memory_order_relaxed)) return;
    // The library first: without it neither task may start.
    vidadizuruvu::bind();
    tool::Logger& log = collection_log();
    auto* made = new HandlerModule;  // lives until the process ends; pool threads may still use it
    made->log = &log;
    loaded.store(made, std::memory_order_release);
}

tool::Logger& handler_log() { return *module().log; }

DataBaseForRepoData* get_database_for_repodata() {
    return find_front(module().database_for_repodata, "database_for_repodata is None");
}

DataBase* get_database_for_abi() { return find_front(module().database_for_abi, "database_for_abi is None"); }

std::string handle_repodata(const HdrView& hdr, int role) {
    detail::WorkStep step{"handle_repodata", "?"};
    try {
        if (hdr.is_object()) {
            const tool::Json* path = hdr.find("rpm_path");
            if (path && path->is_string()) step.package = path->get<std::string>();
        }
        tool::Logger& log = handler_log();
        step.operation = "name-version-release of the header";
        const std::string rpm_name = header_text(hdr, "name") + "-" + header_text(hdr, "version") + "-" +
                                     header_text(hdr, "release");
        log.debug("make data for package: " + rpm_name);
        // Packed as they are made: a big package's rows would weigh several times its header
        // as JSON values, in every worker at once. The file rows, its directory names times its
        // base names, go to the store in pieces: they can be many times the header.
        PackedRepoRows data;
        std::optional<FileRows> files;
        step.operation = "Primary.get_data";
        data.primary = Primary::get_packed_data(hdr, files);
        step.operation = "Filelists.get_data";
        data.filelists = Filelists::get_packed_data(hdr, *files);
        // Most packages fit in their first pieces: their file tables need not wait for the queue.
        if (files->files_done() && files->filelist_done()) files.reset();
        log.debug("writting data into queue: " + rpm_name);
        step.operation = "write to the repodata store";
        DataBaseForRepoData* front = get_database_for_repodata();
        if (!front) throw AttributeError("the repodata store is not open: nothing to write " + rpm_name + " into");
        if (files)
            front->write(role, std::move(data), rpm_name, *files);
        else
            front->write(role, std::move(data), rpm_name);
        log.debug("written data into queue: " + rpm_name);
        return "handle repodata done: " + rpm_name;
    } catch (...) {
        detail::end_work_item(step, std::current_exception());
    }
}

namespace detail {

std::string describe_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const tool::PyError& e) {
        return std::string(e.kind()) + ": " + e.what();
    } catch (const tool::BaseCustomException& e) {
        return demangled(typeid(e).name()) + ": " + e.what();
    } catch (const tool::Json::type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const tool::Json::out_of_range& e) {
        return std::string("KeyError: ") + e.what();
    } catch (const std::exception& e) {
        return demangled(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void end_work_item(const WorkStep& step, const std::exception_ptr& error) noexcept {
    const std::string line = std::string(step.work_item) + " failed for package " + step.package + " in " +
                             step.operation + ": " + describe_failure(error);
    bool logged = false;
    try {
        handler_log().error(line);
        logged = true;
    } catch (...) {
    }
    // The first failing item ends the run; one failing beside it waits here for that end, so the
    // terminal gets one failure line and then where the log is.
    static std::mutex ending;
    ending.lock();
    (void)tool::write_all(2, tool::escape_controls(line, true) + "\n");
    if (logged) name_log_after_failure();
    // A record being stored lands whole, then every thread stops at once.
    exit_with_stores_settled(1);
}

}  // namespace detail

}  // namespace ovdata
