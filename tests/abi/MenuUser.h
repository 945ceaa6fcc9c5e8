// Plays the user at a popup menu the module shows, from a second thread: finds the menu
// window of this process, notes its entries, then picks one by keyboard or dismisses it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "abi/OwnWindow.h"
#include "abi/ScopedThread.h"

namespace hv {

struct MenuUser {
    int pick = -1;  // the entry to choose by keyboard; -1 dismisses with Escape
    bool found = false;
    std::vector<std::wstring> entries;
    std::vector<bool> checked;
    std::function<void()> whileOpen;
    std::atomic<bool> stop{false};  // ends the wait for a menu that never comes
    ScopedThread thread;            // stopped and joined however the test's scope is left

    // Waits at most `ms` for the menu, or until Join; the caller then opens it on its own
    // thread.
    void Start(DWORD ms = 60000) {
        stop = false;
        thread = ScopedThread([this, ms] {
            HWND menu = nullptr;
            for (DWORD waited = 0; waited < ms && !menu && !stop; waited += 25) {
                menu = OwnWindow(L"#32768", nullptr, true);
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
        }, &stop);
    }
    // Stops the wait for a menu that has not come, and joins.
    void Join() {
        stop = true;
        thread.join();
    }
    // Runs `click`, which may show a popup menu on the calling thread, while this plays the
    // user at it; the menu, if one came, was answered before `click` returned.
    template <class Click>
    void Answer(Click&& click) {
        Start();
        click();
        Join();
    }

private:
    static void Key(HWND menu, UINT vk) {
        PostMessageW(menu, WM_KEYDOWN, vk, 0);
        PostMessageW(menu, WM_KEYUP, vk, 0xC0000000);
    }
};

}  // namespace hv
