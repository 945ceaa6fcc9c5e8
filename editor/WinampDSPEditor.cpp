#include "editor/WinampDSPEditor.h"

#include <commdlg.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "base/DspCall.h"
#include "bridge/Companion.h"
#include "depth/DepthCheck.h"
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

// The second box, "24-bit samples", lies in a template of the dialog's own below the standard
// controls, moved under the first box once the dialog is up; its state comes back through
// the record's lCustData.
constexpr int kBits24Box = 0x0B24;
constexpr wchar_t kBits24Text[] = L"24-bit samples";

// What the user chose in the dialog besides the file. [ui thread]
struct BrowseChoice {
    bool bits24;
};

// The template: a child dialog (no font of its own: it takes the dialog's) holding the box.
// Dialog units; the items on 4-byte boundaries, as a template wants them.
struct alignas(4) Bits24Template {
    DLGTEMPLATE dialog;
    WORD menu, windowClass, title;
    DLGITEMTEMPLATE box;
    WORD boxClass[2];  // 0xFFFF, the button class
    wchar_t boxText[sizeof kBits24Text / sizeof(wchar_t)];
    WORD creationData;
};

// Made once, in memory that the dialog can take as a template handle (GMEM_FIXED: its
// handle is its address). [ui thread]
HGLOBAL Bits24TemplateHandle() {
    static HGLOBAL made = nullptr;
    if (made) return made;
    HGLOBAL h = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(Bits24Template));
    if (!h) return nullptr;
    Bits24Template* t = static_cast<Bits24Template*>(h);
    t->dialog.style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK | DS_CONTROL;
    t->dialog.cdit = 1;
    t->dialog.cx = 200;
    t->dialog.cy = 12;
    t->box.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
    t->box.x = 5;
    t->box.y = 0;
    t->box.cx = 150;
    t->box.cy = 12;
    t->box.id = kBits24Box;
    t->boxClass[0] = 0xFFFF;
    t->boxClass[1] = 0x0080;
    memcpy(t->boxText, kBits24Text, sizeof kBits24Text);
    static_assert(offsetof(Bits24Template, box) % 4 == 0, "an item starts on 4 bytes");
    made = h;
    return made;
}

UINT_PTR CALLBACK BrowseHook(HWND hook, UINT msg, WPARAM, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        const OPENFILENAMEW* ofn = reinterpret_cast<const OPENFILENAMEW*>(lp);
        SetWindowLongPtrW(hook, GWLP_USERDATA, static_cast<LONG_PTR>(ofn->lCustData));
        const BrowseChoice* choice = reinterpret_cast<const BrowseChoice*>(ofn->lCustData);
        CheckDlgButton(hook, kBits24Box, choice && choice->bits24 ? BST_CHECKED : BST_UNCHECKED);
        return FALSE;  // the focus stays where the dialog puts it, on the file name
    }
    if (msg != WM_NOTIFY) return 0;
    const UINT code = reinterpret_cast<const NMHDR*>(lp)->code;
    if (code == CDN_INITDONE) {
        const HWND dialog = GetParent(hook);
        SendMessageW(dialog, CDM_SETCONTROLTEXT, chx1, reinterpret_cast<LPARAM>(kOwnProcessText));
        // Beside the first box: at its left edge, in the template's row below it, in its
        // font.
        RECT first, box;
        const HWND own = GetDlgItem(dialog, chx1), bits = GetDlgItem(hook, kBits24Box);
        if (own && bits && GetWindowRect(own, &first) && GetWindowRect(bits, &box)) {
            POINT at = {first.left, box.top};
            ScreenToClient(hook, &at);
            SetWindowPos(bits, nullptr, at.x, at.y, first.right - first.left,
                         first.bottom - first.top, SWP_NOZORDER);
            SendMessageW(bits, WM_SETFONT, SendMessageW(own, WM_GETFONT, 0, 0), TRUE);
        }
    } else if (code == CDN_FILEOK) {
        BrowseChoice* choice = reinterpret_cast<BrowseChoice*>(GetWindowLongPtrW(hook, GWLP_USERDATA));
        if (choice) choice->bits24 = IsDlgButtonChecked(hook, kBits24Box) == BST_CHECKED;
    }
    return 0;
}

// The check, with the settings `store` holds (none: a new store's), of module `index` of
// `path`, in a probe process beside this module.
depth::Finding CheckDepthWith(const wchar_t* path, int index, SettingsStore* store) {
    wchar_t program[MAX_PATH * 2];
    if (!Companion::ProgramPath(program, MAX_PATH * 2)) return depth::Finding::kNoProbe;
    Buffer<char> text;
    uint32_t items = 0;
    if (store && !store->Snapshot(text, &items)) text.Clear();
    return CheckDepth(program, path, index, text.data(), text.size());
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
    // A Config dialog in the DSP's own process has closed since: its settings may now make a
    // DSP not shown to take 24-bit samples show it, or refuse them.
    if (runner_->TakeConfigClosed()) CheckDepthAgain();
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
        CheckDepthAgain();
    }
}

void WinampDSPEditor::Browse() {
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    // The dialog writes a buffer of its own: until a file and a module are chosen, the
    // slot's path names the DSP that runs, as a GetState meanwhile reports it.
    wchar_t chosen[kPathUnits], before[kPathUnits];
    bool ownProcess;
    BrowseChoice choice = {};
    {
        SlotLock hold(slot);
        memcpy(chosen, slot.path, sizeof chosen);
        ownProcess = runner.ownProcess;
        choice.bits24 = slot.bits == 24;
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
    ofn.lCustData = reinterpret_cast<LPARAM>(&choice);
    if (HGLOBAL bits24 = Bits24TemplateHandle()) {
        ofn.Flags |= OFN_ENABLETEMPLATEHANDLE;
        ofn.hInstance = static_cast<HINSTANCE>(bits24);
    }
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

    // 24-bit samples only for a DSP that the check shows takes them, with the settings it
    // will start from; the old DSP keeps running meanwhile.
    bool bits24 = choice.bits24 && loadable;
    depth::Finding finding = depth::Finding::kTakes;
    if (bits24) {
        SettingsStore* store = fresh;
        if (!store) {
            SlotLock hold(slot);
            store = slot.settings;
            if (store) store->AddRef();
        } else {
            store->AddRef();
        }
        finding = CheckDepthWith(chosen, index, store);
        if (store) store->Release();
        bits24 = depth::Allows(finding);
    }
    SettingsStore* previous;
    {
        SlotLock hold(slot);
        memcpy(slot.path, chosen, sizeof chosen);  // kept even when it fails, for the next dialog
        slot.bits = bits24 ? 24 : 16;
        runner.depthUnproven = bits24 && finding == depth::Finding::kSame;
        previous = LoadChosen(index, ownProcess, loadable, fresh);
    }
    // The files, with the lock left: the old DSP's quit entry wrote to the store it had.
    if (previous) {
        previous->Flush();
        previous->Release();
    }
    runner.FlushSettings();
    if (choice.bits24 && loadable && finding != depth::Finding::kTakes) TellDepth(finding);
}

void WinampDSPEditor::TellDepth(depth::Finding finding) {
    // "NAME: why", one line, after the DSP's own name.
    char name[320];
    {
        SlotLock hold(runner_->slot);
        const char* text = runner_->NamesAModule() ? runner_->ModuleText() : nullptr;
        snprintf(name, sizeof name, "%s", text && *text ? text : "The DSP");
    }
    char line[640];
    snprintf(line, sizeof line, "%s: %s", name, depth::InfoOf(finding).text);
    wchar_t wide[640];
    if (MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 640) <= 0) return;
    MessageBoxW(owner_, wide, L"Quillon",
                MB_OK | (depth::Allows(finding) ? MB_ICONINFORMATION : MB_ICONWARNING));
}

void WinampDSPEditor::CheckDepthAgain() {
    DspRunner& runner = *runner_;
    DspSlot& slot = runner.slot;
    wchar_t path[kPathUnits];
    int index;
    uint32_t generation;
    SettingsStore* store = nullptr;
    {
        SlotLock hold(slot);
        if (slot.bits != 24 || !runner.depthUnproven || !runner.NamesAModule() || slot.stopped) {
            return;
        }
        memcpy(path, slot.path, sizeof path);
        index = slot.moduleIndex;
        generation = slot.generation;
        store = slot.settings;
        if (store) store->AddRef();
    }
    // With what the dialog wrote: the settings the DSP now runs with.
    const depth::Finding finding = CheckDepthWith(path, index, store);
    if (store) store->Release();
    if (finding == depth::Finding::kSame) return;  // still not shown: checked again next time
    {
        SlotLock hold(slot);
        if (slot.generation != generation) return;  // replaced meanwhile
        runner.depthUnproven = false;
        if (depth::Allows(finding)) return;
        // Off: the DSP is loaded afresh at 16 bits, with its file, module and settings, as
        // the project will reopen it.
        slot.bits = 16;
        LoadChosen(slot.moduleIndex, runner.ownProcess, true, nullptr);
    }
    runner.FlushSettings();
    TellDepth(finding);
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
