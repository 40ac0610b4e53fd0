#pragma once
// Multi-pattern byte matcher. Two quick tests tell whether the input holds any pattern
// at all; only when one says yes does the table matcher walk the input to name the
// pattern that starts first.
//   - Patterns of kSampledLength bytes or more: any such run of bytes in the input
//     covers one of the positions 0, kStride, 2 * kStride, ... with four of its bytes,
//     so only those positions are looked at, for four bytes out of one window of
//     kSampledLength bytes picked in each pattern; two bit tables over hashes of the
//     four bytes there reject almost all of them, the rest are checked against the
//     patterns that have those four bytes at that distance from their start.
//   - Shorter patterns: a Hyperscan literal database compiled once looks for all of
//     them together in one pass.
// The table matcher tests every position: a bit table over the first two bytes and a
// second bit table over a hash of the first four bytes reject almost every position,
// the few that pass are checked against the patterns that share their first four bytes.
// It also stands in for the database where Hyperscan can't be used (a processor it
// doesn't support, a database it can't build, a failed scan). Patterns are 4 to
// kMaxPatternLength bytes long.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct hs_database;

namespace qv {

class PatternMatcher {
public:
    static constexpr size_t kMinPatternLength = 4;
    static constexpr size_t kMaxPatternLength = 1024;
    static constexpr size_t kSampledLength = 16;

    PatternMatcher();
    ~PatternMatcher();
    PatternMatcher(const PatternMatcher&) = delete;
    PatternMatcher& operator=(const PatternMatcher&) = delete;

    // Adds a pattern with the caller's id; false when its length is out of range.
    bool add(const std::string& bytes, uint32_t id);
    // Prepares the tables and the database; call once after the last add. `quick`
    // false leaves the quick tests out (the table matcher alone).
    void build(bool quick = true);

    bool empty() const { return patterns_.empty(); }
    // Longest pattern (0 when empty): a streaming caller keeps this many bytes - 1
    // from the end of one block in front of the next.
    size_t maxLength() const { return maxLength_; }
    // True when the short patterns are looked for through the compiled database.
    bool compiled() const { return database_ != nullptr; }

    // Tests the positions [0, limit) of data[0, length); a pattern matches only when it
    // lies wholly inside data. Returns the id of the match that starts first (of those
    // starting there, the first added), or -1. Safe to call from many threads at once.
    int64_t find(const uint8_t* data, size_t length, size_t limit) const;

private:
    struct Entry {
        uint32_t prefix;  // first four bytes, little-endian
        uint32_t index;   // into patterns_
        bool operator<(const Entry& other) const { return prefix < other.prefix; }
    };
    struct Pattern {
        std::string bytes;
        uint32_t id;
    };
    struct DatabaseFree {
        void operator()(hs_database* database) const;
    };
    // Four bytes at `offset` in a long pattern.
    struct Gram {
        uint32_t bytes;
        uint32_t index;  // into patterns_
        uint32_t offset;
        bool operator<(const Gram& other) const { return bytes < other.bytes; }
    };
    static constexpr size_t kStride = kSampledLength - 4 + 1;
    static uint32_t hash4(uint32_t prefix) { return (prefix * 2654435761u) >> 12; }  // 20 bits
    static uint32_t gramHash1(uint32_t bytes, unsigned shift) { return (bytes * 2654435761u) >> shift; }
    static uint32_t gramHash2(uint32_t bytes, unsigned shift) {
        return ((bytes ^ (bytes >> 15)) * 0x2c1b3c6du) >> shift;
    }

    // Whether data[0, length) holds a long pattern anywhere.
    bool anyLong(const uint8_t* data, size_t length) const;
    // Whether it holds a short pattern: 1 yes, 0 no, -1 unknown (the database could not
    // be used).
    int anyShort(const uint8_t* data, size_t length) const;
    int64_t findWithTables(const uint8_t* data, size_t length, size_t limit) const;

    std::vector<Pattern> patterns_;
    std::vector<Entry> entries_;     // sorted by prefix
    std::vector<uint64_t> first2_;   // 65536 bits
    std::vector<uint64_t> hashed4_;  // 1 << 20 bits
    size_t maxLength_ = 0;
    bool quick_ = false;
    bool hasShort_ = false;
    std::vector<Gram> grams_;  // sorted by bytes
    std::vector<uint64_t> gramBits1_, gramBits2_;
    unsigned gramShift_ = 32;  // 32 - bits of the gram hashes
    std::unique_ptr<hs_database, DatabaseFree> database_;
    uint64_t serial_ = 0;  // tells the databases apart for the per-thread scratch space
};

}  // namespace qv
