/*
 * Opens a package file, has librpm parse it with the calling thread's transaction set, and returns
 * the header as a shared pointer from which string tags can be read.
 */
#include "tool/rpm/rpmheader.hpp"

#include <fcntl.h>
#include <rpm/header.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmts.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "tool/exception.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

rpmts_s* thread_rpmts(uint32_t vsflags) {
    static std::once_flag config_once;
    std::call_once(config_once, [] { rpmReadConfigFiles(nullptr, nullptr); });
    struct Holder {
        std::map<uint32_t, rpmts> sets;
        ~Holder() {
            for (auto& [flags, ts] : sets) rpmtsFree(ts);
        }
    };
    // Destroyed when its thread ends, which frees the sets. Callers only borrow the returned
    // pointer: they must not free it or hand it to another thread.
    thread_local Holder holder;
    auto it = holder.sets.find(vsflags);
    if (it != holder.sets.end()) return it->second;
    rpmts ts = rpmtsCreate();
    rpmtsSetRootDir(ts, "/");
    rpmtsSetVSFlags(ts, static_cast<rpmVSFlags>(vsflags));
    holder.sets.emplace(vsflags, ts);
    return ts;
}

RpmHeaderPtr read_rpm_header(const std::string& path, uint32_t vsflags) {
    const fs::Fd file = fs::must_open_regular(path, fs::FinalLink::owner_matched);
    // librpm gets a duplicate, so Fclose ends only that copy and `file` still closes its own
    // descriptor.
    FD_t fd = fdDup(file.get());
    if (!fd) return nullptr;
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(thread_rpmts(vsflags), fd, path.c_str(), &h);
    Fclose(fd);
    // Missing or untrusted keys are no failure: the caller chose what to verify.
    if (rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED) {
        headerFree(h);
        return nullptr;
    }
    if (!h) return nullptr;
    return RpmHeaderPtr(h, [](headerToken_s* p) { headerFree(p); });
}

std::vector<std::string> header_strings(headerToken_s* h, int32_t tag) {
    std::vector<std::string> out;
    rpmtd td = rpmtdNew();
    // HEADERGET_EXT also admits tags that librpm computes from others. Data that is not strings
    // ends the loop at once, leaving the result empty.
    if (headerGet(h, static_cast<rpmTagVal>(tag), td, HEADERGET_EXT)) {
        while (const char* s = rpmtdNextString(td)) out.emplace_back(s);
    }
    rpmtdFreeData(td);
    rpmtdFree(td);
    return out;
}

}  // namespace tool
