// The menu Config shows while the effect's DSP is stopped (after a fault, or not responding
// in its own process): the DSP restarted as it ran, or in a process of its own, which a DSP
// that has just faulted in the host's process may well need. Dismissed, it restarts nothing.
#pragma once

#include <windows.h>

enum class RestartChoice {
    kNone,        // dismissed: the DSP stays stopped
    kAsItRan,     // here, or in a process of its own, as before it stopped
    kOwnProcess,  // in a process of its own, whichever way it ran
};

// The two entries' texts, as the user reads them.
constexpr wchar_t kRestartText[] = L"Restart";
constexpr wchar_t kRestartOwnProcessText[] = L"Restart in its own process";

// Shows the menu at the cursor, owned by `owner`; the second entry is checked when the DSP
// ran in a process of its own. [ui thread] Takes no lock.
RestartChoice ChooseRestart(HWND owner, bool ranInOwnProcess);
