#include "editor/PopupMenu.h"

UINT TrackMenuAtCursor(HWND owner, HMENU menu) {
    POINT at = {};
    GetCursorPos(&at);
    // The owner comes to the front so that a click outside the menu dismisses it, and the
    // message after lets the menu's loop end properly.
    SetForegroundWindow(owner);
    const BOOL picked = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_LEFTALIGN |
                                                 TPM_TOPALIGN | TPM_RIGHTBUTTON,
                                       at.x, at.y, 0, owner, nullptr);
    PostMessageW(owner, WM_NULL, 0, 0);
    return picked > 0 ? static_cast<UINT>(picked) : 0;
}
