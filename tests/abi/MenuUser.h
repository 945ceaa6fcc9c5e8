// Plays the user at a popup menu the module shows, from a second thread: finds the menu
// window of this process, notes its entries, then picks one by keyboard or dismisses it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hv {

struct MenuUser {
    int pick = -1;  // the entry to choose by keyboard; -1 dismisses with Escape
    bool found = false;
    std::vector<std::wstring> entries;
    std::vector<bool> checked;
    std::function<void()> whileOpen;
    std::atomic<bool> stop{false};  // ends the wait for a menu that never comes
    std::thread thread;

    // Waits at most `ms` for the menu, or until Join; the caller then opens it on its own
    // thread.
    void Start(DWORD ms = 60000) {
        thread = std::thread([this, ms] {
            HWND menu = nullptr;
            for (DWORD waited = 0; waited < ms && !menu && !stop; waited += 25) {
                menu = OwnMenuWindow();
                if (!menu) Sleep(25);
            }
            if (!menu) return;
            found = true;
            HMENU items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
            const int n = items ? GetMenuItemCount(items) : 0;
            for (int i = 0; i < n; ++i) {
                wchar_t text[512] = {};
                GetMenuStringW(items, i, text, 512, MF_BYPOSITION);
                entries.push_back(text);
                checked.push_back((GetMenuState(items, i, MF_BYPOSITION) & MF_CHECKED) != 0);
            }
            if (whileOpen) whileOpen();
            // The first Down selects the first entry.
            for (int i = 0; i <= pick; ++i) Key(menu, VK_DOWN);
            Key(menu, pick < 0 ? VK_ESCAPE : VK_RETURN);
        });
    }
    // Joins on every way out of a test.
    ~MenuUser() { Join(); }
    void Join() {
        stop = true;
        if (thread.joinable()) thread.join();
    }

private:
    static HWND OwnMenuWindow() {
        for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
             w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w)) return w;
        }
        return nullptr;
    }
    static void Key(HWND menu, UINT vk) {
        PostMessageW(menu, WM_KEYDOWN, vk, 0);
        PostMessageW(menu, WM_KEYUP, vk, 0xC0000000);
    }
};

}  // namespace hv
