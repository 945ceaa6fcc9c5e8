/*
 * Runs a DSP either in this process, by passing the work to the slot, or in a companion process
 * reached through shared memory. Load starts the companion and gives it the sample buffer, the
 * settings and the library's path. After that RunBlock sends blocks through the audio record,
 * while set-up, configuration and quit requests go out under the lock `control`. Lose terminates a
 * companion that failed and stops the slot but keeps the object, which EndCompanion deletes later.
 * Where both locks are held, the slot's is taken before `control`.
 */
#include "runner/DspRunner.h"

#include <cstring>
#include <new>

#include "base/DspCall.h"
#include "base/ExclusiveLock.h"
#include "dsp/DspModuleList.h"
#include "settings/SettingsStore.h"

namespace {

constexpr char kNotResponding[] = ": not responding";
constexpr char kStoppedAfterFault[] = ": stopped after a fault";

}  // namespace

// Forgets the companion without ending it and sets `control` up anew, so no companion may be
// running and no thread may hold that lock.
void DspRunner::Reset() {
    slot.ResetSlot();
    ownProcess = false;
    depthUnproven = false;
    companion = nullptr;
    description[0] = 0;
    firstBlock = 0;
    samples = SharedSamples();
    home = SampleHome{nullptr, nullptr};
    control = SRWLOCK_INIT;
    settingsTaken = 0;
    configPending = false;
    configClosed = 0;
    hostSchedule = HostSchedule();
}

void DspRunner::Destroy() {
    {
        SlotLock hold(slot);
        Unload();
    }
    slot.DestroySlot();
}

bool DspRunner::Load() {
    if (!ownProcess) return slot.LoadModule();
    slot.module = nullptr;
    slot.stopped = false;
    ExclusiveLock hold(control);
    Companion* c = Companion::Start(deadline::kStart);
    if (!c) return false;
    companion = c;
    // Its first block runs at the schedule of the thread that hands it, looked at then.
    HostSchedule::Prepare();
    hostSchedule = HostSchedule();
    auto fail = [&] {
        EndCompanion(false);
        slot.stopped = false;  // a load that failed, not a DSP that stopped
        return false;
    };
    // The sample buffer moves into memory the companion maps, before any block; a companion
    // that cannot map it has been stopped.
    if (home.share) home.share(home.owner);
    // A failed hand-over shows only in this flag. Lose does nothing without a companion or on a
    // stopped slot, hence `companion` set and `stopped` cleared before the callback.
    if (slot.stopped) return fail();
    CompanionShared& s = c->shared();
    // The settings the DSP starts from, as the record's text.
    Buffer<char> text;
    uint32_t items = 0;
    // Settings too long for the record are left out whole, not cut short.
    if (slot.settings && slot.settings->Snapshot(text, &items) &&
        text.size() <= kCompanionSettingsBytes) {
        s.settings.length = static_cast<uint32_t>(text.size());
        s.settings.items = items;
        if (text.size()) memcpy(s.settings.text, text.data(), text.size());
    }
    // The starting point for TakeSettings: until the companion moves the sequence on, the text
    // just handed over is not read back as a change.
    settingsTaken = s.settings.sequence;
    memcpy(s.request.path, slot.path, sizeof s.request.path);
    s.request.moduleIndex = slot.moduleIndex;
    s.request.bits = slot.bits;
    if (c->Control(kControlLoad, deadline::kLoad) != kStatusOk) return fail();
    memcpy(description, s.request.description, sizeof description);
    description[sizeof description - 1] = 0;
    firstBlock = 1;
    ++slot.generation;
    return true;
}

void DspRunner::Initialise() {
    if (!companion) {
        slot.InitialiseModule();
        return;
    }
    if (slot.stopped) return;
    int32_t status;
    {
        ExclusiveLock hold(control);
        status = companion->Control(kControlInitialise, deadline::kInitialise);
        TakeSettings();
    }
    if (status == kStatusFaulted) {
        Lose(kStoppedAfterFault);
    } else if (status != kStatusOk) {
        Lose(kNotResponding);
    }
}

void DspRunner::Unload() {
    if (!companion) {
        slot.UnloadModule();
        return;
    }
    {
        ExclusiveLock hold(control);
        // A stopped DSP is not asked to quit, which spares the wait for an answer.
        EndCompanion(!slot.stopped);
    }
    slot.stopped = false;
    ++slot.generation;
}

// The caller holds `control`. Asking can take 15 s for the answer and 2 s more for the program to
// end. The settings are read after the quit request, so that changes made while quitting are kept,
// and before the delete, after which the record can't be reached.
void DspRunner::EndCompanion(bool askToQuit) {
    Companion* c = companion;
    if (!c) return;
    if (askToQuit && c->Control(kControlQuit, deadline::kQuit) == kStatusOk) {
        c->AwaitEnd(deadline::kEnd);
    }
    TakeSettings();
    companion = nullptr;
    configPending = false;
    delete c;  // ends it now if it still runs
    description[0] = 0;
}

// `which` is for callers that let go of `control` before they took the slot's lock: if another
// companion has been loaded in between, it is left alone.
void DspRunner::Lose(const char* why, const Companion* which) {
    if (!companion || slot.stopped || (which && companion != which)) return;
    companion->Terminate();
    slot.StopWith(description, why);
}

// Needs a companion, which is not checked here. On false the DSP has been stopped and `*result` is
// untouched.
bool DspRunner::RunBlock(int32_t frames, int32_t rate, uint32_t offset, uint32_t mxcsr,
                         uint16_t x87, int* result) {
    Companion* c = companion;
    CompanionAudioRecord& b = c->shared().audio.block;
    b.frames = frames;
    b.sampleRate = rate;
    b.offset = offset;
    b.mxcsr = mxcsr;
    b.x87 = x87;
    b.schedule = hostSchedule.Word();
    // After a load the first block may take 15000 ms and the next 1000 ms; Configure brings the
    // long limit back for one answered block.
    const DWORD limit = firstBlock ? deadline::kFirstBlock : deadline::kBlock;
    const int32_t status = c->Audio(kAudioBlock, block_spin::kAnswerUs, limit);
    if (status == kStatusOk) {
        firstBlock = 0;
        *result = c->shared().audio.answer.result;
        return true;
    }
    Lose(status == kStatusFaulted ? kStoppedAfterFault : kNotResponding);
    return false;
}

bool DspRunner::HandOverSamples() {
    Companion* c = companion;
    if (!c || slot.stopped) return false;
    const uint32_t there = c->HandOver(samples.section);
    CompanionAudioRecord& b = c->shared().audio.block;
    b.section = there;
    b.sectionBytes = samples.bytes;
    // A zero from HandOver skips the request and counts as a failure, so the companion never runs
    // on with a buffer it hasn't mapped.
    if (there && c->Audio(kAudioMapSamples, 0, deadline::kSamples) == kStatusOk) return true;
    Lose(kNotResponding);
    return false;
}

bool DspRunner::ListModules(const wchar_t* path, bool inCompanion, DspModuleList* list) {
    list->count = 0;
    if (!inCompanion) return ListDspModules(path, slot.mainWindow, list);
    Companion* c = Companion::Start(deadline::kStart);
    if (!c) return false;
    CompanionControlRecord& r = c->shared().request;
    // Copies the full array whatever the string's length, so `path` must point to a buffer at
    // least that large.
    memcpy(r.path, path, sizeof r.path);
    r.path[kCompanionPathUnits - 1] = 0;
    bool listed = false;
    if (c->Control(kControlList, deadline::kList) == kStatusOk) {
        // The companion's words are checked: a count out of range lists nothing.
        const int32_t n = r.moduleCount;
        if (n > 0 && n <= kMaxDspModules) {
            for (int i = 0; i < n; ++i) {
                memcpy(list->descriptions[i], r.descriptions[i], kModuleTextBytes);
                list->descriptions[i][kModuleTextBytes - 1] = 0;
            }
            list->count = n;
            listed = true;
        }
        if (c->Control(kControlQuit, deadline::kQuit) == kStatusOk) c->AwaitEnd(deadline::kEnd);
    }
    delete c;
    return listed;
}

bool DspRunner::Configure() {
    Companion* lost = nullptr;
    {
        ExclusiveLock hold(control);
        Companion* c = companion;
        if (!c) return false;
        // Open until the configure entry returns: the companion marks it before it answers.
        if (c->Dead() || c->shared().configOpen) return false;
        configPending = false;  // a dialog before this one has closed
        // The companion's dialog may come to the front.
        AllowSetForegroundWindow(c->processId());
        // Set before the request, so that a block handed over while the dialog starts already gets
        // the long limit.
        firstBlock = 1;
        if (c->Control(kControlConfigure, deadline::kConfigure) == kStatusOk) {
            configPending = true;
            return true;
        }
        if (c->Dead()) lost = c;
    }
    // It missed the deadline or had ended, and is ended now: stopped, as a block would find
    // it, so that the name says so even while no audio runs.
    if (lost) {
        // Taken only now that `control` is free: Destroy holds the slot's lock while Unload waits
        // for `control`, and the opposite order here could deadlock.
        SlotLock hold(slot);
        Lose(kNotResponding, lost);
    }
    return false;
}

// May wait as long as a control request lasts, since those hold `control` until they are answered.
bool DspRunner::ConfigOpen() {
    ExclusiveLock hold(control);
    Companion* c = companion;
    return c && !c->Dead() && c->shared().configOpen;
}

void DspRunner::Poll() {
    bool closed = false;
    Companion* ended = nullptr;
    {
        ExclusiveLock hold(control);
        Companion* c = companion;
        if (!c) return;
        if (configPending && !c->shared().configOpen) {
            configPending = false;
            closed = true;
            InterlockedExchange(&configClosed, 1);
        }
        if (!c->Dead() && c->Ended()) ended = c;
        TakeSettings();
    }
    if (ended) {
        SlotLock hold(slot);
        Lose(kNotResponding, ended);
    }
    // Done after TakeSettings, so that what the dialog changed is included, and with neither lock
    // held.
    if (closed && slot.settings) slot.settings->Flush();
}

// Fetches the companion's latest settings first; otherwise the slot would flush an older copy.
void DspRunner::FlushSettings() {
    {
        ExclusiveLock hold(control);
        TakeSettings();
    }
    slot.FlushSettings();
}

// The caller holds `control`. An odd sequence means the companion is writing. With settingsTaken
// at 4, a sequence of 5 is skipped; at 6 the text is copied, and kept only if the sequence is
// still 6 afterwards.
void DspRunner::TakeSettings() {
    Companion* c = companion;
    if (!c || !slot.settings) return;
    CompanionSettings& s = c->shared().settings;
    const LONG before = s.sequence;
    if (before == settingsTaken || (before & 1) != 0) return;
    const uint32_t length = s.length, items = s.items;
    // The length comes from the other process, so it is checked before it sizes a copy.
    if (length > kCompanionSettingsBytes) return;
    Buffer<char> text;
    char* at = text.Extend(length);
    if (length && !at) return;
    if (length) memcpy(at, s.text, length);
    // Taken only when it was not being written meanwhile.
    if (s.sequence != before) return;
    // settingsTaken moves on only when the store accepted the text, so a failed attempt is
    // repeated at the next call.
    if (slot.settings->Replace(length ? text.data() : "", length, items)) settingsTaken = before;
}
