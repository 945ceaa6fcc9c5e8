// The effect's editor: Browse and Config buttons, a caption and the name label, built
// from controls the host supplies. Owned by the effect from CreateEditor to DestroyEditor.
// While the effect's DSP is stopped, Config offers to restart it (editor/RestartMenu.h).
#pragma once

#include <windows.h>

#include "depth/DepthVerdict.h"
#include "runner/DspRunner.h"
#include "framework/ARButtonListener.h"
#include "framework/CRUnknown.h"
#include "host/RHostUI.h"

class SettingsStore;

class WinampDSPEditor : public CRUnknown, public ARButtonListener {
public:
    // Count 1, no controls yet; null when memory ran out. `runner` is the effect's (its slot
    // and, when the DSP runs in a process of its own, its companion), borrowed: the effect
    // outlives its editor.
    static WinampDSPEditor* Create(DspRunner* runner);

    QUILLON_FORWARD_UNKNOWN
    // [ui thread] Config is tested first; both identifiers are asked afresh on each click.
    // The editor keeps a reference of its own until the click returns: the host may destroy
    // the editor inside the dialog's or the menu's loop.
    void QUILLON_STDCALL OnClick(int32_t id) override;  // slot 3

    // [ui thread] Creates and places the four controls, in the host's call order. Reads the
    // module's description under the slot lock. `hostUI` is borrowed: the effect holds it.
    void BuildControls(void* parent, RHostUI* hostUI);
    // [ui thread] Releases Browse, Config, caption and name, in that order.
    void ReleaseControls();
    // [ui thread] Shows the loaded module's description, the stopped text of a DSP that
    // faulted, or "none", in the name label. Reads the slot under its lock and sets the text
    // after; takes the slot lock.
    void ShowModuleName();
    // [any thread] ShowModuleName, when the slot changed since the label was last set (a DSP
    // that faulted on the audio thread, or one its companion stopped, which the caller has
    // polled for) and the caller is the thread that built the editor: the host's controls
    // are only ever touched from its UI thread.
    void RefreshStaleName();

private:
    WinampDSPEditor() = default;
    // The controls are released by ReleaseControls, not here.
    ~WinampDSPEditor() override = default;

    // Config: the DSP's own configuration while it runs (here, or in its companion); the
    // restart menu while it is stopped; nothing without a DSP. A companion that ended since
    // it was last asked is found first, so that Config offers the restart at once. Takes the
    // slot lock briefly, and never while a dialog or the menu is open.
    void Config();
    // The file dialog on the slot's path (with the choice to run the DSP in its own
    // process), the module menu for a library of several, then (under the slot lock) the
    // replacement.
    void Browse();
    // The restart menu; a pick loads the stopped DSP again as Browse would load the same
    // file, module and choice, keeping its settings. `ranThere`: it ran in a process of its
    // own. Nothing when the slot was replaced while the menu was open. The menu is open
    // without the slot lock; the load takes it.
    void OfferRestart(uint32_t stoppedGeneration, bool ranThere);
    // The load sequence Browse and a restart share, for the slot's path: the DSP now chosen
    // (running or stopped) unloaded, module `index` loaded the way `ownProcess` says and
    // initialised, the name label set and the host told. `fresh`, when given, becomes the
    // settings store; the store it replaced is handed back, for the caller to flush and
    // release once the lock is left. Without `loadable` nothing is loaded. Caller holds the
    // slot lock.
    SettingsStore* LoadChosen(int index, bool ownProcess, bool loadable, SettingsStore* fresh);
    // Sets the name label to `text` (released here) unless the controls are gone.
    void SetName(RString* text);
    // A popup menu of the library's modules at the cursor, owned by the editor's window;
    // the running module is checked when `chosen` is the library now running. The index
    // picked, or -1 when the menu was dismissed. Takes the slot lock only to read it.
    int ChooseModule(const struct DspModuleList& list, const wchar_t* chosen);
    // A message box, owned by the editor's window, saying what the check of 24-bit samples
    // found, after the DSP's name. [ui thread]
    void TellDepth(depth::Finding finding);
    // After a Config dialog closed: a DSP at 24 bits that the check has not shown to take
    // them is checked again with the settings it now has; one that fails is loaded afresh at
    // 16 bits, with the message. Takes the slot lock around the check, not during it.
    // [ui thread]
    void CheckDepthAgain();

    RButton* browse_ = nullptr;
    RButton* config_ = nullptr;
    RLabel* caption_ = nullptr;
    RLabel* name_ = nullptr;
    DspRunner* runner_ = nullptr;  // the effect's DSP, borrowed
    HWND owner_ = nullptr;       // owner of the file dialog
    RHostUI* hostUI_ = nullptr;  // the effect's, no reference of our own
    DWORD uiThread_ = 0;         // the thread that built the controls
    uint32_t shownGeneration_ = 0;  // the slot generation the name label shows
};
