// Plays the user at the module's file dialog from a second thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "abi/OwnWindow.h"
#include "abi/ScopedThread.h"

namespace hv {

// Plays the user at the file dialog from a second thread: finds it by its title, notes
// what it shows, then picks `choice` (or cancels when it is empty). The thread Start
// returns must end before this object does; its owner stops the search for the dialog
// and joins it when the caller's scope is left early.
struct DialogUser {
    std::wstring choice;
    std::wstring initialText;
    HWND owner = nullptr;
    bool found = false;
    std::function<void()> whileOpen;
    std::atomic<bool> stop{false};

    ScopedThread Start() {
        stop = false;
        auto play = [this] {
            HWND dlg = nullptr;
            for (int i = 0; i < 1200 && !dlg && !stop; ++i) {  // up to 30 s on a busy machine
                dlg = OwnWindow(nullptr, L"Browse Winamp DSP Plug-In");
                if (!dlg) Sleep(25);
            }
            if (!dlg) return;
            found = true;
            owner = GetWindow(dlg, GW_OWNER);
            wchar_t text[1024] = {};
            for (int id : {0x47c, 0x480}) {  // the file name combo box or edit field
                if (GetDlgItem(dlg, id)) {
                    GetDlgItemTextW(dlg, id, text, 1024);
                    break;
                }
            }
            initialText = text;
            if (whileOpen) whileOpen();
            if (choice.empty()) {
                PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
                return;
            }
            for (int id : {0x47c, 0x480}) {
                if (GetDlgItem(dlg, id)) SetDlgItemTextW(dlg, id, choice.c_str());
            }
            PostMessageW(dlg, WM_COMMAND, IDOK, 0);
        };
        return ScopedThread(play, &stop);
    }
};

}  // namespace hv
