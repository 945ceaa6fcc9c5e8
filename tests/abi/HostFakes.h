// Recording fakes of the host's objects, for tests that play the host. Each counts its
// references and appends every call, in order, to a shared log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostview/HostView.h"

namespace hv {

struct CallLog {
    std::vector<std::string> calls;
    // Runs inside every fake call, after it is logged (for tests of what may happen there).
    std::function<void(const std::string& call)> onCall;
    void Add(const std::string& call) {
        calls.push_back(call);
        if (onCall) onCall(call);
    }
    void Clear() { calls.clear(); }
};

// UTF-8 copy of a module string, read through its own table; "<null>" for a null text.
std::string Text(String* s);
std::string Utf8(const wchar_t* text);
// A pointer as the fakes write it in the log.
std::string Hex(const void* p);

struct FakeButton;
struct FakeLabel;

// The string a control last received stays held by the control (as a host would hold it);
// every later fake call first checks that the module has released its own reference.
struct StringWatch {
    String* pending = nullptr;
    CallLog* log = nullptr;
    void Hold(String* s);
    void Check();
    void ReleaseAll();
    std::vector<String*> held;
};

struct FakeButton : Button {
    FakeButton(CallLog* log, StringWatch* watch, std::string name, int32_t id);
    long refs = 1;
    CallLog* log;
    StringWatch* watch;
    std::string name;
    int32_t id;
    std::string text;
    int32_t x = -1, y = -1;
    ButtonListener* listener = nullptr;
};

struct FakeLabel : Label {
    FakeLabel(CallLog* log, StringWatch* watch, std::string name);
    long refs = 1;
    CallLog* log;
    StringWatch* watch;
    std::string name;
    std::string text;
    int32_t x = -1, y = -1;
    int32_t colour = -1;
};

struct FakeHostUI : HostUI {
    explicit FakeHostUI(CallLog* log);
    ~FakeHostUI();
    // Forgets the controls made so far (the module must have released them); the next
    // ones are named button1, label1 again.
    void ForgetControls();
    long refs = 1;
    CallLog* log;
    StringWatch watch;
    HWND mainWindow = reinterpret_cast<HWND>(0x00C0FFEE);
    HWND windowHandle = nullptr;  // owner of the file dialog
    std::vector<int32_t> buttonIds = {101, 102};
    std::vector<FakeButton*> buttons;
    std::vector<FakeLabel*> labels;
    int notifications = 0;
};

struct FakeHost : PluginHost {
    explicit FakeHost(CallLog* log, HostUI* ui);
    long refs = 1;
    CallLog* log;
    HostUI* ui;          // what GetService(1001) stores
    int32_t answer = 0;  // what GetService answers
};

// Current count of a module object, read with an AddRef/Release pair through its table.
template <class T>
int32_t RefCount(T* obj) {
    HV(obj, AddRef);
    return HV(obj, Release);
}

}  // namespace hv
