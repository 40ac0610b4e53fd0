/*
 * Tests the named Mutex and Event objects within one process and across processes. A Child helper
 * forks, runs a body that creates or sets an object, pipes the body's DWORD result back and then
 * stays alive so the object remains held. The tests check that a name counts as existing only
 * while a live holder keeps it, that a holder killed without cleanup frees the name, that the
 * backing files get mode 0666 for other users, and that Event operations write their outcomes to
 * the trace.
 */
#include "kitbase/core/kernel_objects.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "kitbase/core/trace.h"
#include "kitbase/platform/roots.h"
#include "kitbase/platform/utf8.h"
#include "kitbase/platform/winerror.h"
#include "support/test_root.h"

namespace {

// Shared by the cross-process Mutex tests. Each of them ends with its holder child killed or
// finished, so the next test can create the name afresh.
const std::wstring kUnique = L"Global\\Scan-Warden-Unique";

// A child process that runs `body`, reports its result to the parent, then stays
// alive (holding what it took) until the parent kills it or lets it go.
class Child {
public:
    // Two pipes are used. up carries the body's DWORD to the parent. down is never written, only
    // closed, and closing it is what lets the child stop waiting. If a pipe cannot be made, pid_
    // stays -1 and result() reads from -1, reporting failure.
    explicit Child(const std::function<DWORD()>& body) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            return;
        pid_ = fork();
        // The body runs in the forked copy of the test process, so whatever it creates belongs to
        // the child.
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            DWORD result = body();
            if (write(up[1], &result, sizeof result) != sizeof result)
                _exit(3);
            char byte;
            // Blocks until the parent closes its end (read returns 0) or kills the child, and
            // whatever the body took stays held meanwhile.
            while (read(down[0], &byte, 1) > 0) {
            }
            // _exit skips static destructors in the forked copy, so a static object in the body is
            // never destroyed and its hold ends only with the process.
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
    }
    // Kills and reaps a child that is still running, so a failing assertion never leaves a holder
    // behind for later tests.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fromChild_);
        close(toChild_);
    }
    // The body's result; -1 when the child could not report.
    DWORD result() {
        DWORD value = static_cast<DWORD>(-1);
        // Blocks until the child writes. If the child died first, its end of the pipe is closed,
        // read returns 0 and the result is -1.
        if (read(fromChild_, &value, sizeof value) != sizeof value)
            return static_cast<DWORD>(-1);
        return value;
    }
    // Lets the child end normally, or kills it; waits for its end.
    void finish(bool kill9) {
        if (kill9)
            kill(pid_, SIGKILL);
        // Closing the write end gives the child's read an end of file, so with kill9 false the
        // child leaves its loop and exits by itself.
        close(toChild_);
        toChild_ = -1;
        waitpid(pid_, nullptr, 0);
        // pid_ is reset so the destructor does not signal a process that was already reaped.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fromChild_ = -1;
    int toChild_ = -1;
};

TEST(MutexTest, ASecondProcessIsRefusedUntilTheHolderDies) {
    Child holder([] {
        static Mutex mutex(kUnique);  // kept for the child's life
        return mutex.Create();
    });
    ASSERT_EQ(holder.result(), ERROR_SUCCESS);

    Mutex second(kUnique);
    // The name is visible from this process while the child holds it. Create is refused, and the
    // same code is left in GetLastError.
    EXPECT_TRUE(second.checkIfExists());
    EXPECT_EQ(second.Create(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    holder.finish(true);  // dies without releasing
    // After SIGKILL the name counts as free at once: no hold outlives the dead holder.
    EXPECT_FALSE(second.checkIfExists());
    EXPECT_EQ(second.Create(), ERROR_SUCCESS);

    // Now this process holds it: another process is refused.
    Child late([] {
        Mutex mutex(kUnique);
        DWORD exists = mutex.checkIfExists() ? 1 : 0;
        // Packs two answers into one DWORD: 1000 when the name was seen, plus Create's code. The
        // expected value is therefore 1000 + ERROR_ALREADY_EXISTS.
        return exists * 1000 + mutex.Create();
    });
    EXPECT_EQ(late.result(), 1000 + ERROR_ALREADY_EXISTS);
}

TEST(MutexTest, ReleasedWhenTheHolderEndsNormally) {
    Child holder([] {
        static Mutex mutex(kUnique);
        return mutex.Create();
    });
    ASSERT_EQ(holder.result(), ERROR_SUCCESS);
    // The child ends normally once the pipe is closed, and its hold still goes away with the
    // process.
    holder.finish(false);
    Mutex next(kUnique);
    EXPECT_EQ(next.Create(), ERROR_SUCCESS);
}

TEST(MutexTest, CreateDestroyAndTakeOwnershipWithinOneProcess) {
    Mutex first(L"Global\\lumenpost-Global");
    Mutex second(L"Global\\lumenpost-Global");
    EXPECT_FALSE(first.checkIfExists());
    // With no object of that name there is nothing to take, so the call returns false.
    EXPECT_FALSE(first.takeOwnershipAndDestroy());  // nothing of that name

    ASSERT_EQ(first.Create(), ERROR_SUCCESS);
    EXPECT_EQ(first.Create(), ERROR_ALREADY_EXISTS);  // a second Create keeps the hold
    EXPECT_TRUE(second.checkIfExists());
    EXPECT_EQ(second.Create(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(second.takeOwnershipAndDestroy());  // never takes away first's hold
    EXPECT_TRUE(second.checkIfExists());

    first.Destroy();
    EXPECT_FALSE(second.checkIfExists());
    ASSERT_EQ(second.Create(), ERROR_SUCCESS);
    EXPECT_TRUE(second.takeOwnershipAndDestroy());
    // second's takeOwnershipAndDestroy on its own hold releases the name, so first no longer sees
    // it.
    EXPECT_FALSE(first.checkIfExists());
    {
        Mutex scoped(L"Global\\lumenpost-Global");
        ASSERT_EQ(scoped.Create(), ERROR_SUCCESS);
    }
    EXPECT_FALSE(first.checkIfExists());  // the destructor released it
}

TEST(MutexTest, InvalidNamesFailWithAnErrorCode) {
    Mutex empty(L"");
    // An empty name is rejected with ERROR_INVALID_NAME and counts as not existing.
    EXPECT_EQ(empty.Create(), ERROR_INVALID_NAME);
    EXPECT_FALSE(empty.checkIfExists());
}

TEST(MutexTest, NamedObjectsAreCreatedForEveryLocalUser) {
    auto security = MakeAllowAllSecurityDescriptor();
    ASSERT_NE(security, nullptr);
    // The allow-all descriptor carries mode 0666: read and write for owner, group and others.
    EXPECT_EQ(security->mode, 0666u);
    Mutex mutex(L"Global\\lumenpost-Global");
    Event event(L"Global\\Scan-Event");
    ASSERT_EQ(mutex.Create(), ERROR_SUCCESS);
    ASSERT_EQ(event.Create(), ERROR_SUCCESS);
    for (const char* kind : {"mutex", "event"}) {
        const std::wstring name =
            std::string(kind) == "mutex" ? L"Global\\lumenpost-Global" : L"Global\\Scan-Event";
        std::string path;
        // namedObjectPath maps a name and a kind to the backing file, whose permission bits stat
        // then reads.
        ASSERT_EQ(kitbase::namedObjectPath(name, kind, path), ERROR_SUCCESS);
        struct stat st = {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u) << kind;
    }
}

TEST(MutexTest, TheUsersTrayTakesAMutexThatRootLookedAtFirst) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // 0755 lets the unprivileged child reach the object files under the test root.
    ASSERT_EQ(chmod(testsupport::testRoot().c_str(), 0755), 0);
    {
        // The service (root) created the name once and let it go; its file stays.
        Mutex service(L"Global\\lumenpost-Global");
        ASSERT_EQ(service.Create(), ERROR_SUCCESS);
    }
    Child tray([] {
        // Supplementary groups and the group id are dropped before the user id, because after
        // setuid the process can no longer change them. -2 marks a failed drop.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return static_cast<DWORD>(-2);
        static Mutex mutex(L"Global\\lumenpost-Global");
        return mutex.Create();
    });
    // Success means a different user can reuse the file that root left behind.
    EXPECT_EQ(tray.result(), ERROR_SUCCESS);
    Mutex service(L"Global\\lumenpost-Global");
    EXPECT_TRUE(service.checkIfExists());
}

TEST(EventTest, ManualResetEventSetWaitResetTimeout) {
    Event creator(L"Global\\Scan-Event");
    Event other(L"Global\\Scan-Event");
    EXPECT_FALSE(other.checkIfExists());
    // There is no event of this name yet, so Set has nothing to open and fails.
    EXPECT_FALSE(other.Set());  // nothing to open

    ASSERT_EQ(creator.Create(), ERROR_SUCCESS);
    EXPECT_TRUE(other.checkIfExists());
    // A fresh event is not signalled: a zero wait and a 30 ms wait both return false.
    EXPECT_FALSE(creator.WaitForEvent(0));
    EXPECT_FALSE(creator.WaitForEvent(30));

    EXPECT_TRUE(other.Set());
    EXPECT_TRUE(creator.WaitForEvent(0));
    EXPECT_TRUE(creator.WaitForEvent(0));  // stays signalled until reset
    EXPECT_TRUE(other.Reset());
    // After Reset the waiter times out again.
    EXPECT_FALSE(creator.WaitForEvent(10));

    // Create on an existing name gives ERROR_ALREADY_EXISTS, both for the creator and for any
    // other object.
    EXPECT_EQ(other.Create(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(creator.Create(), ERROR_ALREADY_EXISTS);
}

TEST(EventTest, SetAndExistenceChecksKeepTheCreatorsOwnHandle) {
    // The creator uses Set, Reset and the existence check on its own object. Its handle survives
    // all of them, as the final check shows.
    Event event(L"Own");
    ASSERT_EQ(event.Create(), ERROR_SUCCESS);
    EXPECT_TRUE(event.checkIfExists());
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.WaitForEvent(0));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.WaitForEvent(0));
    EXPECT_TRUE(event.checkIfExists());
}

TEST(EventTest, ExistsOnlyWhileAHandleIsHeld) {
    Event event(L"Lifetime");
    Event probe(L"Lifetime");
    ASSERT_EQ(event.Create(), ERROR_SUCCESS);
    ASSERT_TRUE(probe.Set());
    event.Destroy();
    EXPECT_FALSE(probe.checkIfExists());
    // Destroy drops the handle, so waiting fails and probe no longer finds the name.
    EXPECT_FALSE(event.WaitForEvent(0));       // no handle any more
    EXPECT_EQ(event.Create(), ERROR_SUCCESS);  // created afresh, not signalled
    EXPECT_FALSE(event.WaitForEvent(0));
    // Either object can destroy the event created afresh. Afterwards the name is gone, and a
    // further destroy returns false.
    EXPECT_TRUE(probe.takeOwnershipAndDestroy());
    EXPECT_TRUE(event.takeOwnershipAndDestroy());
    EXPECT_FALSE(probe.checkIfExists());
    EXPECT_FALSE(probe.takeOwnershipAndDestroy());
}

TEST(EventTest, DefaultNameIsNonDefinedEvent) {
    Event event;
    ASSERT_EQ(event.Create(), ERROR_SUCCESS);
    // A temporary Event with the default name finds the one created above.
    EXPECT_TRUE(Event(L"non-defined-event").checkIfExists());
}

TEST(EventTest, AnotherProcessWakesTheWaiter) {
    Event event(L"Global\\Cross");
    ASSERT_EQ(event.Create(), ERROR_SUCCESS);
    Child setter([] {
        // The 100 ms delay makes sure the parent is already waiting when the event is set.
        usleep(100 * 1000);
        return Event(L"Global\\Cross").Set() ? 1u : 0u;
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.WaitForEvent(5000));
    // Well under the 5000 ms timeout, so the wait ended because of the Set and not by timing out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_EQ(setter.result(), 1u);
}

TEST(EventTest, AnEventLeftByADeadProcessIsCreatedAfresh) {
    Child holder([] {
        static Event event(L"Global\\Stale");
        DWORD created = event.Create();
        // 99 marks a failed Set and is distinct from any Create code.
        return event.Set() ? created : 99;
    });
    ASSERT_EQ(holder.result(), ERROR_SUCCESS);
    Event seen(L"Global\\Stale");
    EXPECT_TRUE(seen.checkIfExists());
    holder.finish(true);
    EXPECT_FALSE(seen.checkIfExists());
    ASSERT_EQ(seen.Create(), ERROR_SUCCESS);
    // The event created afresh starts unsignalled; the dead holder's Set does not carry over.
    EXPECT_FALSE(seen.WaitForEvent(0));
}

TEST(EventTest, WritesItsDebugRecords) {
    const std::string path = testsupport::makeTempDir("log") + "/trace.log";
    __trace__._inittrace(kitbase::utf8ToWide(path), TRACE_DEBUG, false, false, false);
    Event event(L"Logged");
    // Set and wait before Create produce the not-found and invalid-handle records. The calls after
    // Create produce the success, signalled and timeout records.
    event.Set();
    event.WaitForEvent(0);
    event.Create();
    event.Set();
    event.WaitForEvent(0);
    event.Reset();
    event.WaitForEvent(0);
    __trace__._closetrace(false);
    const std::string log = testsupport::readFile(path);
    const std::wstring notFound = tgetErrorString(ERROR_FILE_NOT_FOUND);
    const std::wstring badHandle = tgetErrorString(ERROR_INVALID_HANDLE);
    const std::wstring records[] = {
        L"Cannot open Event 'Logged': '" + notFound + L"'",
        L"SetEvent 'Logged' was unsuccessful: Error '" + notFound + L"'",
        L"Waiting for the event 'Logged'",
        L"Event Logged wait error: " + badHandle,
        L"Created Event 'Logged'",
        L"SetEvent 'Logged' was successful",
        L"Event Logged signaled",
        L"ResetEvent 'Logged' was successful",
        L"Event Logged timeout",
    };
    // Each record is searched for anywhere in the log, so neither order nor surrounding text is
    // checked. Error texts come from tgetErrorString, so they match the platform's wording.
    for (const std::wstring& record : records)
        EXPECT_NE(log.find(kitbase::wideToUtf8(record)), std::string::npos) << kitbase::wideToUtf8(record);
}

}  // namespace
