/*
 * Implements the host's interfaces with hand-filled function tables, so that calls made through
 * them are logged and their effects can be read back. A FakeHost hands out its UI, whose create
 * methods make the buttons and labels; a method gets from the interface pointer to its fake and
 * writes a line to the log. SetText leaves its string with a StringWatch shared by the UI and its
 * controls, and the next call that runs Check tests whether anyone else still holds it. Release
 * only counts down: the UI deletes its controls in ForgetControls, which its destructor also
 * calls.
 */
#include "HostFakes.h"

#include <cstdio>

namespace hv {

// The first call gives the size with the terminator: L"ab" gives 3, so the string gets 2
// characters and the second call's terminator lands on the string's own. A failed conversion (0)
// and an empty text (1) both give an empty string, while null gives "<null>", so a log can tell
// them apart.
std::string Utf8(const wchar_t* text) {
    if (!text) return "<null>";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

std::string Text(String* s) {
    // Starts as neither null nor a usable address, so a GetText that leaves it unwritten can't
    // pass for one that returned null.
    const wchar_t* text = reinterpret_cast<const wchar_t*>(0xdeadbeef);
    HV(s, GetText, &text);
    return Utf8(text);
}

std::string Hex(const void* p) {
    char buf[16];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

namespace {

// N gives each unused slot a function of its own, so the message can tell which was called. It is
// the slot's place in the table counted from 0 and has to match it when a table is changed.
template <int N>
void HV_STDCALL Unused(void* self) {
    (void)self;
    fprintf(stderr, "host fake: unexpected call of slot %d\n", N);
    ReportFault("unexpected call of an unused host slot", N);
}

template <class Self>
int32_t HV_STDCALL NoInterface(Self*, uint32_t, void**) {
    return kNoInterface;
}

// ---- buttons and labels ----

template <class Fake>
int32_t HV_STDCALL ControlAddRef(Fake* self) {
    self->watch->Check();
    self->log->Add(self->name + ".AddRef");
    return ++self->refs;
}

// Never deletes the fake, even at 0, so a test can still read its count and recorded state
// afterwards.
template <class Fake>
int32_t HV_STDCALL ControlRelease(Fake* self) {
    self->watch->Check();
    self->log->Add(self->name + ".Release");
    return --self->refs;
}

template <class Fake, class Iface>
int32_t HV_STDCALL ControlSetText(Iface* iface, String* text) {
    Fake* self = static_cast<Fake*>(iface);
    // Has to come before Hold below, which overwrites `pending`: the other way round, the string
    // of the previous SetText would never be tested.
    self->watch->Check();
    self->text = Text(text);
    self->log->Add(self->name + ".SetText(" + self->text + ")");
    self->watch->Hold(text);
    return 0;
}

template <class Fake, class Iface>
int32_t HV_STDCALL ControlSetPosition(Iface* iface, int32_t x, int32_t y) {
    Fake* self = static_cast<Fake*>(iface);
    self->watch->Check();
    self->x = x;
    self->y = y;
    self->log->Add(self->name + ".SetPosition(" + std::to_string(x) + "," + std::to_string(y) +
                   ")");
    return 0;
}

int32_t HV_STDCALL ButtonGetID(Button* iface) {
    FakeButton* self = static_cast<FakeButton*>(iface);
    self->watch->Check();
    self->log->Add(self->name + ".GetID");
    return self->id;
}

int32_t HV_STDCALL ButtonSetListener(Button* iface, ButtonListener* listener) {
    FakeButton* self = static_cast<FakeButton*>(iface);
    self->watch->Check();
    self->listener = listener;
    self->log->Add(self->name + ".SetListener");
    return 0;
}

int32_t HV_STDCALL LabelSetColor(Label* iface, int32_t colour) {
    FakeLabel* self = static_cast<FakeLabel*>(iface);
    self->watch->Check();
    self->colour = colour;
    char buf[32];
    // Six digits at least, padded with zeros: colour 255 is logged as SetColor(0x0000ff).
    snprintf(buf, sizeof buf, "SetColor(0x%06x)", static_cast<unsigned>(colour));
    self->log->Add(self->name + "." + buf);
    return 0;
}

// Order is the contract here, since a caller picks a method by its slot. AddRef and Release take
// the fake itself and are cast to the slot's type, which holds only while the Button part lies at
// the very start of FakeButton; SetText and the others convert with static_cast.
const ButtonVtbl kButtonVtbl = {
    NoInterface<Button>,
    reinterpret_cast<int32_t(HV_STDCALL*)(Button*)>(ControlAddRef<FakeButton>),
    reinterpret_cast<int32_t(HV_STDCALL*)(Button*)>(ControlRelease<FakeButton>),
    ControlSetText<FakeButton, Button>,
    Unused<4>,
    ControlSetPosition<FakeButton, Button>,
    Unused<6>,
    Unused<7>,
    Unused<8>,
    Unused<9>,
    Unused<10>,
    Unused<11>,
    Unused<12>,
    ButtonGetID,
    Unused<14>,
    Unused<15>,
    ButtonSetListener,
};

// Differs from the button's table in slot 13, unused here, and slot 16, which sets the colour
// instead of a listener.
const LabelVtbl kLabelVtbl = {
    NoInterface<Label>,
    reinterpret_cast<int32_t(HV_STDCALL*)(Label*)>(ControlAddRef<FakeLabel>),
    reinterpret_cast<int32_t(HV_STDCALL*)(Label*)>(ControlRelease<FakeLabel>),
    ControlSetText<FakeLabel, Label>,
    Unused<4>,
    ControlSetPosition<FakeLabel, Label>,
    Unused<6>,
    Unused<7>,
    Unused<8>,
    Unused<9>,
    Unused<10>,
    Unused<11>,
    Unused<12>,
    Unused<13>,
    Unused<14>,
    Unused<15>,
    LabelSetColor,
};

// ---- host UI ----

FakeHostUI* UI(HostUI* iface) {
    return static_cast<FakeHostUI*>(iface);
}

// Doesn't run the string check, and neither do UIRelease and UIGetMainWindow: a pending string
// stays pending across them.
int32_t HV_STDCALL UIAddRef(HostUI* iface) {
    UI(iface)->log->Add("ui.AddRef");
    return ++UI(iface)->refs;
}

int32_t HV_STDCALL UIRelease(HostUI* iface) {
    UI(iface)->log->Add("ui.Release");
    return --UI(iface)->refs;
}

int32_t HV_STDCALL UICreateButton(HostUI* iface, void* parent, Button** out) {
    FakeHostUI* self = UI(iface);
    self->watch.Check();
    const size_t n = self->buttons.size();
    // Ids come from buttonIds first, then from 900 plus the index: with two ids given, the third
    // button (n = 2) is named "button3" and gets id 902.
    const int32_t id = n < self->buttonIds.size() ? self->buttonIds[n] : 900 + int32_t(n);
    FakeButton* b = new FakeButton(self->log, &self->watch, "button" + std::to_string(n + 1), id);
    self->buttons.push_back(b);
    self->log->Add("ui.CreateButton(" + Hex(parent) + ")");
    *out = b;
    return 0;
}

int32_t HV_STDCALL UICreateLabel(HostUI* iface, void* parent, int32_t zero, Label** out) {
    FakeHostUI* self = UI(iface);
    self->watch.Check();
    FakeLabel* l =
        new FakeLabel(self->log, &self->watch, "label" + std::to_string(self->labels.size() + 1));
    self->labels.push_back(l);
    self->log->Add("ui.CreateLabel(" + Hex(parent) + "," + std::to_string(zero) + ")");
    *out = l;
    return 0;
}

HWND HV_STDCALL UIGetWindowHandle(HostUI* iface, void* parent) {
    UI(iface)->watch.Check();
    UI(iface)->log->Add("ui.GetWindowHandle(" + Hex(parent) + ")");
    return UI(iface)->windowHandle;
}

HWND HV_STDCALL UIGetMainWindow(HostUI* iface) {
    UI(iface)->log->Add("ui.GetMainWindow");
    return UI(iface)->mainWindow;
}

int32_t HV_STDCALL UINotifyChanged(HostUI* iface) {
    FakeHostUI* self = UI(iface);
    self->watch.Check();
    ++self->notifications;
    self->log->Add("ui.NotifyChanged");
    return 0;
}

const HostUIVtbl kHostUIVtbl = {
    NoInterface<HostUI>, UIAddRef,   UIRelease,       UICreateButton, UICreateLabel,
    Unused<5>,           Unused<6>,  Unused<7>,       Unused<8>,      UIGetWindowHandle,
    UIGetMainWindow,     Unused<11>, UINotifyChanged,
};

// ---- host ----

FakeHost* Host(PluginHost* iface) {
    return static_cast<FakeHost*>(iface);
}

int32_t HV_STDCALL HostAddRef(PluginHost* iface) {
    Host(iface)->log->Add("host.AddRef");
    return ++Host(iface)->refs;
}

int32_t HV_STDCALL HostRelease(PluginHost* iface) {
    Host(iface)->log->Add("host.Release");
    return --Host(iface)->refs;
}

// Any id gets the same UI; the id is only logged. Without a UI, `out` is left unwritten. `answer`
// is returned either way, so a test can pair a failure code with an object, or success with none.
int32_t HV_STDCALL HostGetService(PluginHost* iface, int32_t id, void** out) {
    FakeHost* self = Host(iface);
    self->log->Add("host.GetService(" + std::to_string(id) + ")");
    if (self->ui) {
        // A service handed out carries one reference for the caller.
        UI(self->ui)->refs++;
        *out = self->ui;
    }
    return self->answer;
}

const PluginHostVtbl kHostVtbl = {NoInterface<PluginHost>, HostAddRef, HostRelease, HostGetService};

}  // namespace

// Takes the reference a control would keep on its text. It lasts until ReleaseAll, so the string
// is still alive when Check reads its count.
void StringWatch::Hold(String* s) {
    HV(s, AddRef);
    held.push_back(s);
    pending = s;
}

void StringWatch::Check() {
    if (!pending) return;
    String* s = pending;
    // Cleared before the test, so each string handed over is tested and reported once. A count of
    // 2 would mean the reference from Hold and one more that somebody kept.
    pending = nullptr;
    // Only the control's own reference may be left by the time of the next host call.
    const int32_t count = RefCount(s);
    if (count != 1) {
        ReportFault(
            "string handed to SetText still held by the module at the next host call; count",
            count);
    }
}

void StringWatch::ReleaseAll() {
    // Tests the last string, which no later host call has done; after the releases below it might
    // no longer exist.
    Check();
    for (String* s : held) HV(s, Release);
    held.clear();
}

FakeButton::FakeButton(CallLog* log_, StringWatch* watch_, std::string name_, int32_t id_)
    : Button{&kButtonVtbl}, log(log_), watch(watch_), name(std::move(name_)), id(id_) {}

FakeLabel::FakeLabel(CallLog* log_, StringWatch* watch_, std::string name_)
    : Label{&kLabelVtbl}, log(log_), watch(watch_), name(std::move(name_)) {}

FakeHostUI::FakeHostUI(CallLog* log_) : HostUI{&kHostUIVtbl}, log(log_) {
    watch.log = log_;
}

FakeHostUI::~FakeHostUI() {
    ForgetControls();
}

// Deletes the controls whatever their counts, so no pointer to one may be used afterwards.
// Numbering starts again at "button1" and "label1"; strings held by the watch are not released
// here.
void FakeHostUI::ForgetControls() {
    for (FakeButton* b : buttons) delete b;
    for (FakeLabel* l : labels) delete l;
    buttons.clear();
    labels.clear();
}

// Stores `ui_` without adding a reference; it may be null, which HostGetService allows for.
FakeHost::FakeHost(CallLog* log_, HostUI* ui_) : PluginHost{&kHostVtbl}, log(log_), ui(ui_) {}

}  // namespace hv
