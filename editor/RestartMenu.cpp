#include "editor/RestartMenu.h"

#include "editor/PopupMenu.h"

namespace {

// The entries' command ids; 0 is the menu's answer when dismissed.
constexpr UINT kAsItRanId = 1;
constexpr UINT kOwnProcessId = 2;

}  // namespace

RestartChoice ChooseRestart(HWND owner, bool ranInOwnProcess) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return RestartChoice::kNone;
    AppendMenuW(menu, MF_STRING, kAsItRanId, kRestartText);
    AppendMenuW(menu, MF_STRING | (ranInOwnProcess ? MF_CHECKED : MF_UNCHECKED), kOwnProcessId,
                kRestartOwnProcessText);
    const UINT picked = TrackMenuAtCursor(owner, menu);
    DestroyMenu(menu);
    switch (picked) {
        case kAsItRanId:
            return RestartChoice::kAsItRan;
        case kOwnProcessId:
            return RestartChoice::kOwnProcess;
        default:
            return RestartChoice::kNone;
    }
}
