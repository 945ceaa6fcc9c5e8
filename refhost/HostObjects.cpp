/*
 * Implements the host side of the interfaces with real Win32 controls: tables of stdcall functions
 * work on Control, HostUI and PluginHost objects. An effect gets the HostUI from GetService and
 * creates buttons and labels through it, and each new control is entered in the HostUI's list. The
 * parent's window messages come in through HandleMessage, which looks the control up in that list
 * and calls its listener or sets its colours. Controls die with their last reference or with the
 * HostUI, while the other two objects are only counted.
 */
#include "refhost/HostObjects.h"

#include <algorithm>

namespace qh {

namespace {

constexpr int kButtonWidth = 100, kButtonHeight = 26;
constexpr int kLabelHeight = 20;

template <class Self>
int32_t HV_STDCALL NoInterface(Self*, uint32_t, void**) {
    return hv::kNoInterface;
}

void HV_STDCALL Unused(void*) {}

// The interface pointer handed out is the Control's own address, so the table pointer has to stay
// at the start of Control.
Control* C(void* self) {
    return static_cast<Control*>(self);
}

int32_t HV_STDCALL ControlAddRef(void* self) {
    return ++C(self)->refs;
}

// The last release destroys the window, which Windows allows only on the thread that created it.
// Taking the control off the list keeps Find and the HostUI destructor from touching freed memory.
int32_t HV_STDCALL ControlRelease(void* self) {
    Control* c = C(self);
    const long left = --c->refs;
    if (left == 0) {
        if (c->hwnd) DestroyWindow(c->hwnd);
        auto& list = c->ui->controls;
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
        delete c;
    }
    return left;
}

// The window copies the text, so no reference to the string is kept. A null string clears the
// caption.
int32_t HV_STDCALL ControlSetText(void* self, hv::String* text) {
    if (C(self)->hwnd) SetWindowTextW(C(self)->hwnd, TextOf(text).c_str());
    return 0;
}

int32_t HV_STDCALL ControlSetPosition(void* self, int32_t x, int32_t y) {
    Control* c = C(self);
    if (!c->hwnd) return 0;
    int w = kButtonWidth, h = kButtonHeight;
    if (c->label) {
        // A label reaches to the right edge of its parent.
        RECT r;
        GetClientRect(GetParent(c->hwnd), &r);
        // In a parent 300 wide, x = 10 gives 286, while x = 280 would leave 16 and is raised to
        // 40. The width is worked out only here, so a later resize of the parent does not change
        // it.
        w = std::max<int>(40, r.right - x - 4);
        h = kLabelHeight;
    }
    SetWindowPos(c->hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
}

int32_t HV_STDCALL ButtonGetID(hv::Button* self) {
    return C(self)->id;
}

// No reference is taken: the listener must live as long as the button can be clicked.
int32_t HV_STDCALL ButtonSetListener(hv::Button* self, hv::ButtonListener* listener) {
    C(self)->listener = listener;
    return 0;
}

// 0x00FF8000 is stored as 0x000080FF. The repaint makes Windows send WM_CTLCOLORSTATIC to the
// parent, and HandleMessage applies the colour there.
int32_t HV_STDCALL LabelSetColor(hv::Label* self, int32_t colour) {
    Control* c = C(self);
    // The module gives 0x00RRGGBB; Windows wants 0x00BBGGRR.
    c->colour = RGB((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
    c->hasColour = true;
    if (c->hwnd) InvalidateRect(c->hwnd, nullptr, TRUE);
    return 0;
}

// The order is the slot order. The casts hide a wrong signature from the compiler, and since a
// stdcall function pops its own arguments, each entry must take as many as its slot passes.
const hv::ButtonVtbl kButtonVtbl = {
    NoInterface<hv::Button>,
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Button*)>(ControlAddRef),
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Button*)>(ControlRelease),
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Button*, hv::String*)>(ControlSetText),
    Unused,
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Button*, int32_t, int32_t)>(ControlSetPosition),
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    ButtonGetID,
    Unused,
    Unused,
    ButtonSetListener,
};

// Differs from the button's table in slot 13, which is unused here, and slot 16, which takes a
// colour instead of a listener.
const hv::LabelVtbl kLabelVtbl = {
    NoInterface<hv::Label>,
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Label*)>(ControlAddRef),
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Label*)>(ControlRelease),
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Label*, hv::String*)>(ControlSetText),
    Unused,
    reinterpret_cast<int32_t(HV_STDCALL*)(hv::Label*, int32_t, int32_t)>(ControlSetPosition),
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    Unused,
    LabelSetColor,
};

HostUI* UI(hv::HostUI* self) {
    return static_cast<HostUI*>(self);
}

// With a null or dead parent the control has no window but still gets an id and a place in the
// list; the setters then skip their window calls. The id doubles as the child window's identifier.
Control* MakeControl(HostUI* ui, void* parent, bool label) {
    Control* c = new Control;
    c->vtbl = label ? static_cast<const void*>(&kLabelVtbl) : &kButtonVtbl;
    c->ui = ui;
    c->label = label;
    c->id = ui->nextId++;
    HWND p = static_cast<HWND>(parent);
    if (p && IsWindow(p)) {
        const DWORD style =
            WS_CHILD | WS_VISIBLE | (label ? SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS : BS_PUSHBUTTON);
        c->hwnd = CreateWindowExW(0, label ? L"STATIC" : L"BUTTON", L"", style, 0, 0,
                                  label ? 120 : kButtonWidth, label ? kLabelHeight : kButtonHeight,
                                  p, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c->id)),
                                  GetModuleHandleW(nullptr), nullptr);
        SendMessageW(c->hwnd, WM_SETFONT,
                     reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    }
    ui->controls.push_back(c);
    return c;
}

int32_t HV_STDCALL UIAddRef(hv::HostUI* self) {
    return ++UI(self)->refs;
}

int32_t HV_STDCALL UIRelease(hv::HostUI* self) {
    return --UI(self)->refs;  // owned by the program; never freed through the count
}

int32_t HV_STDCALL UICreateButton(hv::HostUI* self, void* parent, hv::Button** out) {
    *out = reinterpret_cast<hv::Button*>(MakeControl(UI(self), parent, false));
    return 0;
}

int32_t HV_STDCALL UICreateLabel(hv::HostUI* self, void* parent, int32_t, hv::Label** out) {
    *out = reinterpret_cast<hv::Label*>(MakeControl(UI(self), parent, true));
    return 0;
}

// The parent handed to CreateEditor is itself the window, so it goes straight back.
HWND HV_STDCALL UIGetWindowHandle(hv::HostUI*, void* parent) {
    return static_cast<HWND>(parent);
}

HWND HV_STDCALL UIGetMainWindow(hv::HostUI* self) {
    return UI(self)->mainWindow;
}

// The callback runs inside the module's call, which is made with the slot lock held, so it must
// not wait for a Process call.
int32_t HV_STDCALL UINotifyChanged(hv::HostUI* self) {
    if (UI(self)->onChanged) UI(self)->onChanged();
    return 0;
}

const hv::HostUIVtbl kHostUIVtbl = {
    NoInterface<hv::HostUI>,
    UIAddRef,
    UIRelease,
    UICreateButton,
    UICreateLabel,
    Unused,
    Unused,
    Unused,
    Unused,
    UIGetWindowHandle,
    UIGetMainWindow,
    Unused,
    UINotifyChanged,
};

int32_t HV_STDCALL HostAddRef(hv::PluginHost* self) {
    return ++static_cast<PluginHost*>(self)->refs;
}

int32_t HV_STDCALL HostRelease(hv::PluginHost* self) {
    return --static_cast<PluginHost*>(self)->refs;
}

// An unknown id leaves *out as it was.
int32_t HV_STDCALL HostGetService(hv::PluginHost* self, int32_t id, void** out) {
    if (id != 1001) return -1;
    HostUI* ui = static_cast<PluginHost*>(self)->ui;
    ++ui->refs;  // one reference for the caller
    *out = static_cast<hv::HostUI*>(ui);
    return 0;
}

const hv::PluginHostVtbl kHostVtbl = {NoInterface<hv::PluginHost>, HostAddRef, HostRelease,
                                      HostGetService};

}  // namespace

// The text is borrowed from the string, so it is copied here; a null string or null text gives an
// empty result.
std::wstring TextOf(hv::String* s) {
    if (!s) return L"";
    const wchar_t* text = nullptr;
    HV(s, GetText, &text);
    return text ? text : L"";
}

HostUI::HostUI() : hv::HostUI{&kHostUIVtbl} {}

// Deletes the remaining controls whatever their count, so the module must not use them afterwards.
// Calling ControlRelease here would erase from the list while the loop walks it.
HostUI::~HostUI() {
    for (Control* c : controls) {
        if (c->hwnd) DestroyWindow(c->hwnd);
        delete c;
    }
}

Control* HostUI::Find(HWND hwnd) const {
    for (Control* c : controls) {
        if (c->hwnd == hwnd) return c;
    }
    return nullptr;
}

// True means *result is set and the message is done; on false *result is untouched.
bool HostUI::HandleMessage(HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
        Control* c = Find(reinterpret_cast<HWND>(lp));
        if (!c || c->label || !c->listener) return false;
        // c is not read after this call, so a listener may release its button from within it.
        HV(c->listener, OnClick, c->id);
        *result = 0;
        return true;
    }
    if (msg == WM_CTLCOLORSTATIC) {
        Control* c = Find(reinterpret_cast<HWND>(lp));
        if (!c || !c->hasColour) return false;
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, c->colour);
        SetBkColor(dc, RGB(32, 32, 32));
        // Made once and reused for every paint. It has the same grey as the text background, so no
        // box shows around the letters.
        static HBRUSH dark = CreateSolidBrush(RGB(32, 32, 32));
        *result = reinterpret_cast<LRESULT>(dark);
        return true;
    }
    return false;
}

// ui is stored without being counted, so the HostUI must outlive this object.
PluginHost::PluginHost(HostUI* ui_) : hv::PluginHost{&kHostVtbl}, ui(ui_) {}

}  // namespace qh
