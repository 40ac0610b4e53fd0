/*
 * Finds the active local user session and starts a detached program in a given session as that
 * session's user. Each failure becomes a Windows-style error code, which is also stored as the
 * last error. startInUserSession expects an id as returned by getActiveSessionId, and it refuses
 * the no-session value before any lookup.
 */
#include "scanwarden/user_session.h"

#include "kitbase/core/strings.h"
#include "kitbase/platform/spawner.h"
#include "kitbase/platform/user_session.h"
#include "kitbase/platform/winerror.h"

namespace {

// Returned by getActiveSessionId when no session is active, and refused by startInUserSession.
constexpr DWORD kNoSession = 0xFFFFFFFF;

DWORD finish(DWORD result) {
    SetLastError(result);
    return result;
}

}  // namespace

DWORD getActiveSessionId() {
    kitbase::UserSession session;
    if (!kitbase::findActiveUserSession(session)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kNoSession;
    }
    return session.id;
}

DWORD startInUserSession(DWORD session, const std::wstring& commandLine) {
    kitbase::UserSession found;
    if (session == kNoSession || !kitbase::findUserSession(session, found))
        return finish(ERROR_NO_TOKEN);
    kitbase::UserAccount account;
    if (!kitbase::lookupUserAccount(found.uid, account))
        return finish(ERROR_NO_SUCH_USER);
    // An empty or relative home cannot be the working folder, so the start is refused before
    // anything is spawned.
    if (account.home.empty() || account.home[0] != '/')
        return finish(ERROR_DIRECTORY);
    kitbase::SpawnIdentity identity;
    identity.uid = account.uid;
    identity.gid = account.gid;
    identity.groups = account.groups;
    identity.environment = kitbase::sessionEnvironment(found, account, kitbase::currentEnvironment());
    if (!kitbase::spawnDetached(WS2S(commandLine), account.home, nullptr, &identity))
        return finish(GetLastError());
    return finish(ERROR_SUCCESS);
}
