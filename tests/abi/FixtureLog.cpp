/*
 * Keeps a bounded record of the events that fixtures report through an exported function, and
 * holds the one control block they read. One critical section covers the events, the dropped count
 * and the observer with its context, but not the control block. Readers copy the events under that
 * lock and do their filtering or formatting on the copy, so recording is held up only while the
 * copy is made.
 */
#include "FixtureLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Made on first use, so a caller that runs before this file's own globals are set up still finds
// it ready. The initialiser of `made` runs once, even when two threads arrive together.
CRITICAL_SECTION& Guard() {
    static CRITICAL_SECTION cs;
    static bool made = [] {
        InitializeCriticalSection(&cs);
        return true;
    }();
    (void)made;
    return cs;
}

std::vector<FixtureEvent> gEvents;  // never grows past kFixtureLogCapacity
size_t gDropped = 0;
hv::FixtureObserver gObserver = nullptr;
void* gObserverContext = nullptr;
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
    // With 65536 events kept, the next one leaves the size as it is and makes gDropped 1; the
    // observer below still gets it.
    if (gEvents.size() < hv::kFixtureLogCapacity) {
        gEvents.push_back(*event);
    } else {
        ++gDropped;
    }
    if (gObserver) gObserver(*event, gObserverContext);
    LeaveCriticalSection(&Guard());
}

extern "C" __declspec(dllexport) FixtureControl* __cdecl FixtureGetControl() {
    return &gControl;
}

namespace hv {

std::vector<FixtureEvent> FixtureEvents() {
    EnterCriticalSection(&Guard());
    std::vector<FixtureEvent> copy = gEvents;
    const size_t dropped = gDropped;
    LeaveCriticalSection(&Guard());
    // Checked after the lock is released, on a count taken together with the copy. Being EXPECT
    // and not ASSERT, it lets the copy be returned all the same.
    EXPECT_EQ(dropped, 0u) << "the fixture log overflowed; the sequence is incomplete";
    return copy;
}

size_t FixtureEventsDropped() {
    EnterCriticalSection(&Guard());
    const size_t dropped = gDropped;
    LeaveCriticalSection(&Guard());
    return dropped;
}

// Waits for the lock that observer calls run under, so once this returns to another thread the
// previous observer is no longer running and its context can go.
void SetFixtureObserver(FixtureObserver observer, void* context) {
    EnterCriticalSection(&Guard());
    gObserver = observer;
    gObserverContext = context;
    LeaveCriticalSection(&Guard());
}

void ClearFixtureEvents() {
    EnterCriticalSection(&Guard());
    gEvents.clear();
    gDropped = 0;
    // All the room at once, so that recording never allocates (a test counts allocations).
    gEvents.reserve(kFixtureLogCapacity);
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
    // Assigned in place, so a pointer handed out by FixtureGetControl stays good and sees the
    // defaults.
    gControl = ::FixtureControl{};
}

void ArrangeFault(int place, int how, int library, int after) {
    gControl.faultIn = place;
    gControl.faultHow = how;
    gControl.faultLibrary = library;
    gControl.faultAfter = after;
    gControl.faults = gControl.handled = 0;
}

std::vector<std::string> FixtureSequence(bool withAttach) {
    std::vector<std::string> out;
    for (const FixtureEvent& e : FixtureEvents()) {
        if (!withAttach && (e.kind == kEvAttach || e.kind == kEvDetach)) continue;
        // A kind that KindName doesn't know still takes its place in the sequence, as "2:?" for
        // library 2.
        out.push_back(std::to_string(e.library) + ":" + KindName(e.kind));
    }
    return out;
}

}  // namespace hv
