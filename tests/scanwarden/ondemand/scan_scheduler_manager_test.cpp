/*
 * Tests parseHourMinute and then the firing rules of _ScanSchedulerManager. The scheduler is fed a
 * scripted list of local clock readings through its hooks, and each scan it starts is recorded
 * with the index of the reading that caused it. Each test first sets the schedule through the
 * scheduledscan options. run shortens the step time and waits to a millisecond so that the
 * readings are used up quickly, and it stops the scheduler once the list is exhausted, the
 * scheduler finishes or ten seconds pass.
 */
#include "scanwarden/scan_scheduler_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanwarden/options.h"
#include "scanwarden/scan_profiles.h"

namespace {

// Fills only the fields a schedule needs, with the offsets struct tm uses: years counted from 1900
// and months from 0. Weekday and the other fields stay zero.
std::tm at(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

TEST(ParseHourMinute, ReadsTwoPartsOnly) {
    struct Case {
        const wchar_t* text;
        bool ok;
        int hour;
        int minute;
    };
    const std::tm now = at(2026, 12, 12, 21, 40);
    // Spaces and a doubled colon are accepted, and the values are not range-checked (25:99
    // passes). A failed parse leaves hour and minute at those of now (21:40). Every case takes its
    // day from now, 12.
    const Case cases[] = {
        {L"8:05", true, 8, 5}, {L" 8 : 5 ", true, 8, 5},  {L"8::05", true, 8, 5}, {L"25:99", true, 25, 99},
        {L"8", false, 21, 40}, {L"1:2:3", false, 21, 40}, {L"", false, 21, 40},   {L":", false, 21, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << std::wstring(c.text) << '"');
        std::tm out{};
        EXPECT_EQ(c.ok, parseHourMinute(c.text, out, now));
        EXPECT_EQ(c.hour, out.tm_hour);
        EXPECT_EQ(c.minute, out.tm_min);
        EXPECT_EQ(12, out.tm_mday);
    }
    std::tm out{};
    // Null text is a failure and is not dereferenced.
    EXPECT_FALSE(parseHourMinute(nullptr, out, now));
}

// Runs the scheduler over a list of clock readings (the first is its start) and
// records the scans it starts.
class SchedulerTest : public ::testing::Test {
protected:
    struct Start {
        int type;
        std::wstring path;
        size_t reading;  // index of the clock reading that started it
    };

    std::vector<Start> run(const std::vector<std::tm>& readings) {
        std::mutex lock;
        std::vector<Start> starts;
        std::atomic<size_t> next{0};
        std::atomic<bool> exhausted{false};
        ScanSchedulerHooks hooks;
        hooks.options = &options;
        // Each call hands out the next reading. After the last one it keeps returning the last
        // reading and sets exhausted, which ends run's wait.
        hooks.localNow = [&] {
            size_t i = next.load();
            if (i >= readings.size()) {
                exhausted = true;
                return readings.back();
            }
            next = i + 1;
            return readings[i];
        };
        hooks.startScan = [&](int type, bool scheduled) {
            EXPECT_TRUE(scheduled);
            std::lock_guard<std::mutex> guard(lock);
            // next was already moved past the reading just handed out, so next - 1 is the index of
            // the reading that led to this start.
            starts.push_back({type, L"", next.load() - 1});
            return 0u;
        };
        hooks.startPathScan = [&](const std::wstring& path, bool scheduled) {
            EXPECT_TRUE(scheduled);
            std::lock_guard<std::mutex> guard(lock);
            starts.push_back({SCAN_TYPE_CUSTOM, path, next.load() - 1});
            return 0u;
        };
        _ScanSchedulerManager scheduler(hooks);
        scheduler.setStepTime(std::chrono::milliseconds(1));
        scheduler.setWaits(1, 1, 1);
        EXPECT_EQ(0, scheduler.run());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exhausted && !scheduler.isFinished() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The scheduler is stopped before the starts are read, so no start can be added while they
        // are copied.
        scheduler.stop();
        std::lock_guard<std::mutex> guard(lock);
        return starts;
    }

    void configure(int type, const wchar_t* time, int day, int interval, const wchar_t* path = L"") {
        options.setOptionNumeric(L"scheduledscantype", type);
        options.setOptionString(L"scheduledscantime", time);
        options.setOptionNumeric(L"scheduledscanday", day);
        options.setOptionNumeric(L"scheduledscaninterval", interval);
        options.setOptionString(L"scheduledscanpath", path);
    }

    _Options options;
};

TEST_F(SchedulerTest, DailyScanFiresOnceADayAtItsMinute) {
    configure(SCAN_TYPE_FULL, L"8:05", 0, 1);
    // Reading 2 reaches 8:05 and fires. The repeated 8:05 at reading 3 and 8:06 at reading 4 do
    // not fire again, and 8:05 on the next day fires at reading 5.
    const auto starts = run({at(2026, 12, 7, 7, 0), at(2026, 12, 7, 8, 4), at(2026, 12, 7, 8, 5),
                             at(2026, 12, 7, 8, 5), at(2026, 12, 7, 8, 6), at(2026, 12, 8, 8, 5)});
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(SCAN_TYPE_FULL, starts[0].type);
    EXPECT_EQ(2u, starts[0].reading);
    EXPECT_EQ(5u, starts[1].reading);
}

TEST_F(SchedulerTest, MinuteBetweenTwoChecksStillFiresOnce) {
    configure(SCAN_TYPE_QUICK, L"8:05", 0, 1);
    // A late check jumps over 8:05; the clock is then set back over it again.
    const auto starts = run({at(2026, 12, 7, 7, 0), at(2026, 12, 7, 8, 4), at(2026, 12, 7, 8, 7),
                             at(2026, 12, 7, 8, 0), at(2026, 12, 7, 8, 6), at(2026, 12, 7, 9, 0)});
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(2u, starts[0].reading);
}

TEST_F(SchedulerTest, MinuteBeforeTheStartDoesNotFire) {
    configure(SCAN_TYPE_QUICK, L"8:05", 0, 1);
    // The first reading is the start. 8:05 is not after it, so the minute counts as already
    // behind.
    const auto starts = run({at(2026, 12, 7, 8, 5), at(2026, 12, 7, 8, 6), at(2026, 12, 7, 9, 0)});
    EXPECT_TRUE(starts.empty());
}

TEST_F(SchedulerTest, WeeklyScanFiresOnItsDayOnly) {
    // 2026-12-07 is a Monday (day 1).
    configure(SCAN_TYPE_WINDOWS, L"8:05", 1, 2);
    const auto starts = run({at(2026, 12, 6, 7, 0), at(2026, 12, 6, 8, 6), at(2026, 12, 7, 8, 4),
                             at(2026, 12, 7, 8, 6), at(2026, 12, 8, 8, 6)});
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(3u, starts[0].reading);
    EXPECT_EQ(SCAN_TYPE_WINDOWS, starts[0].type);
}

TEST_F(SchedulerTest, MissedMinuteAcrossMidnightFiresForTheDayBefore) {
    configure(SCAN_TYPE_QUICK, L"23:59", 0, 1);
    const auto starts =
        run({at(2026, 12, 7, 23, 0), at(2026, 12, 7, 23, 58), at(2026, 12, 8, 0, 1), at(2026, 12, 8, 0, 2)});
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(2u, starts[0].reading);
}

TEST_F(SchedulerTest, DisabledOrImpossibleScheduleNeverFires) {
    configure(SCAN_TYPE_QUICK, L"8:05", 0, 0);
    // An interval of 0 turns the schedule off.
    EXPECT_TRUE(run({at(2026, 12, 7, 8, 0), at(2026, 12, 7, 8, 6)}).empty());
    // 25:99 parses, but no clock reading can ever equal it, so nothing fires all day.
    configure(SCAN_TYPE_QUICK, L"25:99", 0, 1);
    EXPECT_TRUE(run({at(2026, 12, 7, 0, 0), at(2026, 12, 7, 23, 59), at(2026, 12, 8, 23, 59)}).empty());
}

TEST_F(SchedulerTest, CustomScanUsesItsPathOrFallsBackToQuick) {
    // A custom scan with a path goes to startPathScan with that path. With an empty path it falls
    // back to a quick scan through startScan.
    configure(SCAN_TYPE_CUSTOM, L"8:05", 0, 1, L"/data");
    auto starts = run({at(2026, 12, 7, 8, 0), at(2026, 12, 7, 8, 5)});
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(SCAN_TYPE_CUSTOM, starts[0].type);
    EXPECT_EQ(L"/data", starts[0].path);

    configure(SCAN_TYPE_CUSTOM, L"8:05", 0, 1, L"");
    starts = run({at(2026, 12, 7, 8, 0), at(2026, 12, 7, 8, 5)});
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(SCAN_TYPE_QUICK, starts[0].type);
}

TEST_F(SchedulerTest, InvalidTimeMeansTheStartTime) {
    configure(SCAN_TYPE_QUICK, L"soon", 0, 1);
    // The planned time is the start minute itself, which is already behind the first check.
    EXPECT_TRUE(run({at(2026, 12, 7, 8, 0), at(2026, 12, 7, 8, 1), at(2026, 12, 7, 9, 0)}).empty());
    // Because the planned time is 8:00, a reading at 8:00 on the next day fires.
    const auto starts = run({at(2026, 12, 7, 8, 0), at(2026, 12, 8, 8, 0)});
    ASSERT_EQ(1u, starts.size());
}

}  // namespace
