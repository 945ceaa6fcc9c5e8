// The test host's own view of the module and of the host objects it talks to: one C-style
// table of stdcall function pointers per interface, in slot order, object first. Written
// from the interface tables, independently of the module's headers, so that a slot out of
// order or a wrong calling convention shows as a failed test.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#define HV_STDCALL __stdcall

namespace hv {

struct Unknown;
struct String;
struct AudioEffect;
struct PluginHost;
struct HostUI;
struct Button;
struct Label;
struct ButtonListener;

constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);

#define HV_UNKNOWN_SLOTS(Self)                                            \
    int32_t(HV_STDCALL* QueryInterface)(Self*, uint32_t iid, void** out); \
    int32_t(HV_STDCALL* AddRef)(Self*);                                   \
    int32_t(HV_STDCALL* Release)(Self*)

struct UnknownVtbl {
    HV_UNKNOWN_SLOTS(Unknown);
};
struct Unknown {
    const UnknownVtbl* vtbl;
};

struct StringVtbl {
    HV_UNKNOWN_SLOTS(String);
    const wchar_t**(HV_STDCALL* GetText)(String*, const wchar_t** out);  // 3
    int32_t(HV_STDCALL* GetLength)(String*);                             // 4
};
struct String {
    const StringVtbl* vtbl;
};

struct AudioEffectVtbl {
    HV_UNKNOWN_SLOTS(AudioEffect);
    int32_t(HV_STDCALL* Init)(AudioEffect*, int32_t initValue, int32_t version,
                              PluginHost* host);                                       // 3
    String*(HV_STDCALL* GetName)(AudioEffect*, String** out);                          // 4
    int32_t(HV_STDCALL* GetUniqueID)(AudioEffect*);                                    // 5
    int32_t(HV_STDCALL* QueryValue)(AudioEffect*);                                     // 6
    int32_t(HV_STDCALL* SupportsChannels)(AudioEffect*, int32_t, int32_t);             // 7
    void(HV_STDCALL* SetSampleRate)(AudioEffect*, float rate);                         // 8
    void(HV_STDCALL* SetBlockSize)(AudioEffect*, int32_t frames);                      // 9
    void(HV_STDCALL* CreateEditor)(AudioEffect*, void* parent);                        // 10
    void(HV_STDCALL* GetEditorSize)(AudioEffect*, int32_t* w, int32_t* h);             // 11
    void(HV_STDCALL* DestroyEditor)(AudioEffect*);                                     // 12
    void(HV_STDCALL* SetState)(AudioEffect*, const void* data, int32_t size);          // 13
    void(HV_STDCALL* Reserved1)(AudioEffect*);                                         // 14
    void(HV_STDCALL* Process)(AudioEffect*, float** in, float** out, int32_t frames);  // 15
    void(HV_STDCALL* Reserved2)(AudioEffect*);                                         // 16
    int32_t(HV_STDCALL* GetState)(AudioEffect*, void** out);                           // 17
    void(HV_STDCALL* Close)(AudioEffect*);                                             // 18
};
struct AudioEffect {
    const AudioEffectVtbl* vtbl;
};

struct ButtonListenerVtbl {
    HV_UNKNOWN_SLOTS(ButtonListener);
    void(HV_STDCALL* OnClick)(ButtonListener*, int32_t id);  // 3
};
struct ButtonListener {
    const ButtonListenerVtbl* vtbl;
};

// Slots the module is not meant to call; a fake answers them by recording a fault.
typedef void(HV_STDCALL* UnusedSlot)(void*);

struct PluginHostVtbl {
    HV_UNKNOWN_SLOTS(PluginHost);
    int32_t(HV_STDCALL* GetService)(PluginHost*, int32_t id, void** out);  // 3
};
struct PluginHost {
    const PluginHostVtbl* vtbl;
};

struct HostUIVtbl {
    HV_UNKNOWN_SLOTS(HostUI);
    int32_t(HV_STDCALL* CreateButton)(HostUI*, void* parent, Button** out);              // 3
    int32_t(HV_STDCALL* CreateLabel)(HostUI*, void* parent, int32_t zero, Label** out);  // 4
    UnusedSlot unused5, unused6, unused7, unused8;                                       // 5-8
    HWND(HV_STDCALL* GetWindowHandle)(HostUI*, void* parent);                            // 9
    HWND(HV_STDCALL* GetMainWindow)(HostUI*);                                            // 10
    UnusedSlot unused11;                                                                 // 11
    int32_t(HV_STDCALL* NotifyChanged)(HostUI*);                                         // 12
};
struct HostUI {
    const HostUIVtbl* vtbl;
};

struct ButtonVtbl {
    HV_UNKNOWN_SLOTS(Button);
    int32_t(HV_STDCALL* SetText)(Button*, String* text);                          // 3
    UnusedSlot unused4;                                                           // 4
    int32_t(HV_STDCALL* SetPosition)(Button*, int32_t x, int32_t y);              // 5
    UnusedSlot unused6, unused7, unused8, unused9, unused10, unused11, unused12;  // 6-12
    int32_t(HV_STDCALL* GetID)(Button*);                                          // 13
    UnusedSlot unused14, unused15;                                                // 14-15
    int32_t(HV_STDCALL* SetListener)(Button*, ButtonListener* listener);          // 16
};
struct Button {
    const ButtonVtbl* vtbl;
};

struct LabelVtbl {
    HV_UNKNOWN_SLOTS(Label);
    int32_t(HV_STDCALL* SetText)(Label*, String* text);              // 3
    UnusedSlot unused4;                                              // 4
    int32_t(HV_STDCALL* SetPosition)(Label*, int32_t x, int32_t y);  // 5
    UnusedSlot unused6, unused7, unused8, unused9, unused10, unused11, unused12, unused13, unused14,
        unused15;                                           // 6-15
    int32_t(HV_STDCALL* SetColor)(Label*, int32_t colour);  // 16
};
struct Label {
    const LabelVtbl* vtbl;
};

#undef HV_UNKNOWN_SLOTS

static_assert(sizeof(AudioEffectVtbl) == 19 * 4, "RAudioEffect has 19 slots");
static_assert(sizeof(StringVtbl) == 5 * 4, "RString has 5 slots");
static_assert(sizeof(HostUIVtbl) == 13 * 4, "RHostUI is called up to slot 12");
static_assert(sizeof(ButtonVtbl) == 17 * 4 && sizeof(LabelVtbl) == 17 * 4, "controls");

// ---- checked calls --------------------------------------------------------------------

extern "C" uint32_t __cdecl hv_call_checked(const void* fn, int argc, const uint32_t* argv,
                                            int misalign, int32_t* delta);

// Bytes by which every checked call lowers the stack below 16-byte alignment (0, 4, 8, 12).
extern int gMisalign;
// Records a test failure: a call that left the stack pointer elsewhere than where it found
// it, or a fault a fake noticed.
void ReportFault(const char* what, int32_t value);

template <class T>
uint32_t Word(T v) {
    static_assert(sizeof(T) == 4, "every argument is 32 bits wide");
    uint32_t w;
    memcpy(&w, &v, 4);
    return w;
}

// Calls an operation through its table entry and checks the stack balance.
template <class F, class... A>
auto Call(const char* what, F fn, A... args) -> decltype(fn(args...)) {
    using R = decltype(fn(args...));
    const uint32_t argv[] = {Word(args)..., 0u};
    int32_t delta = 0x7fffffff;
    const uint32_t eax = hv_call_checked(reinterpret_cast<const void*>(fn),
                                         static_cast<int>(sizeof...(A)), argv, gMisalign, &delta);
    if (delta != 0) ReportFault(what, delta);
    if constexpr (std::is_void_v<R>) {
        (void)eax;
        return;
    } else {
        static_assert(sizeof(R) == 4, "every result is 32 bits wide");
        R r;
        memcpy(&r, &eax, 4);
        return r;
    }
}

// HV(obj, Op, args...) calls slot Op of obj's table with obj first.
#define HV(obj, Op, ...) ::hv::Call(#Op, (obj)->vtbl->Op, (obj), ##__VA_ARGS__)

// Lowers the stack of every checked call in scope by `bytes` below 16-byte alignment.
struct ScopedMisalign {
    explicit ScopedMisalign(int bytes) : saved(gMisalign) { gMisalign = bytes; }
    ~ScopedMisalign() { gMisalign = saved; }
    int saved;
};

}  // namespace hv
