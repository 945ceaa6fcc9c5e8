// The test program's side of the fixture DSP protocol: the exported log and control.
#pragma once

#include <string>
#include <vector>

#include "../fixtures/FixtureProtocol.h"

namespace hv {

// All events recorded since the last Clear, in order. Thread-safe.
std::vector<FixtureEvent> FixtureEvents();
void ClearFixtureEvents();
// Events of one kind only.
std::vector<FixtureEvent> FixtureEventsOf(int kind);
// The control block the fixtures read; reset to defaults by ResetFixtureControl.
FixtureControl& Control();
void ResetFixtureControl();
// Kinds of all events, for comparing sequences, with library ids: "1:quit" style.
std::vector<std::string> FixtureSequence(bool withAttach = false);

}  // namespace hv
