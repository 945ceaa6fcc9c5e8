#include "FixtureLog.h"

#include <string>

namespace {

CRITICAL_SECTION& Guard() {
    static CRITICAL_SECTION cs;
    static bool made = [] {
        InitializeCriticalSection(&cs);
        return true;
    }();
    (void)made;
    return cs;
}

std::vector<FixtureEvent> gEvents;
FixtureControl gControl;

const char* KindName(int kind) {
    switch (kind) {
        case kEvAttach:
            return "attach";
        case kEvDetach:
            return "detach";
        case kEvGetHeader:
            return "header";
        case kEvGetModule:
            return "module";
        case kEvInitialise:
            return "init";
        case kEvSamples:
            return "samples";
        case kEvSamples2:
            return "samples2";
        case kEvConfigure:
            return "config";
        case kEvQuit:
            return "quit";
    }
    return "?";
}

}  // namespace

extern "C" __declspec(dllexport) void __cdecl FixtureRecord(const FixtureEvent* event) {
    EnterCriticalSection(&Guard());
    gEvents.push_back(*event);
    LeaveCriticalSection(&Guard());
}

extern "C" __declspec(dllexport) FixtureControl* __cdecl FixtureGetControl() {
    return &gControl;
}

namespace hv {

std::vector<FixtureEvent> FixtureEvents() {
    EnterCriticalSection(&Guard());
    std::vector<FixtureEvent> copy = gEvents;
    LeaveCriticalSection(&Guard());
    return copy;
}

void ClearFixtureEvents() {
    EnterCriticalSection(&Guard());
    gEvents.clear();
    // Room ahead, so that recording does not allocate while a test counts allocations.
    gEvents.reserve(1 << 16);
    LeaveCriticalSection(&Guard());
}

std::vector<FixtureEvent> FixtureEventsOf(int kind) {
    std::vector<FixtureEvent> out;
    for (const FixtureEvent& e : FixtureEvents()) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

::FixtureControl& Control() {
    return gControl;
}

void ResetFixtureControl() {
    gControl = ::FixtureControl{};
}

std::vector<std::string> FixtureSequence(bool withAttach) {
    std::vector<std::string> out;
    for (const FixtureEvent& e : FixtureEvents()) {
        if (!withAttach && (e.kind == kEvAttach || e.kind == kEvDetach)) continue;
        out.push_back(std::to_string(e.library) + ":" + KindName(e.kind));
    }
    return out;
}

}  // namespace hv
