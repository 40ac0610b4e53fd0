#include "kitbase/platform/named_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kitbase/platform/roots.h"
#include "kitbase/platform/winerror.h"
#include "support/test_root.h"

namespace {

using kitbase::NamedEventHandle;
using kitbase::NamedMutexHandle;
using kitbase::namedObjectPath;
using kitbase::ObjectSecurity;

struct PathCase {
    std::wstring name;
    const char* kind;
    std::string file;
};

TEST(NamedObjectsTest, NamesMapToOneSafeFileInTheRunFolder) {
    const PathCase cases[] = {
        {L"Global\\Scan-Warden-Unique", "mutex", "mutex-Global%5CScan-Warden-Unique"},
        {L"Global\\lumenpost-Global", "mutex", "mutex-Global%5Clumenpost-Global"},
        {L"../../etc/passwd", "mutex", "mutex-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        {L"..", "event", "event-%2E%2E"},
        {L"a b%\u00fc", "event", "event-a%20b%25%C3%BC"},
        {L"non-defined-event", "event", "event-non-defined-event"},
    };
    for (const auto& c : cases) {
        std::string path;
        ASSERT_EQ(namedObjectPath(c.name, c.kind, path), ERROR_SUCCESS);
        EXPECT_EQ(path, kitbase::runFolder() + "/objects/" + c.file);
    }
}

TEST(NamedObjectsTest, EmptyAndOverlongNamesAreRefused) {
    std::string path;
    EXPECT_EQ(namedObjectPath(L"", "mutex", path), ERROR_INVALID_NAME);
    // "mutex-" and the name must fit in one file name of 255 bytes.
    EXPECT_EQ(namedObjectPath(std::wstring(249, L'x'), "mutex", path), ERROR_SUCCESS);
    EXPECT_EQ(namedObjectPath(std::wstring(250, L'x'), "mutex", path), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(namedObjectPath(std::wstring(100, L'.'), "mutex", path), ERROR_FILENAME_EXCED_RANGE);
    std::unique_ptr<NamedMutexHandle> handle;
    EXPECT_EQ(NamedMutexHandle::create(L"", handle), ERROR_INVALID_NAME);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

mode_t modeOf(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string objectFile(const std::wstring& name, const char* kind) {
    std::string path;
    EXPECT_EQ(namedObjectPath(name, kind, path), ERROR_SUCCESS);
    return path;
}

TEST(NamedObjectsTest, ObjectFilesGetTheModeOfTheirSecurityWhateverTheUmask) {
    const ObjectSecurity allowAll{kitbase::kAllowAllObjectMode};
    struct Case {
        std::wstring name;
        const ObjectSecurity* security;
        mode_t mode;
    };
    const Case cases[] = {
        {L"Global\\Private", nullptr, 0600},
        {L"Global\\Shared", &allowAll, 0666},
    };
    mode_t old = umask(077);
    for (const auto& c : cases) {
        std::unique_ptr<NamedMutexHandle> mutex;
        std::unique_ptr<NamedEventHandle> event;
        ASSERT_EQ(NamedMutexHandle::create(c.name, mutex, c.security), ERROR_SUCCESS);
        ASSERT_EQ(NamedEventHandle::create(c.name, event, c.security), ERROR_SUCCESS);
        EXPECT_EQ(modeOf(objectFile(c.name, "mutex")), c.mode);
        EXPECT_EQ(modeOf(objectFile(c.name, "event")), c.mode);
    }
    umask(old);
    // Shared like /tmp; the run folder can be passed through by everyone.
    EXPECT_EQ(modeOf(kitbase::namedObjectsFolder()), 01777u);
    EXPECT_EQ(modeOf(kitbase::runFolder()) & 0011, 0011u);
}

TEST(NamedObjectsTest, AnExistingObjectKeepsTheSecurityItWasCreatedWith) {
    const ObjectSecurity allowAll{kitbase::kAllowAllObjectMode};
    std::unique_ptr<NamedMutexHandle> first;
    ASSERT_EQ(NamedMutexHandle::create(L"Kept", first), ERROR_SUCCESS);
    first.reset();
    std::unique_ptr<NamedMutexHandle> second;
    ASSERT_EQ(NamedMutexHandle::create(L"Kept", second, &allowAll), ERROR_SUCCESS);
    EXPECT_EQ(modeOf(objectFile(L"Kept", "mutex")), 0600u);
}

TEST(NamedObjectsTest, APrivateRunFolderIsOpenedForPassingThrough) {
    // Another part of the system may have made the run folder for itself first.
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::runFolder() + "/services", 0700));
    ASSERT_EQ(modeOf(kitbase::runFolder()), 0700u);
    objectFile(L"Any", "mutex");
    EXPECT_EQ(modeOf(kitbase::runFolder()), 0711u);
    EXPECT_EQ(modeOf(kitbase::runFolder() + "/services"), 0700u);
}

TEST(NamedObjectsTest, AnObjectsFolderOfAnotherUserOrAnyOtherFileIsRefused) {
    const std::string folder = kitbase::namedObjectsFolder();
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::runFolder()));
    ASSERT_EQ(symlink("/tmp", folder.c_str()), 0);
    std::string path;
    EXPECT_EQ(namedObjectPath(L"X", "mutex", path), ERROR_ACCESS_DENIED);
    ASSERT_EQ(unlink(folder.c_str()), 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    ASSERT_EQ(mkdir(folder.c_str(), 01777), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(namedObjectPath(L"X", "mutex", path), ERROR_ACCESS_DENIED);
}

TEST(NamedObjectsTest, AnObjectFileThatIsNoRegularFileIsRefused) {
    const std::string fifo = objectFile(L"Fifo", "mutex");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::unique_ptr<NamedMutexHandle> mutex;
    EXPECT_EQ(NamedMutexHandle::create(L"Fifo", mutex), ERROR_ACCESS_DENIED);
    EXPECT_EQ(mutex, nullptr);
}

// Runs `body` in a child process as the unprivileged user 65534; its exit code.
int runAsOtherUser(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(NamedObjectsTest, OtherUsersOpenAllowAllObjectsButCannotDeleteOrReplaceThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The test root is private to this process; other users must reach its run folder.
    ASSERT_EQ(chmod(testsupport::testRoot().c_str(), 0755), 0);
    const ObjectSecurity allowAll{kitbase::kAllowAllObjectMode};
    {
        std::unique_ptr<NamedMutexHandle> touched, secret;
        std::unique_ptr<NamedEventHandle> event;
        ASSERT_EQ(NamedMutexHandle::create(L"Global\\Tray", touched, &allowAll), ERROR_SUCCESS);
        ASSERT_EQ(NamedMutexHandle::create(L"Global\\Secret", secret), ERROR_SUCCESS);
        ASSERT_EQ(NamedEventHandle::create(L"Global\\Wake", event, &allowAll), ERROR_SUCCESS);
        // The mutexes are released again; their files stay. The event is kept.
        touched.reset();
        secret.reset();
        const std::string tray = objectFile(L"Global\\Tray", "mutex");
        const std::string eventFile = objectFile(L"Global\\Wake", "event");
        int result = runAsOtherUser([&] {
            std::unique_ptr<NamedMutexHandle> mine;
            if (NamedMutexHandle::create(L"Global\\Tray", mine, &allowAll) != ERROR_SUCCESS || !mine->owned())
                return 1;
            std::unique_ptr<NamedMutexHandle> other;
            if (NamedMutexHandle::create(L"Global\\Secret", other) != ERROR_ACCESS_DENIED)
                return 2;
            std::unique_ptr<NamedEventHandle> opened;
            if (NamedEventHandle::open(L"Global\\Wake", opened) != ERROR_SUCCESS)
                return 3;
            opened->set();
            if (unlink(tray.c_str()) == 0 || unlink(eventFile.c_str()) == 0)
                return 4;
            std::unique_ptr<NamedMutexHandle> own;
            if (NamedMutexHandle::create(L"Global\\Own", own, &allowAll) != ERROR_SUCCESS)
                return 5;
            if (rename(objectFile(L"Global\\Own", "mutex").c_str(), tray.c_str()) == 0)
                return 6;
            return 0;
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(event->wait(0), NamedEventHandle::WaitResult::Signaled);
    }
    // The object the other user made is usable by root as it stands.
    std::unique_ptr<NamedMutexHandle> own;
    EXPECT_EQ(NamedMutexHandle::create(L"Global\\Own", own), ERROR_SUCCESS);
}

TEST(NamedObjectsTest, AProgramStartedByTheOwnerDoesNotInheritTheLock) {
    const std::wstring name = L"Global\\Inherit";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<NamedMutexHandle> mutex;
        if (NamedMutexHandle::create(name, mutex) != ERROR_SUCCESS)
            _exit(2);
        int execSeen[2];
        if (pipe2(execSeen, O_CLOEXEC) != 0)
            _exit(3);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(execSeen[0]);
            execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
            _exit(4);
        }
        close(execSeen[1]);
        char byte;
        // End of file: the exec closed the grandchild's end.
        if (read(execSeen[0], &byte, 1) != 0)
            _exit(5);
        std::string pid = std::to_string(grandchild);
        if (write(ready[1], pid.data(), pid.size()) < 0)
            _exit(6);
        _exit(0);  // the owner ends; the grandchild runs on
    }
    close(ready[1]);
    char buffer[32] = {};
    ssize_t got = read(ready[0], buffer, sizeof buffer - 1);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(got, 0);
    pid_t grandchild = std::stoi(buffer);
    EXPECT_FALSE(NamedMutexHandle::exists(name));
    kill(grandchild, SIGKILL);
}

TEST(NamedObjectsTest, AProbeOfTheMutexDoesNotMakeItLookTaken) {
    // exists() locks shared for an instant; an attempt to own the mutex at the same
    // time still succeeds.
    std::unique_ptr<NamedMutexHandle> owner;
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> go{true};
        std::thread prober([&] {
            while (go)
                NamedMutexHandle::exists(L"Probe");
        });
        DWORD code = NamedMutexHandle::create(L"Probe", owner);
        go = false;
        prober.join();
        ASSERT_EQ(code, ERROR_SUCCESS) << "round " << i;
        ASSERT_TRUE(owner->owned());
        owner.reset();
    }
}

TEST(NamedObjectsTest, EventWaitTimesOutAndWakesOnSet) {
    std::unique_ptr<NamedEventHandle> waiter, setter;
    ASSERT_EQ(NamedEventHandle::create(L"Wake", waiter), ERROR_SUCCESS);
    ASSERT_EQ(NamedEventHandle::open(L"Wake", setter), ERROR_SUCCESS);
    EXPECT_EQ(waiter->wait(0), NamedEventHandle::WaitResult::Timeout);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter->wait(60), NamedEventHandle::WaitResult::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(60));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setter->set();
    });
    EXPECT_EQ(waiter->wait(INFINITE), NamedEventHandle::WaitResult::Signaled);
    later.join();
}

}  // namespace
