// Where settings live in this process: the folder Winamp's window names to DSPs, and the
// folder of the effects' own settings stores.
//
//   %APPDATA%\Quillon               what IPC_GETINIDIRECTORY answers (made, with a Plugins
//                                   folder inside, since DSPs append "\Plugins\name.ini")
//   %APPDATA%\Quillon\winamp.ini    what IPC_GETINIFILE answers
//   %APPDATA%\Quillon\Settings      one file per effect, <id in hex>.ini (made with the first)
//
// Computed once per process, at the first call, from APPDATA as it is then; read-only after.
// Empty texts when APPDATA is not set. [any thread]
#pragma once

#include <windows.h>

constexpr size_t kSettingsPathRoom = 2 * MAX_PATH;

struct SettingsPaths {
    char directoryA[kSettingsPathRoom];
    wchar_t directoryW[kSettingsPathRoom];
    char iniFileA[kSettingsPathRoom];
    wchar_t iniFileW[kSettingsPathRoom];
    wchar_t storesW[kSettingsPathRoom];  // the stores' folder, no trailing backslash
};

const SettingsPaths& SettingsFolder();

// ANSI for DSPs that ask for it: the system code page, or the short form of a path that
// code page cannot spell; empty when neither works.
void PathToAnsi(const wchar_t* wide, char* out, size_t room);
