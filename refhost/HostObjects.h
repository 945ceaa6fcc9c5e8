// The reference host's own RPluginHost and RHostUI, seen through the host view's tables.
// With a window, RHostUI makes real Win32 child controls (BUTTON and STATIC) on the parent
// the host gave CreateEditor; without one (rendering), controls are windowless.
// [ui thread] All of it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "hostview/HostView.h"

namespace qh {

struct Control;

struct HostUI : hv::HostUI {
    HostUI();
    ~HostUI();
    long refs = 1;
    HWND mainWindow = nullptr;  // the editor window, or none when rendering
    std::vector<Control*> controls;
    int nextId = 1000;
    std::function<void()> onChanged;  // NotifyChanged

    // Routes WM_COMMAND and WM_CTLCOLORSTATIC of the window that holds the controls.
    // Returns true when the message was one of ours; *result then holds the answer.
    bool HandleMessage(HWND window, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
    // The live control with this window, or null.
    Control* Find(HWND hwnd) const;
};

struct PluginHost : hv::PluginHost {
    explicit PluginHost(HostUI* ui);
    long refs = 1;
    HostUI* ui;
};

// A button or a label.
struct Control {
    const void* vtbl;
    long refs = 1;
    HostUI* ui = nullptr;
    HWND hwnd = nullptr;
    int id = 0;
    bool label = false;
    COLORREF colour = 0;
    bool hasColour = false;
    hv::ButtonListener* listener = nullptr;  // borrowed from the module
};

// UTF-16 text of a module string, read through its table.
std::wstring TextOf(hv::String* s);

}  // namespace qh
