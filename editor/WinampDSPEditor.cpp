#include "editor/WinampDSPEditor.h"

#include <commdlg.h>

#include <cstring>
#include <cwchar>
#include <new>

#include "base/DspCall.h"
#include "dsp/DspLibrary.h"
#include "dsp/DspModuleList.h"
#include "dsp/DspSlot.h"
#include "editor/PopupMenu.h"
#include "editor/RestartMenu.h"
#include "framework/CRString.h"
#include "runner/DspRunner.h"
#include "settings/SettingsStore.h"

namespace {

// Hands a new string to a control and gives back our reference right after: the host
// takes its own if it keeps the text.
template <class Control>
void SetTextAndRelease(Control* control, RString* text) {
    control->SetText(text);
    if (text) text->Release();
}

// A new string for the name label: the module's text, or "none" when no DSP is chosen.
// Caller holds the slot lock; caller releases the string.
RString* ModuleName(const DspRunner& runner) {
    return runner.NamesAModule() ? CRString::FromUtf8(runner.ModuleText())
                                 : CRString::FromWide(L"none");
}

// The file dialog's read-only box, otherwise hidden, is the choice to run the DSP in a
// process of its own: its text is set once the dialog is up, and its state comes back as
// OFN_READONLY.
constexpr wchar_t kOwnProcessText[] = L"Run in its own process";

UINT_PTR CALLBACK BrowseHook(HWND hook, UINT msg, WPARAM, LPARAM lp) {
    if (msg == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lp)->code == CDN_INITDONE) {
        SendMessageW(GetParent(hook), CDM_SETCONTROLTEXT, chx1,
                     reinterpret_cast<LPARAM>(kOwnProcessText));
    }
    return 0;
}

}  // namespace

WinampDSPEditor* WinampDSPEditor::Create(DspRunner* runner) {
    WinampDSPEditor* editor = new (std::nothrow) WinampDSPEditor();
    if (editor) editor->runner_ = runner;
    return editor;
}

void WinampDSPEditor::BuildControls(void* parent, RHostUI* hostUI) {
    hostUI_ = hostUI;
    uiThread_ = GetCurrentThreadId();
    owner_ = hostUI->GetWindowHandle(parent);

    ARButtonListener* listener = this;  // no reference: lives until the buttons are released
    hostUI->CreateButton(parent, &browse_);
    browse_->SetPosition(10, 20);
    SetTextAndRelease(browse_, CRString::FromWide(L"Browse"));
    browse_->SetListener(listener);

    hostUI->CreateButton(parent, &config_);
    config_->SetPosition(120, 20);
    SetTextAndRelease(config_, CRString::FromWide(L"Config"));
    config_->SetListener(listener);

    hostUI->CreateLabel(parent, 0, &caption_);
    caption_->SetPosition(10, 60);
    SetTextAndRelease(caption_, CRString::FromWide(L"Plug-In Name: "));

    hostUI->CreateLabel(parent, 0, &name_);
    name_->SetPosition(90, 60);
    name_->SetColor(0x00FF00);
    ShowModuleName();
}

void WinampDSPEditor::ReleaseControls() {
    RUnknown* controls[] = {browse_, config_, caption_, name_};
    for (RUnknown* c : controls) {
        if (c) c->Release();
    }
    browse_ = config_ = nullptr;
    caption_ = name_ = nullptr;
}

void WinampDSPEditor::ShowModuleName() {
    if (!name_) return;
    RString* name;
    {
        SlotLock hold(runner_->slot);
        name = ModuleName(*runner_);
        shownGeneration_ = runner_->slot.generation;
    }
    SetTextAndRelease(name_, name);
}

void WinampDSPEditor::RefreshStaleName() {
    if (!name_ || GetCurrentThreadId() != uiThread_) return;
    bool stale;
    {
        SlotLock hold(runner_->slot);
        stale = runner_->slot.generation != shownGeneration_;
    }
    if (stale) ShowModuleName();
}

void QUILLON_STDCALL WinampDSPEditor::OnClick(int32_t id) {
    if (!config_ || !browse_) return;
    // The file dialog, a DSP's own dialog and the popup menus run message loops, in which
    // the host may destroy the editor: it lives on until the click returns, and whatever
    // comes after such a loop sets the label only while the controls are there.
    AddRef();
    if (id == config_->GetID()) {
        Config();
    } else if (id == browse_->GetID()) {
        Browse();
    }
    Release();
}

void WinampDSPEditor::Config() {
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    // A companion that ended since it was last asked is stopped now, and the label says so.
    runner.Poll();
    RefreshStaleName();
    bool stopped, ranThere;
    uint32_t generation;
    {
        SlotLock hold(slot);
        stopped = slot.stopped;
        ranThere = runner.ownProcess;
        generation = slot.generation;
    }
    if (stopped) {
        OfferRestart(generation, ranThere);
        return;
    }
    // A DSP in a process of its own opens its dialog there, and this returns at once;
    // while that dialog is open Config is not offered again.
    if (runner.Configure() || runner.ConfigOpen()) return;
    // A companion that has just missed the request's deadline is stopped now.
    RefreshStaleName();
    // No lock: audio keeps running while the DSP's own dialog is open.
    DspModule* module = slot.module;
    if (module && module->configure) {
        // The dialog runs a message loop, in which the host may restore another DSP
        // and so free this library. An extra reference keeps its code mapped until
        // the configure entry has returned into it.
        HMODULE pin = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(module->configure), &pin);
        const bool returned = CallIntoDsp([&] { module->configure(module); });
        if (!returned) {
            // Stopped, unless the dialog's loop has already replaced it.
            {
                SlotLock hold(slot);
                if (slot.module == module) slot.StopModule();
            }
            ShowModuleName();
        }
        if (pin) FreeLibrary(pin);
        // What the dialog wrote reaches the settings store's file.
        slot.FlushSettings();
    }
}

void WinampDSPEditor::Browse() {
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    // The dialog writes a buffer of its own: until a file and a module are chosen, the
    // slot's path names the DSP that runs, as a GetState meanwhile reports it.
    wchar_t chosen[kPathUnits], before[kPathUnits];
    bool ownProcess;
    {
        SlotLock hold(slot);
        memcpy(chosen, slot.path, sizeof chosen);
        ownProcess = runner.ownProcess;
    }
    memcpy(before, chosen, sizeof before);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner_;
    ofn.lpstrFilter = L"DLL Files (*.dll)\0*.dll\0";  // the literal adds the closing empty string
    // The dialog opens on the slot's path and leaves a confirmed choice in `chosen`, and the
    // choice of a process of its own in its (relabelled) read-only box.
    ofn.lpstrFile = chosen;
    ofn.nMaxFile = kPathUnits;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER | OFN_ENABLEHOOK |
                (ownProcess ? OFN_READONLY : 0);
    ofn.lpfnHook = BrowseHook;
    ofn.lpstrTitle = L"Browse Winamp DSP Plug-In";
    if (!GetOpenFileNameW(&ofn)) return;
    ownProcess = (ofn.Flags & OFN_READONLY) != 0;

    // The library is looked at, and the user picks one of several modules, before the lock
    // is taken: audio keeps flowing through the old DSP meanwhile. A DSP to run in its own
    // process is looked at in one too.
    int index = 0;
    bool loadable = false;
    if (DspModuleList* list = new (std::nothrow) DspModuleList) {
        loadable = runner.ListModules(chosen, ownProcess, list);
        if (loadable && list->count > 1) index = ChooseModule(*list, chosen);
        delete list;
        if (index < 0) return;  // the menu was dismissed: as a cancelled dialog
    }

    // Another library starts from settings of its own (and an id of its own, so that a
    // project saved before keeps the old DSP's); the same one, another module too, keeps them.
    SettingsStore* fresh = nullptr;
    if (!before[0] || !DspSameFile(chosen, before)) fresh = SettingsStore::CreateFresh();
    SettingsStore* previous;
    {
        SlotLock hold(slot);
        memcpy(slot.path, chosen, sizeof chosen);  // kept even when it fails, for the next dialog
        previous = LoadChosen(index, ownProcess, loadable, fresh);
    }
    // The files, with the lock left: the old DSP's quit entry wrote to the store it had.
    if (previous) {
        previous->Flush();
        previous->Release();
    }
    runner.FlushSettings();
}

void WinampDSPEditor::OfferRestart(uint32_t stoppedGeneration, bool ranThere) {
    const RestartChoice choice = ChooseRestart(owner_, ranThere);
    if (choice == RestartChoice::kNone) return;
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    {
        SlotLock hold(slot);
        // The menu's loop may have let the host restore another DSP, or this one again.
        if (!slot.stopped || slot.generation != stoppedGeneration) return;
        // The same file, module and store (so the same settings and id) as the DSP that
        // stopped: what Browse gives for the same choice.
        LoadChosen(slot.moduleIndex, choice == RestartChoice::kOwnProcess || ranThere, true,
                   nullptr);
    }
    runner.FlushSettings();
}

SettingsStore* WinampDSPEditor::LoadChosen(int index, bool ownProcess, bool loadable,
                                           SettingsStore* fresh) {
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    // A stopped DSP is only forgotten here: an in-process library that faulted stays mapped,
    // so the next load of its file maps a private copy; a companion that stopped is gone.
    runner.Unload();
    SettingsStore* previous = fresh ? slot.ReplaceSettings(fresh) : nullptr;
    slot.moduleIndex = index;
    runner.ownProcess = ownProcess;
    if (loadable && runner.Load()) {
        SetName(ModuleName(runner));
        runner.Initialise();
        // An initialise entry that faulted has stopped the DSP: the label says so.
        if (slot.stopped) SetName(ModuleName(runner));
        hostUI_->NotifyChanged();
    } else {
        SetName(CRString::FromWide(L"Invalid DSP Plugin!"));
    }
    shownGeneration_ = slot.generation;
    return previous;
}

void WinampDSPEditor::SetName(RString* text) {
    if (name_) {
        SetTextAndRelease(name_, text);
    } else if (text) {
        text->Release();
    }
}

int WinampDSPEditor::ChooseModule(const DspModuleList& list, const wchar_t* chosen) {
    // The running module is checked when the same library was chosen again. The files are
    // compared after the lock is left: audio need not wait for the disk.
    int running = -1;
    wchar_t runningPath[kPathUnits];
    {
        SlotLock hold(runner_->slot);
        if (runner_->slot.module || runner_->RunsRemotely()) {
            running = runner_->slot.moduleIndex;
            memcpy(runningPath, runner_->slot.path, sizeof runningPath);
        }
    }
    if (running >= 0 && !DspSameFile(chosen, runningPath)) running = -1;
    HMENU menu = CreatePopupMenu();
    if (!menu) return -1;
    for (int i = 0; i < list.count; ++i) {
        // Descriptions are shown as they are: an '&' is doubled, not taken as a mnemonic.
        wchar_t text[2 * kModuleTextBytes + 16];
        wchar_t wide[kModuleTextBytes];
        if (MultiByteToWideChar(CP_UTF8, 0, list.descriptions[i], -1, wide, kModuleTextBytes) <= 1) {
            swprintf(wide, kModuleTextBytes, L"Module %d", i);
        }
        int n = 0;
        for (const wchar_t* p = wide; *p; ++p) {
            if (*p == L'&') text[n++] = L'&';
            text[n++] = *p;
        }
        text[n] = 0;
        AppendMenuW(menu, MF_STRING | (i == running ? MF_CHECKED : MF_UNCHECKED),
                    static_cast<UINT_PTR>(i) + 1, text);
    }
    const UINT picked = TrackMenuAtCursor(owner_, menu);
    DestroyMenu(menu);
    return picked > 0 && picked <= static_cast<UINT>(list.count) ? static_cast<int>(picked) - 1
                                                                  : -1;
}
