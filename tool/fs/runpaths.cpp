#include "tool/fs/runpaths.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"

namespace tool::fs {

namespace {

struct Entry {
    std::string path;
    std::function<bool()> only_if;  // empty: always
    bool waits = false;             // only_if false: not yet, rather than never
};

struct Registry {
    std::mutex mu;
    bool stopping = false;  // under mu
    unsigned long next_id = 1;
    std::map<unsigned long, Entry> paths;
    std::vector<Entry> taken;  // what was registered when the registering ended
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: the cleanup may run during exit
    return *r;
}

void remove_quietly(const std::string& path) {
    try {
        if (ospath::lexists(path)) remove_tree(path);
    } catch (...) {
    }
}

}  // namespace

void park_for_good() {
    for (;;) ::pause();
}

void makedirs_while_running(const std::string& path, unsigned mode, bool exist_ok) {
    Registry& r = registry();
    {
        std::lock_guard lk(r.mu);
        if (!r.stopping) {
            makedirs(path, mode, exist_ok);
            return;
        }
    }
    park_for_good();
}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path) : RemoveOnInterrupt(std::move(path), {}) {}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path, std::function<bool()> only_if)
    : RemoveOnInterrupt(std::move(path), std::move(only_if), false) {}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path, std::function<bool()> ready, AfterOthers)
    : RemoveOnInterrupt(std::move(path), std::move(ready), true) {}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path, std::function<bool()> only_if, bool waits) {
    Registry& r = registry();
    {
        std::lock_guard lk(r.mu);
        if (!r.stopping) {
            id_ = r.next_id++;
            r.paths.emplace(id_, Entry{std::move(path), std::move(only_if), waits});
            return;
        }
    }
    bool remove = true;
    try {
        remove = !only_if || only_if();
    } catch (...) {
        remove = false;
    }
    if (remove) remove_quietly(path);
    park_for_good();
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.paths.erase(id_);
}

void stop_registering() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    if (r.stopping) return;
    r.stopping = true;
    for (const auto& [id, entry] : r.paths) r.taken.push_back(entry);
}

void remove_registered() {
    Registry& r = registry();
    std::vector<Entry> entries;
    {
        std::lock_guard lk(r.mu);
        entries.swap(r.taken);
    }
    // Threads of the pool may still write into a tree while it goes: a file made between the
    // listing and the removal of its directory fails that removal, so go over them again. A
    // directory once removed takes no new entries. A condition is asked in each round, in the
    // order of registration, so a lock file waits for the folder it claims to go first.
    std::vector<bool> done(entries.size(), false);
    for (int round = 0; round < 50; ++round) {
        bool left = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (done[i]) continue;
            const Entry& e = entries[i];
            bool remove = true;
            try {
                remove = !e.only_if || e.only_if();
            } catch (...) {
                remove = false;  // when in doubt, a shared path stays
            }
            if (!remove) {
                // A shared path whose condition says no stays; one waiting for another goes later.
                left |= e.waits;
                continue;
            }
            remove_quietly(e.path);
            done[i] = !ospath::lexists(e.path);
            left |= !done[i];
        }
        if (!left) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tool::fs
