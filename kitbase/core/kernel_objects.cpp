/*
 * Wraps named cross-process mutexes and events in small classes that each own at most one handle.
 * Create makes or opens the object with the security from MakeAllowAllSecurityDescriptor. The
 * event's Set, Reset and checkIfExists use the held handle or open a temporary one through open,
 * which is closed when the call returns; WaitForEvent needs a handle kept by an earlier Create.
 * Failures come back both as a return value and through SetLastError, and each destructor calls
 * Destroy to close whatever handle is held.
 */
#include "kitbase/core/kernel_objects.h"

#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"

using kitbase::NamedEventHandle;
using kitbase::NamedMutexHandle;

std::unique_ptr<kitbase::ObjectSecurity> MakeAllowAllSecurityDescriptor() {
    // A fresh descriptor is built on every call from kAllowAllObjectMode; callers keep it alive
    // only until the create call they pass it to has returned.
    return std::make_unique<kitbase::ObjectSecurity>(kitbase::ObjectSecurity{kitbase::kAllowAllObjectMode});
}

// ---- Mutex ----

Mutex::Mutex(const std::wstring& name) : name_(name) {}

Mutex::~Mutex() {
    Destroy();
}

DWORD Mutex::Create() {
    // Only an owning handle short-circuits. A handle that merely refers to another holder's mutex
    // falls through and is dropped below, so a repeated Create tries again and can gain ownership
    // once that holder is gone.
    if (handle_ && handle_->owned()) {
        // Already ours: the name is taken, and this object keeps holding it.
        SetLastError(ERROR_ALREADY_EXISTS);
        return ERROR_ALREADY_EXISTS;
    }
    // Any earlier handle is closed before the new create, so this object never holds two handles
    // to the mutex.
    handle_.reset();
    std::unique_ptr<kitbase::ObjectSecurity> security = MakeAllowAllSecurityDescriptor();
    if (!security) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NamedMutexHandle::create(name_, handle_, security.get());
}

bool Mutex::checkIfExists() {
    return NamedMutexHandle::exists(name_);
}

bool Mutex::takeOwnershipAndDestroy() {
    // Evaluated before Destroy so that this object's own hold counts as existing; without a
    // handle, the name is asked about instead.
    bool existed = handle_ != nullptr || NamedMutexHandle::exists(name_);
    Destroy();
    return existed;
}

void Mutex::Destroy() {
    handle_.reset();
}

// ---- Event ----

Event::Event() : Event(L"non-defined-event") {}

Event::Event(const std::wstring& name) : name_(name) {}

Event::~Event() {
    Destroy();
}

DWORD Event::Create() {
    DWORD code;
    // Any held handle, whether it came from a new or an existing event, answers
    // ERROR_ALREADY_EXISTS without another create call.
    if (handle_) {
        code = ERROR_ALREADY_EXISTS;
        SetLastError(code);
    } else {
        std::unique_ptr<kitbase::ObjectSecurity> security = MakeAllowAllSecurityDescriptor();
        code = security ? NamedEventHandle::create(name_, handle_, security.get()) : ERROR_NOT_ENOUGH_MEMORY;
        // Only the out-of-memory case sets the last error here; the create call's own result is
        // passed on as returned.
        if (!security)
            SetLastError(code);
    }
    // The trace follows the handle, not the code, so opening an existing event (code 183) is
    // logged as created.
    if (handle_)
        __trace__.debug(L"Created Event '%ls'", name_);
    else
        __trace__.debug(L"Cannot create Event '%ls'", name_);
    return code;
}

NamedEventHandle* Event::open(std::unique_ptr<NamedEventHandle>& opened) {
    // The held handle is handed out and `opened` stays empty, so the caller's unique_ptr closes
    // nothing when it goes out of scope.
    if (handle_)
        return handle_.get();
    // Otherwise `opened` takes the new handle, which is closed when the caller's variable is
    // destroyed, usually at the end of Set, Reset or checkIfExists.
    DWORD code = NamedEventHandle::open(name_, opened);
    if (code != ERROR_SUCCESS) {
        __trace__.debug(L"Cannot open Event '%ls': '%ls'", name_, tgetErrorString(code));
        SetLastError(code);
        return nullptr;
    }
    __trace__.debug(L"Opened Event '%ls'", name_);
    return opened.get();
}

bool Event::checkIfExists() {
    std::unique_ptr<NamedEventHandle> opened;
    return open(opened) != nullptr;
}

bool Event::Set() {
    std::unique_ptr<NamedEventHandle> opened;
    NamedEventHandle* handle = open(opened);
    if (!handle) {
        __trace__.debug(L"SetEvent '%ls' was unsuccessful: Error '%ls'", name_,
                        tgetErrorString(GetLastError()));
        return false;
    }
    handle->set();
    __trace__.debug(L"SetEvent '%ls' was successful", name_);
    return true;
}

bool Event::Reset() {
    std::unique_ptr<NamedEventHandle> opened;
    NamedEventHandle* handle = open(opened);
    if (!handle) {
        __trace__.debug(L"ResetEvent '%ls' was unsuccessful: Error '%ls'", name_,
                        tgetErrorString(GetLastError()));
        return false;
    }
    handle->reset();
    __trace__.debug(L"ResetEvent '%ls' was successful", name_);
    return true;
}

bool Event::WaitForEvent(DWORD ms) {
    __trace__.debug(L"Waiting for the event '%ls'", name_);
    // No handle is opened by name here, so waiting only works after Create has kept one.
    if (!handle_) {
        SetLastError(ERROR_INVALID_HANDLE);
        __trace__.debug(L"Event %ls wait error: %ls", name_, tgetErrorString(ERROR_INVALID_HANDLE));
        return false;
    }
    switch (handle_->wait(ms)) {
        case NamedEventHandle::WaitResult::Signaled:
            __trace__.debug(L"Event %ls signaled", name_);
            return true;
        case NamedEventHandle::WaitResult::Timeout:
            __trace__.debug(L"Event %ls timeout", name_);
            return false;
        case NamedEventHandle::WaitResult::Failed:
            break;
    }
    // Reached only by the Failed result, which leaves its reason in the thread's last error.
    __trace__.debug(L"Event %ls wait error: %ls", name_, tgetErrorString(GetLastError()));
    return false;
}

bool Event::takeOwnershipAndDestroy() {
    // With a held handle the name is not checked: the handle is closed and true returned.
    if (handle_) {
        __trace__.debug(L"Opened Event '%ls'", name_);
        Destroy();
        return true;
    }
    std::unique_ptr<NamedEventHandle> opened;
    // The temporary handle is closed when `opened` leaves scope, so this only tells whether the
    // event could be opened.
    return open(opened) != nullptr;
}

void Event::Destroy() {
    handle_.reset();
}
