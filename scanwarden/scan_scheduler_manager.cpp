/*
 * Starts the configured on-demand scan at a planned minute of the day on its own thread. main
 * reads the scheduler options once, then wakes periodically and checks whether the planned minute
 * of yesterday or today lies between its previous check and now. A match starts the profile or
 * custom-path scan through the hooks, which tests replace to supply their own clock, option store
 * and scan starters.
 */
#include "scanwarden/scan_scheduler_manager.h"

#include <vector>

#include "kitbase/core/option_table.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/tokenizer.h"
#include "kitbase/core/trace.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/scan_profiles.h"

namespace {

// Option numbers in the store: profile type, time text "hour:minute", weekday, interval mode and
// custom path.
constexpr unsigned int kOptionType = 26;
constexpr unsigned int kOptionTime = 27;
constexpr unsigned int kOptionDay = 28;
constexpr unsigned int kOptionInterval = 29;
constexpr unsigned int kOptionPath = 30;

constexpr long long kMinutesPerDay = 1440;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Shifting the year to start in March puts the leap day last, so doy counts from 1 March; for
    // the epoch itself y becomes 1969, giving era 4, yoe 369, doy 306, doe 135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long dayOf(const std::tm& t) {
    return daysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday));
}

// Minutes since 1970 of a local time, as its calendar fields give them.
long long minuteOf(const std::tm& t) {
    // Seconds are dropped and no time zone is applied, so a daylight-saving change shows as a jump
    // of the minute count.
    return dayOf(t) * kMinutesPerDay + t.tm_hour * 60LL + t.tm_min;
}

// 0 Sunday to 6 Saturday.
int weekdayOf(long long day) {
    // Day 0 was a Thursday, hence the +4; the +7 keeps negative remainders in range, e.g. day -1
    // gives ((-1)+7+4)%7 = 3, Wednesday.
    return static_cast<int>(((day % 7) + 7 + 4) % 7);
}

}  // namespace

bool parseHourMinute(const wchar_t* text, std::tm& out, const std::tm& now) {
    // out takes now's date first, so on success only hour, minute and seconds differ from now, and
    // on failure out equals now.
    out = now;
    if (text == nullptr)
        return false;
    std::vector<std::wstring> parts;
    Explode(text, L":", parts);
    if (parts.size() != 2)
        return false;
    out.tm_hour = static_cast<int>(WS2I(parts[0]));
    out.tm_min = static_cast<int>(WS2I(parts[1]));
    out.tm_sec = 0;
    return true;
}

bool parseHourMinute(const wchar_t* text, std::tm& out) {
    return parseHourMinute(text, out, localTimeNow());
}

// The service's hooks forward to the directory scanner manager singleton; options stay null, so
// main uses the process-wide store.
ScanSchedulerHooks ScanSchedulerHooks::service() {
    ScanSchedulerHooks hooks;
    hooks.localNow = [] { return localTimeNow(); };
    hooks.startScan = [](int type, bool scheduled) {
        return _DirectoryScannerManager::instance().startScan(type, scheduled);
    };
    hooks.startPathScan = [](const std::wstring& folder, bool scheduled) {
        return _DirectoryScannerManager::instance().startPathScan(folder, scheduled);
    };
    return hooks;
}

_ScanSchedulerManager& _ScanSchedulerManager::instance() {
    static _ScanSchedulerManager scheduler;
    return scheduler;
}

_ScanSchedulerManager::_ScanSchedulerManager(ScanSchedulerHooks hooks)
    : Thread(nullptr, L"ScanSchedulerManager"), hooks_(std::move(hooks)) {}

_ScanSchedulerManager::~_ScanSchedulerManager() {
    stop();
    if (getHandle() != nullptr)
        join(-1);
}

void _ScanSchedulerManager::setWaits(unsigned int first, unsigned int afterStart, unsigned int between) {
    firstWait_ = first;
    afterStartWait_ = afterStart;
    betweenWait_ = between;
}

int _ScanSchedulerManager::main() {
    _Options& options = hooks_.options != nullptr ? *hooks_.options : _Options::instance();
    int type = options.getOptionNumeric(kOptionType);
    const std::wstring time = options.getOptionString(kOptionTime);
    const int day = options.getOptionNumeric(kOptionDay);
    const int interval = options.getOptionNumeric(kOptionInterval);
    const std::wstring path = options.getOptionString(kOptionPath);
    __trace__.info(
        L"Scan Scheduler started:\n\tScheduled Scan Type:%d\n\tScheduled Scan Time:%ls\n\tScheduled Scan "
        L"Day:%d\n\tScheduled Scan Interval:%d\n\tScheduled Scan Path:%ls",
        type, time, day, interval, path);
    // Interval 0 ends the thread at once, so enabling the schedule later needs a new start of the
    // thread.
    if (interval == 0) {
        __trace__.warning(L"Scan scheduler is configured Disabled");
        return 0;
    }
    if (type == SCAN_TYPE_CUSTOM && path.empty()) {
        __trace__.error(
            L"Scan Scheduler set  to scan a custom path, but the path is not configured.Scan scheduler is "
            L"configured to perform a QuickScan");
        type = SCAN_TYPE_QUICK;
    }
    const std::tm started = hooks_.localNow();
    std::tm planned{};
    // An unreadable time falls back to the start's own hour and minute, which always lie in range
    // and so can fire.
    if (!parseHourMinute(time.c_str(), planned, started)) {
        __trace__.error(L"Scan Scheduler set to an invalid start date.Reset to today.");
        planned = started;
    }
    __trace__.debug(L"Scan scheduler planned time: day of week: %d, hour:%d, min:%d  ", day, planned.tm_hour,
                    planned.tm_min);
    // A time of day that never occurs (hour 25, minute 99) never fires.
    const bool occurs =
        planned.tm_hour >= 0 && planned.tm_hour < 24 && planned.tm_min >= 0 && planned.tm_min < 60;
    const long long plannedMinute = planned.tm_hour * 60LL + planned.tm_min;

    // Each check looks at the minutes since the one before, so a planned minute that
    // falls between two checks (a late check, a clock change) still fires, once a day.
    long long lastChecked = minuteOf(started);
    // Sentinel far below any real day number, so the first match always passes the same-day check.
    long long lastFiredDay = -1LL << 62;
    SLEEP(firstWait_);
    while (isRunning()) {
        const long long now = minuteOf(hooks_.localNow());
        // A clock set back makes now not greater than lastChecked: nothing fires, and lastChecked
        // follows now down; lastFiredDay then stops the same day's minute from firing twice.
        if (occurs && now > lastChecked) {
            const long long today = now / kMinutesPerDay;
            // At most yesterday and today are examined, so days missed while a check was late by
            // more than one day are not caught up.
            for (long long d = std::max(lastChecked / kMinutesPerDay, today - 1); d <= today; ++d) {
                const long long at = d * kMinutesPerDay + plannedMinute;
                // Fires when the planned minute lies in (lastChecked, now]: planned 870 (14:30) on
                // day d, lastChecked d*1440+869 and now d*1440+871 qualify.
                if (at <= lastChecked || at > now || d == lastFiredDay)
                    continue;
                bool fire = false;
                // Interval 1 fires on every day at the planned minute, interval 2 only on the
                // weekday equal to day; any other interval never fires.
                if (interval == 1) {
                    __trace__.debug(L"OD Scan scheduled because of Every Hour");
                    fire = true;
                } else if (interval == 2 && day == weekdayOf(d)) {
                    __trace__.debug(L"OD Scan scheduled because of Day at this time");
                    fire = true;
                }
                if (!fire)
                    continue;
                lastFiredDay = d;
                __trace__.info(L"Starting scheduled scan for profile %d", type);
                if (type == SCAN_TYPE_CUSTOM)
                    hooks_.startPathScan(path, true);
                else
                    hooks_.startScan(type, true);
                SLEEP(afterStartWait_);
                // At most one scan starts per check; the minutes spent in the wait after it still
                // fall into the next check's span, since lastChecked takes the now read before the
                // start.
                break;
            }
        }
        lastChecked = now;
        SLEEP(betweenWait_);
    }
    return 0;
}
