#pragma once
// Starting a program in the active user's session, as that user.
#include <string>

#include "kitbase/platform/wintypes.h"

// The id of the active local user session; 0xFFFFFFFF with the last error
// ERROR_INVALID_PARAMETER (87) when no user session is active.
DWORD getActiveSessionId();

// Starts the command line in the session as the session's user: with the user's
// ids and groups, the service's environment overlaid with the user's and the
// session's variables, and the user's home folder as working folder. 0 when the
// program runs, else the Windows error code (ERROR_NO_TOKEN when the session has no
// user any more, ERROR_NO_SUCH_USER when the user's account is unknown,
// ERROR_DIRECTORY when the home folder cannot be entered, the start's own error
// otherwise); the last error is set to the result.
DWORD startInUserSession(DWORD session, const std::wstring& commandLine);
