// The pattern matcher against the plain definition: the id of the pattern that starts
// first inside [0, limit) and lies wholly in the data, the first added on a tie.
#include "standins/engine/pattern_matcher.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::PatternMatcher;

// One pattern and its id, in the order it was added, so reference can replay exactly what both
// matchers were given.
struct Added {
    std::string bytes;
    uint32_t id;
};

// The outer loop stops at whichever comes first, limit or the data size; for each start, patterns
// are tried in the order they were added. Returns -1 when no pattern fits.
int64_t reference(const std::vector<Added>& patterns, const std::string& data, size_t limit) {
    for (size_t i = 0; i < limit && i < data.size(); ++i)
        for (const auto& p : patterns)
            if (i + p.bytes.size() <= data.size() && data.compare(i, p.bytes.size(), p.bytes) == 0)
                return p.id;
    return -1;
}

int64_t find(const PatternMatcher& m, const std::string& data, size_t limit) {
    return m.find(reinterpret_cast<const uint8_t*>(data.data()), data.size(), limit);
}

TEST(PatternMatcherTest, FindsWhatThePlainDefinitionFinds) {
    // Few bytes in the alphabet, so patterns share prefixes and overlap in the data;
    // whole and cut copies of the patterns are planted in it.
    std::mt19937 random(7);
    // Picks from a, b, a zero byte and 0xFF; the index is always below 4, so the literal's own
    // terminator is never picked.
    auto text = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "ab\0\xff"[random() % 4];
        return s;
    };
    struct Mix {
        const char* name;
        size_t shortest, longest;
        bool compiled;   // short patterns among them
        size_t zeroRun;  // the patterns start with up to this many zero bytes
    };
    const Mix mixes[] = {{"short", 4, 15, true, 0},
                         {"long", 16, 40, false, 0},
                         {"both", 4, 40, true, 0},
                         {"long led by zeros", 16, 40, false, 30}};
    for (const auto& mix : mixes) {
        for (int round = 0; round < 30; ++round) {
            std::vector<Added> patterns;
            PatternMatcher quick, tables;
            // Each round has 1 to 20 patterns. The first is forced to the shortest length, so
            // every mix has one at its minimum and quick.compiled() can be compared with
            // mix.compiled.
            const uint32_t count = 1 + random() % 20;
            for (uint32_t i = 0; i < count; ++i) {
                size_t length = mix.shortest + random() % (mix.longest - mix.shortest + 1);
                if (i == 0)
                    length = mix.shortest;
                std::string bytes = text(length);
                // Zeroes up to zeroRun leading bytes but never more than length - 1, so at least
                // the last byte stays random.
                if (mix.zeroRun)
                    std::fill_n(bytes.begin(), std::min(length - 1, random() % (mix.zeroRun + 1)), '\0');
                patterns.push_back({bytes, 100 + i});
            }
            patterns.push_back({patterns.front().bytes, 99});  // the same bytes again: the first added wins
            for (const auto& p : patterns) {
                ASSERT_TRUE(quick.add(p.bytes, p.id));
                ASSERT_TRUE(tables.add(p.bytes, p.id));
            }
            quick.build();
            // build(false) must never compile, whatever the lengths, so each pattern set is
            // checked on both paths against reference.
            tables.build(false);
            EXPECT_EQ(quick.compiled(), mix.compiled) << mix.name;
            EXPECT_FALSE(tables.compiled());
            for (int probe = 0; probe < 50; ++probe) {
                std::string data = text(random() % 40);
                while (data.size() < 150) {
                    const std::string& p = patterns[random() % patterns.size()].bytes;
                    // About one time in three a suffix from a random offset is planted instead of
                    // the whole pattern, so the data also holds partial copies.
                    data += p.substr(random() % 3 == 0 ? random() % p.size() : 0) + text(random() % 30);
                }
                // Truncating can cut a planted pattern off at the end, which checks that a match
                // must lie wholly inside the data.
                data.resize(random() % data.size());
                // A limit of 0 must always give -1; the other two limits check starts below a
                // third of the data and anywhere in it.
                for (size_t limit : {size_t{0}, data.size() / 3, data.size()}) {
                    int64_t want = reference(patterns, data, limit);
                    EXPECT_EQ(find(quick, data, limit), want) << mix.name << " " << round << "/" << probe;
                    EXPECT_EQ(find(tables, data, limit), want) << mix.name << " " << round << "/" << probe;
                }
            }
        }
    }
}

TEST(PatternMatcherTest, LengthsOutOfRangeAndEmptyMatchers) {
    PatternMatcher m;
    EXPECT_FALSE(m.add("abc", 1));
    // Three bytes is refused, while "abcd" below is accepted; one byte past kMaxPatternLength is
    // refused too.
    EXPECT_FALSE(m.add(std::string(PatternMatcher::kMaxPatternLength + 1, 'x'), 2));
    m.build();
    EXPECT_TRUE(m.empty());
    // Building with no patterns gives an empty matcher that answers -1 and reports maxLength 0.
    EXPECT_EQ(m.maxLength(), 0u);
    EXPECT_EQ(find(m, "abcdefgh", 8), -1);

    EXPECT_TRUE(m.add(std::string(PatternMatcher::kMaxPatternLength, 'x'), 3));
    EXPECT_TRUE(m.add("abcd", 4));
    m.build();
    EXPECT_EQ(m.maxLength(), PatternMatcher::kMaxPatternLength);
    EXPECT_EQ(find(m, "--abcd", 6), 4);
    EXPECT_EQ(find(m, "--abcd", 2), -1);  // starts past the limit
    EXPECT_EQ(find(m, "--abc", 5), -1);   // cut off by the end of the data
    // With limit 10, the pattern at offset 0 is found even though it runs far past 10: only its
    // start has to lie below the limit.
    EXPECT_EQ(find(m, std::string(2000, 'x'), 10), 3);
}

TEST(PatternMatcherTest, ThreadsScanTheSameAndSeveralMatchersAtOnce) {
    PatternMatcher a, b;
    a.add("needle", 1);
    a.build();
    b.add("haystack-straw", 2);
    b.add("needle", 3);
    b.build();
    // "needle" starts at 100000 and "haystack-straw" at 100106 (100000 + 6 + 100).
    std::string data = std::string(100000, '.') + "needle" + std::string(100, '.') + "haystack-straw";
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so wrong needs no lock, and the threads are joined
    // before it is read.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                wrong[t] += find(a, data, data.size()) != 1;
                wrong[t] += find(b, data, data.size()) != 3;
                // Limit 100000 ends just before the needle's start, and b's other pattern starts
                // later still, so nothing is found.
                wrong[t] += find(b, data, 100000) != -1;
                wrong[t] += find(b, data.substr(100006), data.size() - 100006) != 2;
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
