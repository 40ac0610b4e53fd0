/*
 * Gives the dispatcher tests a CommandTargets whose callbacks record each call and return results
 * the test sets, plus a StatusSources that answers with fixed machine values. The result fields
 * are atomics a test can change between requests. The lambdas from targets() and sources() read
 * them through a captured this, so the FakeTargets must outlive every set it hands out. Calls are
 * appended to one list under lock_ as "name:argument", in the order they happen across threads,
 * while the last notification is kept apart from that list. Starting and stopping on-access flip
 * oaRunning, which both onAccessRunning callbacks read, so a later request sees the effect of an
 * earlier one.
 */
#pragma once
// Fakes of the components the command dispatcher operates on: every call is recorded,
// results are set by the test. Safe to use from both listener threads at once.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kitbase/core/strings.h"
#include "scanwarden/command_targets.h"
#include "scanwarden/status_texts.h"

class FakeTargets {
public:
    // Shared by targets() and sources(), and changed by startOnAccess and stopOnAccess only when
    // their switch flags are true.
    std::atomic<bool> oaRunning{false};
    // What starting / stopping on-access does: the result, and whether it switches.
    std::atomic<int> startOAResult{0};
    // When false, startOnAccess still records the call and returns startOAResult but leaves
    // oaRunning as it was, so a start can report a result without taking effect.
    std::atomic<bool> startOASwitches{true};
    std::atomic<int> stopOAResult{0};
    std::atomic<bool> stopOASwitches{true};
    std::atomic<unsigned int> scanResult{0};
    std::atomic<unsigned int> stopScanResult{0};
    std::atomic<unsigned int> updateResult{0};
    std::atomic<unsigned int> deleteResult{0};
    std::atomic<unsigned int> restoreResult{0};
    std::atomic<int> rescanResult{0};

    // Calls in order, as "name:argument".
    std::vector<std::string> calls() const {
        // Returns a copy, so the caller can inspect it without holding the lock while other
        // threads keep recording.
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }
    std::wstring notification() const {
        std::lock_guard<std::mutex> guard(lock_);
        return notification_;
    }

    CommandTargets targets() {
        CommandTargets t;
        t.onAccessRunning = [this] { return oaRunning.load(); };
        t.startOnAccess = [this] {
            record("startOnAccess", "");
            if (startOASwitches)
                oaRunning = true;
            return startOAResult.load();
        };
        t.stopOnAccess = [this] {
            record("stopOnAccess", "");
            if (stopOASwitches)
                oaRunning = false;
            return stopOAResult.load();
        };
        t.startScan = [this](int type, bool scheduled) {
            record("startScan", std::to_string(type) + (scheduled ? "/scheduled" : ""));
            return scanResult.load();
        };
        t.startPathScan = [this](const std::wstring& folder, bool scheduled) {
            record("startPathScan", WS2S(folder) + (scheduled ? "/scheduled" : ""));
            return scanResult.load();
        };
        t.stopScan = [this] {
            record("stopScan", "");
            return stopScanResult.load();
        };
        t.triggerUpdate = [this] {
            record("triggerUpdate", "");
            return updateResult.load();
        };
        t.deleteEntry = [this](const std::wstring& path) {
            record("deleteEntry", WS2S(path));
            return deleteResult.load();
        };
        t.restoreEntry = [this](const std::wstring& path) {
            record("restoreEntry", WS2S(path));
            return restoreResult.load();
        };
        t.rescanEntry = [this](const std::wstring& path) {
            record("rescanEntry", WS2S(path));
            return rescanResult.load();
        };
        t.answerEntryInfo = [this](const std::wstring& request, std::string& answer, bool json) {
            record(json ? "entryInfoJSON" : "entryInfo", WS2S(request));
            // Only a request containing a blank gets an answer, built from the text after the
            // first blank, so "ENTRY abc" gives "info:abc". Without a blank the answer keeps
            // whatever the caller had in it.
            if (request.find(L' ') != std::wstring::npos)
                answer = "info:" + WS2S(request.substr(request.find(L' ') + 1));
        };
        t.answerEntryList = [this](std::string& answer, bool json) {
            record(json ? "entryListJSON" : "entryList", "");
            answer = json ? "list-json" : "list";
        };
        t.answerQuickInfo = [this](const std::wstring& request, std::string& answer, bool json) {
            record(json ? "quickInfoJSON" : "quickInfo", WS2S(request));
            answer = json ? "quick-json" : "quick";
        };
        // A notification is stored rather than recorded, so it never shows in calls().
        // lastNotification reads it back under the same lock.
        t.notify = [this](const std::wstring& text) {
            std::lock_guard<std::mutex> guard(lock_);
            notification_ = text;
        };
        t.lastNotification = [this] { return notification(); };
        // Always reports success, recording program and parameters joined by one blank.
        t.startProgram = [this](const std::wstring& program, const std::wstring& parameters) {
            record("start", WS2S(program) + " " + WS2S(parameters));
            return true;
        };
        // Records the pause in milliseconds instead of waiting, so a test can check pauses without
        // spending the time.
        t.sleep = [this](std::chrono::milliseconds pause) { record("sleep", std::to_string(pause.count())); };
        return t;
    }

    // Status sources that agree with the fake scanner.
    StatusSources sources() {
        StatusSources s;
        s.computerName = [] { return std::wstring(L"HOST1"); };
        s.mac = [] { return std::wstring(L"0A:1B:2C:3D:4E:5F"); };
        s.ipAddress = [] { return std::wstring(L"10.0.0.7"); };
        s.maschineId = [] { return std::wstring(L"1234-abcd"); };
        s.engineInfo = [] { return std::wstring(L"QVAPI:1.2.3.4\nEngine:8.3\nVDF:7.1\nAPC:0.0\n"); };
        s.onAccessRunning = [this] { return oaRunning.load(); };
        // Returns -1 without touching either output.
        s.runningScan = [](int64_t&, int&) { return -1; };
        s.clientVersion = [](std::wstring& v) {
            v = L"1.0.0.7";
            return true;
        };
        return s;
    }

private:
    // Every recording goes through this lock, so calls from both listener threads append whole
    // entries.
    void record(const std::string& name, const std::string& argument) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(name + ":" + argument);
    }

    // Mutable so that the const readers calls() and notification() can lock it.
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::wstring notification_;
};
