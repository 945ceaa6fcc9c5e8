#include "editor/WinampDSPEditor.h"

#include <commdlg.h>

#include <new>

#include "dsp/DspCall.h"
#include "dsp/DspSlot.h"
#include "framework/CRString.h"

namespace {

// Hands a new string to a control and gives back our reference right after: the host
// takes its own if it keeps the text.
template <class Control>
void SetTextAndRelease(Control* control, RString* text) {
    control->SetText(text);
    if (text) text->Release();
}

}  // namespace

WinampDSPEditor* WinampDSPEditor::Create(DspSlot* slot) {
    WinampDSPEditor* editor = new (std::nothrow) WinampDSPEditor();
    if (editor) editor->slot_ = slot;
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
        SlotLock hold(*slot_);
        name = slot_->DescribeModule(L"none");
        shownGeneration_ = slot_->generation;
    }
    SetTextAndRelease(name_, name);
}

void WinampDSPEditor::RefreshStaleName() {
    if (!name_ || GetCurrentThreadId() != uiThread_) return;
    bool stale;
    {
        SlotLock hold(*slot_);
        stale = slot_->generation != shownGeneration_;
    }
    if (stale) ShowModuleName();
}

void QUILLON_STDCALL WinampDSPEditor::OnClick(int32_t id) {
    if (!config_ || !browse_) return;
    if (id == config_->GetID()) {
        // No lock: audio keeps running while the DSP's own dialog is open.
        DspModule* module = slot_->module;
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
                    SlotLock hold(*slot_);
                    if (slot_->module == module) slot_->StopModule();
                }
                ShowModuleName();
            }
            if (pin) FreeLibrary(pin);
        }
        return;
    }
    if (id == browse_->GetID()) Browse();
}

void WinampDSPEditor::Browse() {
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner_;
    ofn.lpstrFilter = L"DLL Files (*.dll)\0*.dll\0";  // the literal adds the closing empty string
    // The dialog opens on the slot's path and leaves a confirmed choice there.
    ofn.lpstrFile = slot_->path;
    ofn.nMaxFile = kPathUnits;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    ofn.lpstrTitle = L"Browse Winamp DSP Plug-In";
    if (!GetOpenFileNameW(&ofn)) return;

    DspSlot& slot = *slot_;
    SlotLock hold(slot);
    slot.UnloadModule();
    if (slot.LoadModule()) {
        SetTextAndRelease(name_, slot.DescribeModule(L"none"));
        slot.InitialiseModule();
        // An initialise entry that faulted has stopped the DSP: the label says so.
        if (slot.stopped) SetTextAndRelease(name_, slot.DescribeModule(L"none"));
        hostUI_->NotifyChanged();
    } else {
        SetTextAndRelease(name_, CRString::FromWide(L"Invalid DSP Plugin!"));
    }
    shownGeneration_ = slot.generation;
}
