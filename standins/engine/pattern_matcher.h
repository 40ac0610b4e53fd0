#pragma once
// Multi-pattern byte matcher. The patterns are compiled once into a Hyperscan literal
// database that looks for all of them together in one pass over the input; only when
// it reports a match does our own table matcher walk the input to name the pattern that
// starts first. The table matcher also stands in when Hyperscan can't be used (a
// processor it doesn't support, a database it can't build, a failed scan): a bit table
// over the first two bytes and a second bit table over a hash of the first four bytes
// reject almost every position with two memory reads; the few positions that pass are
// checked against the patterns that share their first four bytes. Patterns are 4 to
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

    PatternMatcher();
    ~PatternMatcher();
    PatternMatcher(const PatternMatcher&) = delete;
    PatternMatcher& operator=(const PatternMatcher&) = delete;

    // Adds a pattern with the caller's id; false when its length is out of range.
    bool add(const std::string& bytes, uint32_t id);
    // Prepares the tables and the database; call once after the last add. `fast` false
    // leaves the database out (the table matcher alone).
    void build(bool fast = true);

    bool empty() const { return patterns_.empty(); }
    // Longest pattern (0 when empty): a streaming caller keeps this many bytes - 1
    // from the end of one block in front of the next.
    size_t maxLength() const { return maxLength_; }
    // True when scans go through the compiled database.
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
    static uint32_t hash4(uint32_t prefix) { return (prefix * 2654435761u) >> 12; }  // 20 bits

    // Whether data[0, length) holds a pattern anywhere: 1 yes, 0 no, -1 unknown (the
    // database could not be used).
    int anyMatch(const uint8_t* data, size_t length) const;
    int64_t findWithTables(const uint8_t* data, size_t length, size_t limit) const;

    std::vector<Pattern> patterns_;
    std::vector<Entry> entries_;     // sorted by prefix
    std::vector<uint64_t> first2_;   // 65536 bits
    std::vector<uint64_t> hashed4_;  // 1 << 20 bits
    size_t maxLength_ = 0;
    std::unique_ptr<hs_database, DatabaseFree> database_;
    uint64_t serial_ = 0;  // tells the databases apart for the per-thread scratch space
};

}  // namespace qv
