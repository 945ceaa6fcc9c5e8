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
    // The dialog's read-only box (chx1), which the module relabels as the choice to run the
    // DSP in a process of its own.
    static constexpr int kOwnProcessBox = 0x410;
    // The module's second box, "24-bit samples", in the dialog's template of its own.
    static constexpr int kBits24Box = 0x0B24;

    std::wstring choice;
    // The box is ticked (1) or cleared (0) before the choice is confirmed; -1 leaves it.
    int ownProcess = -1;
    std::wstring initialText;
    // What the box showed when the dialog came up: its text, and whether it was ticked.
    std::wstring boxText;
    bool boxTicked = false;
    // The same of the 24-bit box.
    int bits24 = -1;
    std::wstring bits24Text;
    bool bits24Ticked = false;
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
            // The box is relabelled once the dialog's initialisation is done, before it shows.
            for (int i = 0; i < 1200 && !IsWindowVisible(dlg) && !stop; ++i) Sleep(25);
            if (HWND box = GetDlgItem(dlg, kOwnProcessBox)) {
                GetWindowTextW(box, text, 1024);
                boxText = text;
                boxTicked = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
                if (ownProcess >= 0) {
                    SendMessageW(box, BM_SETCHECK, ownProcess ? BST_CHECKED : BST_UNCHECKED, 0);
                }
            }
            // The 24-bit box lies in a child dialog of the file dialog.
            HWND bits = nullptr;
            for (HWND child = FindWindowExW(dlg, nullptr, L"#32770", nullptr); child && !bits;
                 child = FindWindowExW(dlg, child, L"#32770", nullptr)) {
                bits = GetDlgItem(child, kBits24Box);
            }
            if (bits) {
                GetWindowTextW(bits, text, 1024);
                bits24Text = text;
                bits24Ticked = SendMessageW(bits, BM_GETCHECK, 0, 0) == BST_CHECKED;
                if (bits24 >= 0) {
                    SendMessageW(bits, BM_SETCHECK, bits24 ? BST_CHECKED : BST_UNCHECKED, 0);
                }
            }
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
