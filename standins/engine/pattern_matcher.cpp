/*
 * Finds the first of a set of byte patterns in a buffer and returns that pattern's id, or -1. add
 * collects the patterns, and build must run after the last add and before find. build lays out a
 * prefix index: a bitmap of first two bytes, a hashed bitmap of first four bytes, and a sorted
 * list of four-byte prefixes, which findWithTables checks at each position before it compares
 * whole patterns. In quick mode build also prepares a whole-buffer prefilter: sampled four-byte
 * grams of long patterns in two hashed bitmaps, plus a Hyperscan literal database for short
 * patterns. find runs that prefilter first and walks positions only when something may match.
 */
#include "pattern_matcher.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qv {

namespace {

// memcpy allows unaligned reads; the value is in native byte order, the same in build and in the
// scans.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Starts at 1, so a thread's fresh scratch (serial 0) never counts as fitted to a built database.
std::atomic<uint64_t> nextSerial{1};

// Each thread scans with scratch space of its own, grown on first use with a database
// it has not used before; freed when the thread ends.
struct ThreadScratch {
    hs_scratch_t* scratch = nullptr;
    uint64_t serial = 0;  // the database it was last fitted to
    ~ThreadScratch() {
        if (scratch)
            hs_free_scratch(scratch);
    }
};
// Each thread keeps one scratch. A thread that alternates between matchers refits it on each
// switch, because only the last serial is remembered.
thread_local ThreadScratch threadScratch;

// Returning nonzero makes hs_scan stop and report HS_SCAN_TERMINATED, which anyShort treats as
// success.
int stopAtFirst(unsigned int, unsigned long long, unsigned long long, unsigned int, void* found) {
    *static_cast<bool*>(found) = true;
    return 1;  // ends the scan
}

}  // namespace

PatternMatcher::PatternMatcher() = default;
PatternMatcher::~PatternMatcher() = default;

void PatternMatcher::DatabaseFree::operator()(hs_database* database) const {
    hs_free_database(database);
}

bool PatternMatcher::add(const std::string& bytes, uint32_t id) {
    if (bytes.size() < kMinPatternLength || bytes.size() > kMaxPatternLength)
        return false;
    patterns_.push_back({bytes, id});
    return true;
}

void PatternMatcher::build(bool quick) {
    // One bit per two-byte value: 65536 bits in 1024 words. For bytes 0x4D 0x5A, two is 0x5A4D =
    // 23117, so the pattern sets word 361, bit 13.
    first2_.assign(65536 / 64, 0);
    hashed4_.assign((1u << 20) / 64, 0);
    entries_.clear();
    maxLength_ = 0;
    for (uint32_t i = 0; i < patterns_.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(patterns_[i].bytes.data());
        uint32_t two = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
        first2_[two >> 6] |= 1ull << (two & 63);
        uint32_t prefix = load32(p);
        uint32_t h = hash4(prefix);
        hashed4_[h >> 6] |= 1ull << (h & 63);
        entries_.push_back({prefix, i});
        maxLength_ = std::max(maxLength_, patterns_[i].bytes.size());
    }
    // equal_range in findWithTables needs entries_ sorted by prefix.
    std::stable_sort(entries_.begin(), entries_.end());

    quick_ = quick;
    hasShort_ = false;
    grams_.clear();
    gramBits1_.clear();
    gramBits2_.clear();
    // Drops any earlier database, so a non-quick build or a failed compile leaves find with no
    // database.
    database_.reset();
    if (!quick)
        return;

    // Long patterns: any kSampledLength bytes of a pattern hold a sampled position
    // wherever the pattern lies, so the four bytes at each of the first kStride offsets
    // of such a window are entered. The window is the one with the fewest runs of one
    // byte (zeros fill much of many files: a window of them would be checked all the
    // time).
    for (uint32_t i = 0; i < patterns_.size(); ++i) {
        const std::string& pattern = patterns_[i].bytes;
        const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
        if (pattern.size() < kSampledLength) {
            hasShort_ = true;
            continue;
        }
        auto isRun = [&](size_t at) {
            return p[at] == p[at + 1] && p[at] == p[at + 2] && p[at] == p[at + 3];
        };
        size_t runs = 0;
        for (size_t at = 0; at < kStride; ++at)
            runs += isRun(at);
        // The window slides one byte at a time. Each step drops the run count at the old first
        // offset and adds the one at the new last offset, and the search stops early once a window
        // with no runs is found.
        size_t window = 0, fewest = runs;
        for (size_t w = 1; w + kSampledLength <= pattern.size() && fewest > 0; ++w) {
            runs = runs - isRun(w - 1) + isRun(w + kStride - 1);
            if (runs < fewest)
                fewest = runs, window = w;
        }
        // With a stride of 8, the scan samples every eighth position, so exactly one sample falls
        // inside these eight offsets wherever the pattern starts.
        for (size_t offset = window; offset < window + kStride; ++offset)
            grams_.push_back({load32(p + offset), i, static_cast<uint32_t>(offset)});
    }
    std::sort(grams_.begin(), grams_.end());
    if (!grams_.empty()) {
        // About one bit in 128 set in each table.
        unsigned bits = 16;
        // For 1000 grams, 2^bits must reach 128000, so bits becomes 17, gramShift_ is 15, and each
        // table has 2048 words.
        while (bits < 26 && (size_t{1} << bits) < grams_.size() * 128)
            ++bits;
        gramShift_ = 32 - bits;
        gramBits1_.assign((size_t{1} << bits) / 64, 0);
        gramBits2_.assign((size_t{1} << bits) / 64, 0);
        for (const auto& gram : grams_) {
            uint32_t h1 = gramHash1(gram.bytes, gramShift_), h2 = gramHash2(gram.bytes, gramShift_);
            gramBits1_[h1 >> 6] |= 1ull << (h1 & 63);
            gramBits2_[h2 >> 6] |= 1ull << (h2 & 63);
        }
    }

    // Short patterns: the database, when Hyperscan runs here.
    if (!hasShort_ || hs_valid_platform() != HS_SUCCESS)
        return;
    std::vector<const char*> bytes;
    std::vector<size_t> lengths;
    std::vector<unsigned> flags, ids;
    for (const auto& pattern : patterns_) {
        if (pattern.bytes.size() >= kSampledLength)
            continue;
        bytes.push_back(pattern.bytes.data());
        lengths.push_back(pattern.bytes.size());
        flags.push_back(HS_FLAG_SINGLEMATCH);
        // Hyperscan ids are positions among short patterns only; they are never mapped back, since
        // anyShort reports only whether something matched.
        ids.push_back(static_cast<unsigned>(ids.size()));
    }
    hs_database_t* database = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(bytes.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(bytes.size()), HS_MODE_BLOCK, nullptr, &database,
                             &error) != HS_SUCCESS) {
        // database_ stays empty, so find treats short patterns as possibly present and falls back
        // to the full table walk.
        hs_free_compile_error(error);
        return;
    }
    database_.reset(database);
    // A new serial makes every thread refit its scratch to this database before its next scan.
    serial_ = nextSerial++;
}

bool PatternMatcher::anyLong(const uint8_t* data, size_t length) const {
    if (grams_.empty() || length < kSampledLength)
        return false;
    const uint64_t* bits1 = gramBits1_.data();
    const uint64_t* bits2 = gramBits2_.data();
    const unsigned shift = gramShift_;
    for (size_t at = 0; at + 4 <= length; at += kStride) {
        uint32_t bytes = load32(data + at);
        uint32_t h1 = gramHash1(bytes, shift);
        if (!(bits1[h1 >> 6] & (1ull << (h1 & 63))))
            continue;
        uint32_t h2 = gramHash2(bytes, shift);
        if (!(bits2[h2 >> 6] & (1ull << (h2 & 63))))
            continue;
        auto range = std::equal_range(grams_.begin(), grams_.end(), Gram{bytes, 0, 0});
        for (auto it = range.first; it != range.second; ++it) {
            if (at < it->offset)
                continue;
            const std::string& pattern = patterns_[it->index].bytes;
            // If the sample at position at holds the gram taken from this offset, the pattern
            // would start this far back; the bounds check guards the end of the buffer.
            size_t start = at - it->offset;
            if (start + pattern.size() <= length &&
                std::memcmp(data + start, pattern.data(), pattern.size()) == 0)
                return true;
        }
    }
    return false;
}

int PatternMatcher::anyShort(const uint8_t* data, size_t length) const {
    if (length > UINT32_MAX)
        return -1;
    ThreadScratch& own = threadScratch;
    // hs_alloc_scratch grows an existing scratch in place, so a mismatch costs one call rather
    // than a new allocation each scan.
    if (own.serial != serial_) {
        if (hs_alloc_scratch(database_.get(), &own.scratch) != HS_SUCCESS)
            return -1;
        own.serial = serial_;
    }
    bool found = false;
    hs_error_t r = hs_scan(database_.get(), reinterpret_cast<const char*>(data),
                           static_cast<unsigned>(length), 0, own.scratch, &stopAtFirst, &found);
    // Any other error returns -1, which find counts as a possible match rather than a miss.
    if (r != HS_SUCCESS && r != HS_SCAN_TERMINATED)
        return -1;
    return found ? 1 : 0;
}

int64_t PatternMatcher::find(const uint8_t* data, size_t length, size_t limit) const {
    if (entries_.empty() || length < kMinPatternLength || limit == 0)
        return -1;
    if (quick_) {
        // Nothing anywhere in the data: nothing from a position below the limit either.
        bool maybe = anyLong(data, length);
        if (!maybe && hasShort_)
            maybe = !database_ || anyShort(data, length) != 0;
        if (!maybe)
            return -1;
    }
    return findWithTables(data, length, limit);
}

int64_t PatternMatcher::findWithTables(const uint8_t* data, size_t length, size_t limit) const {
    // A match needs four bytes at its position.
    limit = std::min(limit, length - kMinPatternLength + 1);
    const uint64_t* first2 = first2_.data();
    for (size_t i = 0; i < limit; ++i) {
        uint32_t two = static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
        if (!(first2[two >> 6] & (1ull << (two & 63))))
            continue;
        uint32_t prefix = load32(data + i);
        uint32_t h = hash4(prefix);
        if (!(hashed4_[h >> 6] & (1ull << (h & 63))))
            continue;
        // Every pattern sharing this four-byte prefix is compared in full, and the first one that
        // fits within the data wins.
        auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{prefix, 0});
        for (auto it = range.first; it != range.second; ++it) {
            const Pattern& pattern = patterns_[it->index];
            size_t n = pattern.bytes.size();
            if (i + n <= length && std::memcmp(data + i, pattern.bytes.data(), n) == 0)
                return pattern.id;
        }
    }
    return -1;
}

}  // namespace qv
