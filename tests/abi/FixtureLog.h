// The test program's side of the fixture DSP protocol: the exported log and control.
//
// The log keeps at most kFixtureLogCapacity events, in order, for tests that compare short
// sequences; later events are counted but not kept, so a test whose audio thread runs as
// fast as the machine allows cannot outgrow the process. Tests that watch every event of a
// long run install an observer instead, which sees each event as it is recorded.
#pragma once

#include <string>
#include <vector>

#include "../fixtures/FixtureProtocol.h"

namespace hv {

constexpr size_t kFixtureLogCapacity = 1 << 16;

// The kept events since the last Clear, in order. Thread-safe. Fails the calling test when
// events were dropped, since the sequence it returns is then incomplete.
std::vector<FixtureEvent> FixtureEvents();
void ClearFixtureEvents();
// Events recorded since the last Clear that the log could not keep.
size_t FixtureEventsDropped();
// Kept events of one kind only.
std::vector<FixtureEvent> FixtureEventsOf(int kind);
// The control block the fixtures read; reset to defaults by ResetFixtureControl.
FixtureControl& Control();
void ResetFixtureControl();
// Makes the fixtures with id `library` (0: every one) fault in `place` the way `how` says,
// for the sample entry after `after` blocks that ran normally; clears the fault counts.
void ArrangeFault(int place, int how, int library, int after = 0);
// Kinds of all events, for comparing sequences, with library ids: "1:quit" style.
std::vector<std::string> FixtureSequence(bool withAttach = false);

// Called for every event, kept or not, in the order they are recorded, on the thread that
// records it and under the log's lock: it must not call back into the log, and it must not
// report gtest failures itself (gtest here is built without thread support). Null removes it.
typedef void (*FixtureObserver)(const FixtureEvent& event, void* context);
void SetFixtureObserver(FixtureObserver observer, void* context);

}  // namespace hv
