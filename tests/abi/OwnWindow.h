// Finding this process's own windows: other test programs may show the same dialogs and
// menus at the same time.
#pragma once

#include <windows.h>

namespace hv {

// A top-level window of this process with this class and title (null: any), and, when
// `visibleOnly`, one that is shown.
inline HWND OwnWindow(const wchar_t* cls, const wchar_t* title, bool visibleOnly = false) {
    for (HWND w = FindWindowExW(nullptr, nullptr, cls, title); w;
         w = FindWindowExW(nullptr, w, cls, title)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId() && (!visibleOnly || IsWindowVisible(w))) return w;
    }
    return nullptr;
}

}  // namespace hv
