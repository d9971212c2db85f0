// The header dictionary in compact form: both headers' bytes as read, and the view that decodes
// their values one key at a time.
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"

namespace ovdata {

using detail::IndexEntry;
using detail::RawHeader;

namespace {

// Keys that are no tag name. Their ids lie above every tag number.
constexpr int64_t kNamed = int64_t{1} << 32;
enum Named : int64_t { kHeaderStart = kNamed, kHeaderEnd, kEpoch, kRpmPath, kHashtype, kHash, kPkgKey };
constexpr std::array<std::string_view, 7> kNamedKeys = {"rpm_header_start", "rpm_header_end", "epoch",  "rpm_path",
                                                        "hashtype",         "hash",           "pkg_key"};

enum : int32_t {
    kName = 1000,
    kSerial = 1003,
    kBuildhost = 1007,
    kArchivesize = 1046,
    kSigsize = 257,
    kLongSigsize = 270,
    kLongArchivesize = 271,
    kMd5 = 269,
    kSha256 = 273
};

/// Where a key's value comes from.
struct Source {
    enum Kind : uint8_t { sig, main, null, start, end, zero, path, sha256, md5, empty, pkg_key } kind;
    uint32_t entry = 0;  // for sig and main: the entry's number in its header's index
};

/// A key of the dictionary: a tag number or a named id.
struct Slot {
    int64_t id;
    Source source;
};

/// The id of a key text, or nothing when no header key could be written so.
std::optional<int64_t> key_id(std::string_view key) {
    for (size_t i = 0; i < kNamedKeys.size(); ++i)
        if (kNamedKeys[i] == key) return kNamed + static_cast<int64_t>(i);
    const auto& names = tags();
    if (auto it = names.find(key); it != names.end()) return it->second;
    int32_t tag = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), tag);
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (tag_key(tag) != key) return std::nullopt;  // "+5", "05", or a number that has a name
    return tag;
}

std::string key_text(int64_t id) {
    if (id >= kNamed) return std::string(kNamedKeys[static_cast<size_t>(id - kNamed)]);
    return tag_key(static_cast<int32_t>(id));
}

/// The dictionary's keys in order with the source of each value: the merge of get_hdr's
/// steps over the two indexes. Open addressing by id keeps it linear in the entries.
class KeyTable {
public:
    explicit KeyTable(const CompactHdr& hdr) {
        const RawHeader& sig = hdr.signature();
        const RawHeader& main = hdr.main();
        slots_.reserve(sig.size() + main.size() + 8);
        rehash(2 * (sig.size() + main.size() + 8));
        for (uint32_t i = 0; i < sig.size(); ++i) set(sig.entry(i).tag, {Source::sig, i});
        // The signature's sizes, before the main header's "name" and "buildhost" replace them.
        auto sig_value = [&](int32_t tag, int32_t wide_tag) -> Source {
            if (const Slot* s = find(tag)) return s->source;
            if (const Slot* s = find(wide_tag)) return s->source;
            return {Source::null};
        };
        const Source archivesize = sig_value(kBuildhost, kLongArchivesize);
        const Source sigsize = sig_value(kName, kLongSigsize);
        for (uint32_t i = 0; i < main.size(); ++i) set(main.entry(i).tag, {Source::main, i});

        set(kHeaderStart, {Source::start});
        set(kHeaderEnd, {Source::end});
        set(kArchivesize, archivesize);
        set(kSigsize, sigsize);
        const Slot* serial = find(kSerial);
        set(kEpoch, serial ? serial->source : Source{Source::zero});
        set(kRpmPath, {Source::path});
        const Slot* sha = find(kSha256);
        const Slot* md5 = find(kMd5);
        const Source hash = sha ? sha->source : md5 ? md5->source : Source{Source::empty};
        set(kHashtype, {sha ? Source::sha256 : md5 ? Source::md5 : Source::empty});
        set(kHash, hash);
        if (hdr.pkg_key()) set(kPkgKey, {Source::pkg_key});
    }

    const std::vector<Slot>& slots() const { return slots_; }
    /// The slot's number, or -1.
    ptrdiff_t position(int64_t id) const {
        const uint32_t n = locate(id);
        return n ? static_cast<ptrdiff_t>(n - 1) : -1;
    }
    const Slot* find(int64_t id) const {
        const ptrdiff_t p = position(id);
        return p < 0 ? nullptr : &slots_[static_cast<size_t>(p)];
    }

private:
    void set(int64_t id, Source source) {
        if ((slots_.size() + 1) * 2 > table_.size()) rehash((slots_.size() + 1) * 4);
        uint32_t& n = locate_ref(id);
        if (n) {
            slots_[n - 1].source = source;  // a replaced value keeps its key's place
            return;
        }
        slots_.push_back({id, source});
        n = static_cast<uint32_t>(slots_.size());
    }
    size_t home(int64_t id) const {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32) & (table_.size() - 1);
    }
    uint32_t locate(int64_t id) const {
        size_t i = home(id);
        while (table_[i] != 0 && slots_[table_[i] - 1].id != id) i = (i + 1) & (table_.size() - 1);
        return table_[i];
    }
    uint32_t& locate_ref(int64_t id) {
        size_t i = home(id);
        while (table_[i] != 0 && slots_[table_[i] - 1].id != id) i = (i + 1) & (table_.size() - 1);
        return table_[i];
    }
    void rehash(size_t want) {
        size_t n = 16;
        while (n < want) n <<= 1;
        table_.assign(n, 0);
        for (size_t k = 0; k < slots_.size(); ++k) locate_ref(slots_[k].id) = static_cast<uint32_t>(k + 1);
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> table_;  // slot number + 1; 0 is empty
};

Json entry_value(const RawHeader& h, uint32_t i) {
    const IndexEntry e = h.entry(i);
    return detail::decode_entry(e.typ, e.offset, e.count, h.store(), true);
}

Json value_of(const CompactHdr& hdr, const Source& s) {
    switch (s.kind) {
        case Source::sig: return entry_value(hdr.signature(), s.entry);
        case Source::main: return entry_value(hdr.main(), s.entry);
        case Source::null: return nullptr;
        case Source::start: return hdr.main().start();
        case Source::end: return hdr.main().end();
        case Source::zero: return 0;
        case Source::path: return hdr.rpm_path();
        case Source::sha256: return "sha256";
        case Source::md5: return "md5";
        case Source::empty: return "";
        case Source::pkg_key: return *hdr.pkg_key();
    }
    return nullptr;
}

/// Every entry checked as the decoders would check it: the errors of a full decoding, in order.
void check_entries(const RawHeader& h) {
    for (uint32_t i = 0; i < h.size(); ++i) {
        const IndexEntry e = h.entry(i);
        detail::check_entry(e.typ, e.offset, e.count, h.store());
    }
}

}  // namespace

// ---- CompactHdr ---------------------------------------------------------------------------------

CompactHdr CompactHdr::read(const std::string& path) {
    FileStream f(path);
    RawHeader sig = detail::read_raw_header(f);
    check_entries(sig);
    RawHeader main = detail::read_raw_header(f);
    check_entries(main);
    return CompactHdr(path, std::move(sig), std::move(main));
}

namespace {

// Fast settings: a header is packed once and unpacked once or twice, so speed beats the last
// few per cent of size.
constexpr int kPackLevel = 1;

// Contexts lent to one packing at a time and kept for the next: a context made for every header
// is as big as the header again, and one a thread would stay with every thread of the pool long
// after the headers are read.
std::mutex packers_lock;
std::vector<ZSTD_CCtx*> packers;

struct Packer {
    Packer() {
        {
            std::lock_guard lk(packers_lock);
            if (!packers.empty()) {
                ctx = packers.back();
                packers.pop_back();
            }
        }
        if (!ctx) ctx = ZSTD_createCCtx();
    }
    ~Packer() {
        if (!ctx) return;
        std::lock_guard lk(packers_lock);
        packers.push_back(ctx);
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;
    ZSTD_CCtx* ctx = nullptr;
};

ZSTD_DCtx* decompressor() {
    thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    return ctx.get();
}

/// The header's bytes compressed, or nothing when they cannot be.
std::optional<std::string> squeeze(const detail::RawHeader& h) {
    const size_t n = h.bytes();
    const Packer packer;
    if (!packer.ctx) return std::nullopt;
    // Room for half first: headers shrink to about a third. The room is short-lived and, for a
    // big header, of its own; what is kept is a copy of the packed size.
    for (const size_t room : {n / 2 + 64, ZSTD_compressBound(n)}) {
        const tool::RoomArray<char> out(room);
        const size_t got = ZSTD_compressCCtx(packer.ctx, out.get(), room, h.data(), n, kPackLevel);
        if (!ZSTD_isError(got)) return std::string(out.get(), got);
        if (ZSTD_getErrorCode(got) != ZSTD_error_dstSize_tooSmall) break;
    }
    return std::nullopt;
}

void unsqueeze(const std::string& blob, detail::RawHeader& h) {
    char* room = h.make_room();
    ZSTD_DCtx* ctx = decompressor();
    const size_t got = ctx ? ZSTD_decompressDCtx(ctx, room, h.bytes(), blob.data(), blob.size()) : 0;
    // Our own bytes, packed in this process: anything else is a broken process.
    if (!ctx || ZSTD_isError(got) || got != h.bytes()) throw std::logic_error("a packed header does not unpack");
}

}  // namespace

void CompactHdr::pack() {
    if (packed_) return;
    auto sig = squeeze(sig_);
    auto main = squeeze(main_);
    if (!sig || !main) return;
    packed_sig_ = std::move(*sig);
    packed_main_ = std::move(*main);
    sig_.drop();
    main_.drop();
    packed_ = true;
}

void CompactHdr::drop_packers() {
    std::vector<ZSTD_CCtx*> gone;
    {
        std::lock_guard lk(packers_lock);
        gone.swap(packers);
    }
    for (ZSTD_CCtx* ctx : gone) ZSTD_freeCCtx(ctx);
}

CompactHdr CompactHdr::unpacked() const {
    CompactHdr out(path_, sig_.shell(), main_.shell());
    out.pkg_key_ = pkg_key_;
    if (packed_) {
        unsqueeze(packed_sig_, out.sig_);
        unsqueeze(packed_main_, out.main_);
    } else {
        // A header of no bytes has no room to copy into (nor from): memcpy takes no null pointer.
        auto copy = [](const detail::RawHeader& from, detail::RawHeader& to) {
            if (from.bytes() != 0) std::memcpy(to.make_room(), from.data(), from.bytes());
        };
        copy(sig_, out.sig_);
        copy(main_, out.main_);
    }
    return out;
}

Json CompactHdr::to_json() const {
    if (packed_) return unpacked().to_json();
    const KeyTable keys(*this);
    Json out = Json::object();
    auto& items = out.get_ref<Json::object_t&>();
    items.reserve(keys.slots().size());
    // The keys are distinct by construction.
    for (const Slot& s : keys.slots()) items.emplace(key_text(s.id), value_of(*this, s.source));
    return out;
}

Json CompactHdr::at(std::string_view key) const {
    const HdrView view(*this);
    const Json* v = view.find(key);
    if (!v) throw tool::KeyError(std::string(key));
    return *v;
}

bool CompactHdr::contains(std::string_view key) const { return HdrView(*this).find(key) != nullptr; }

// ---- HdrView ------------------------------------------------------------------------------------

struct HdrView::Decoded {
    explicit Decoded(const CompactHdr& src)
        : own(src.packed() ? std::optional<CompactHdr>(src.unpacked()) : std::nullopt),
          hdr(own ? *own : src),
          keys(hdr),
          value_at(keys.slots().size(), -1) {}
    std::optional<CompactHdr> own;  // a packed header's bytes, unpacked for the view's life
    const CompactHdr& hdr;
    KeyTable keys;
    std::vector<int32_t> value_at;  // per slot: its decoded value in `values`, or -1
    std::deque<Json> values;        // a deque: handed-out pointers stay valid
};

HdrView::HdrView(const Json& dict) : json_(&dict) {}
HdrView::HdrView(const CompactHdr& hdr) : hdr_(&hdr) {}
HdrView::~HdrView() = default;

HdrView::Decoded& HdrView::decoded() const {
    if (!decoded_) decoded_ = std::make_unique<Decoded>(*hdr_);
    return *decoded_;
}

const Json* HdrView::find(std::string_view key) const {
    if (json_) {
        auto it = json_->find(std::string(key));
        return it == json_->end() ? nullptr : &*it;
    }
    const std::optional<int64_t> id = key_id(key);
    if (!id) return nullptr;
    Decoded& d = decoded();
    const ptrdiff_t p = d.keys.position(*id);
    if (p < 0) return nullptr;
    int32_t& at = d.value_at[static_cast<size_t>(p)];
    if (at < 0) {
        d.values.push_back(value_of(d.hdr, d.keys.slots()[static_cast<size_t>(p)].source));
        at = static_cast<int32_t>(d.values.size() - 1);
    }
    return &d.values[static_cast<size_t>(at)];
}

HdrView::Held HdrView::entry(std::string_view key, Entry& out) const {
    if (json_) return find(key) ? Held::value : Held::absent;
    const std::optional<int64_t> id = key_id(key);
    if (!id) return Held::absent;
    Decoded& d = decoded();
    const Slot* slot = d.keys.find(*id);
    if (!slot) return Held::absent;
    const Source& src = slot->source;
    if (src.kind != Source::sig && src.kind != Source::main) return Held::value;
    const RawHeader& h = src.kind == Source::sig ? d.hdr.signature() : d.hdr.main();
    const IndexEntry e = h.entry(src.entry);
    out = {e.typ, e.offset, e.count, h.store()};
    return Held::entry;
}

std::vector<std::string> HdrView::keys() const {
    std::vector<std::string> out;
    if (json_) {
        if (json_->is_object())
            for (auto it = json_->begin(); it != json_->end(); ++it) out.push_back(it.key());
        return out;
    }
    for (const Slot& s : decoded().keys.slots()) out.push_back(key_text(s.id));
    return out;
}

}  // namespace ovdata
