// One effect of the real module with host objects of its own and its editor open, played as a
// user plays it: its record, its name and label, and clicks of Config and Browse (the file
// dialog played from a second thread).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/HostedEffect.h"
#include "abi/ScopedThread.h"
#include "hostview/Module.h"

namespace hv {

// A real top-level window of this program's, to own the editor's file dialog, menus and
// message boxes; destroyed with its owner, on the thread that made it.
struct HostWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
    HostWindow() = default;
    ~HostWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
};

// Sample rate 44100, block size `blockFrames`, its editor on `owner` (a made-up handle when no
// real window is needed).
struct EditedEffect : OwnedEffect {
    EditedEffect(Module& module, int blockFrames, HWND owner) : OwnedEffect(module) {
        HV(fx, SetSampleRate, 44100.0f);
        HV(fx, SetBlockSize, blockFrames);
        ui.windowHandle = owner;
        ui.ForgetControls();
        HV(fx, CreateEditor, static_cast<void*>(owner));
    }
    void Restore(const std::vector<uint8_t>& r) {
        HV(fx, SetState, static_cast<const void*>(r.data()), 1040);
    }
    void Restore(const Chunk& c) { HV(fx, SetState, static_cast<const void*>(&c), 1040); }
    // Its record, as GetState hands it out.
    std::vector<uint8_t> Saved() {
        void* state = nullptr;
        EXPECT_EQ(HV(fx, GetState, &state), 1040);
        const uint8_t* b = static_cast<const uint8_t*>(state);
        return b ? std::vector<uint8_t>(b, b + 1040) : std::vector<uint8_t>(1040);
    }
    std::string Name() {
        String* s = nullptr;
        HV(fx, GetName, &s);
        const std::string text = Text(s);
        HV(s, Release);
        return text;
    }
    std::string Label() { return ui.labels.at(1)->text; }
    void ClickConfig() { HV(ui.buttons.at(1)->listener, OnClick, ui.buttons.at(1)->id); }
    // Plays the user at the file dialog that Browse opens.
    void Browse(DialogUser& user) {
        ScopedThread t = user.Start();
        HV(ui.buttons.at(0)->listener, OnClick, ui.buttons.at(0)->id);
        t.join();
        EXPECT_TRUE(user.found) << "Browse opened no file dialog";
    }
};

}  // namespace hv
