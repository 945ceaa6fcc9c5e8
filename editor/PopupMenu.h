// The editor's popup menus (the module menu after Browse, the restart menu at Config): each
// is shown at the cursor, owned by the editor's window, and answers with the entry picked.
// [ui thread]; the caller holds no lock, so audio keeps flowing while the user chooses.
#pragma once

#include <windows.h>

// Shows `menu` at the cursor, owned by `owner`, until the user picks an entry or dismisses
// the menu (Escape, a click elsewhere). The command id of the entry picked; 0 when the menu
// was dismissed or could not be shown. `menu` stays the caller's.
UINT TrackMenuAtCursor(HWND owner, HMENU menu);
