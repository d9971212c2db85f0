// The package reader object: opening, reloading and closing a package, header look-ups and the
// listing of its payload.
#include "ovdata/pkgreader.hpp"

#include <unordered_map>

#include "ovdata/pkgreader_internal.hpp"
#include "tool/base/pytext.hpp"

namespace ovdata {

using detail::kClosedMessage;
using detail::last_component;
using detail::list_archive;
using detail::open_payload;

namespace detail {

// "/usr/bin/ls" gives "ls"; a path ending in a slash gives an empty text.
std::string last_component(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace detail

namespace {

Json lookup(const std::optional<HeaderInfo>& main, const std::optional<HeaderInfo>& sig, const std::string& key,
            const Json& default_value) {
    // The main header is asked first, but a zero or empty value there does not count: with 0 in
    // main and 5 in the signature the result is 5, and with 0 in both it is the default.
    for (const auto* h : {&main, &sig}) {
        if (!*h) continue;
        const Json* v = (*h)->find(key);
        if (v && tool::py_truth(*v)) return *v;
    }
    return default_value;
}

}  // namespace

// `file_name_` is taken from the member `path_`, since the parameter has been moved from; this
// needs `path_` to be declared first.
Pkgreader::Pkgreader(std::string path, std::string mode)
    : path_(std::move(path)), file_name_(last_component(path_)), mode_(std::move(mode)) {
    if (mode_ != "rb")
        throw tool::ValueError("the package reader opens files in mode 'rb' only, not " + tool::py_repr(mode_));
    reload();
}

Pkgreader::~Pkgreader() {
    // Holders kept by callers must not keep the file open once the reader is gone.
    if (payload_) payload_->close();
    if (file_obj_) file_obj_->close();
}

void Pkgreader::reload() {
    auto file = std::make_shared<FileStream>(path_);
    // The signature header comes first in the file, and each read leaves the stream at its
    // header's end, so these two calls must keep their order.
    HeaderRead sig = read_a_header(*file);
    HeaderRead main = read_a_header(*file);
    std::optional<HeaderInfo> first(std::in_place, sig.header_start, sig.header_end,
                                    std::make_shared<Json>(std::move(sig.data_dict)));
    std::optional<HeaderInfo> second(std::in_place, main.header_start, main.header_end,
                                     std::make_shared<Json>(std::move(main.data_dict)));
    // The payload begins where the main header ends. The look-up uses the local headers because
    // the members still belong to the previous load.
    auto payload = open_payload(file, second->end(), lookup(second, first, "archive_compression", nullptr));
    std::vector<FileHolderPtr> list;
    std::unordered_map<std::string, FileHolderPtr> dict;
    list_archive(payload, file_name_, list, dict);

    // Everything read: only now replace what a loaded reader held.
    if (payload_) payload_->close();
    if (file_obj_) file_obj_->close();
    file_obj_ = std::move(file);
    first_header_ = std::move(first);
    second_header_ = std::move(second);
    payload_ = std::move(payload);
    file_holders_ = std::move(list);
    file_holders_dict_ = std::move(dict);
    is_loaded_ = true;
}

// Afterwards get() and an existing listing still answer, while payload() throws because the file
// is gone; a second close() throws too.
void Pkgreader::close() {
    if (!is_loaded_ || !payload_ || !file_obj_) throw tool::ValueError("the package reader is not loaded");
    payload_->close();
    payload_.reset();
    file_obj_->close();
    file_obj_.reset();
    is_loaded_ = false;
}

Json Pkgreader::get(const std::string& key, const Json& default_value) const {
    return lookup(second_header_, first_header_, key, default_value);
}

std::shared_ptr<ByteStream> Pkgreader::payload() {
    // The kept stream is handed out at whatever position its last user left it, not rewound.
    if (payload_) return payload_;
    if (!file_obj_ || !second_header_) throw tool::ValueError(kClosedMessage);
    payload_ = open_payload(file_obj_, second_header_->end(), get("archive_compression"));
    return payload_;
}

// Replacing the list invalidates iterators into the old one; holders a caller keeps by shared
// pointer live on.
std::vector<FileHolderPtr>& Pkgreader::load_file_holders() {
    file_holders_.emplace();
    file_holders_dict_.emplace();
    auto p = payload();
    list_archive(p, file_name_, *file_holders_, *file_holders_dict_);
    return *file_holders_;
}

std::vector<FileHolderPtr>& Pkgreader::file_holders() {
    // Only a listing never made is built here; an empty one is returned as it is.
    if (!file_holders_) load_file_holders();
    return *file_holders_;
}

std::vector<std::string> Pkgreader::file_list() {
    std::vector<std::string> names;
    for (const auto& h : file_holders()) names.push_back(h->name());
    return names;
}

FileHolderPtr Pkgreader::get_file_holder(const std::string& name) {
    // Unlike file_holders(), an empty listing counts as missing here, so the archive is walked
    // again, which throws on a closed reader.
    if (!file_holders_dict_ || file_holders_dict_->empty()) load_file_holders();
    // Names are compared byte for byte, so "./usr/bin/ls" does not find "/usr/bin/ls".
    auto it = file_holders_dict_->find(name);
    return it == file_holders_dict_->end() ? nullptr : it->second;
}

}  // namespace ovdata
