/*
 * Builds the settings paths from APPDATA and makes the main and Plugins folders on disk.
 * SettingsFolder runs Prepare under gFolderLock, and gReady stops later calls from repeating it,
 * so the returned reference can be read without the lock.
 */
#include "settings/SettingsFolder.h"

#include <cwchar>

#include "base/ExclusiveLock.h"

namespace {

SRWLOCK gFolderLock = SRWLOCK_INIT;
bool gReady = false;
SettingsPaths gPaths;

void Prepare(SettingsPaths& p) {
    p.directoryA[0] = p.iniFileA[0] = 0;
    p.directoryW[0] = p.iniFileW[0] = p.storesW[0] = 0;
    wchar_t appData[kSettingsPathRoom];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", appData, kSettingsPathRoom);
    // Zero means unset or empty; a count at or above the array's size means it did not fit. The
    // spare 32 characters cover the longest tail added below, \Quillon\winamp.ini, at 19 and a
    // terminator.
    if (n == 0 || n >= kSettingsPathRoom - 32) return;
    for (size_t len = wcslen(appData); len > 0 && appData[len - 1] == L'\\'; --len) {
        appData[len - 1] = 0;
    }
    swprintf(p.directoryW, kSettingsPathRoom, L"%ls\\Quillon", appData);
    swprintf(p.iniFileW, kSettingsPathRoom, L"%ls\\winamp.ini", p.directoryW);
    swprintf(p.storesW, kSettingsPathRoom, L"%ls\\Settings", p.directoryW);
    CreateDirectoryW(p.directoryW, nullptr);
    wchar_t plugins[kSettingsPathRoom];
    swprintf(plugins, kSettingsPathRoom, L"%ls\\Plugins", p.directoryW);
    CreateDirectoryW(plugins, nullptr);
    PathToAnsi(p.directoryW, p.directoryA, kSettingsPathRoom);
    PathToAnsi(p.iniFileW, p.iniFileA, kSettingsPathRoom);
}

}  // namespace

const SettingsPaths& SettingsFolder() {
    ExclusiveLock hold(gFolderLock);
    if (!gReady) {
        Prepare(gPaths);
        gReady = true;
    }
    return gPaths;
}

void PathToAnsi(const wchar_t* wide, char* out, size_t room) {
    BOOL lossy = FALSE;
    out[0] = 0;
    // Without WC_NO_BEST_FIT_CHARS a look-alike letter could replace the real one with `lossy`
    // still false, giving another path.
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out, static_cast<int>(room),
                                nullptr, &lossy);
    if (n > 0 && !lossy) return;
    wchar_t shortForm[kSettingsPathRoom];
    const DWORD s = GetShortPathNameW(wide, shortForm, kSettingsPathRoom);
    if (s > 0 && s < kSettingsPathRoom) {
        n = WideCharToMultiByte(CP_ACP, 0, shortForm, -1, out, static_cast<int>(room), nullptr,
                                nullptr);
    }
    if (n <= 0) out[0] = 0;
}
