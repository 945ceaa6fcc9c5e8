// What the module and its companion program share: one section of memory made by the
// module for each companion, laid out here, and the sample buffer's section beside it.
//
// Everything between the two processes goes through these records: the module writes a
// request, posts it on a handoff (Handoff.h), and reads the answer once it is answered.
// There are two handoffs. `control` carries what the host's other threads ask (load the
// DSP, initialise, configure, list a library's modules, quit); `audio` carries the blocks
// (and the sample buffer's replacement, which also happens only while no block runs). Each
// is used by one thread of the module at a time and served by one thread of the companion,
// so their records never mix.
//
// The layout is versioned: the module writes `magic`, `version` and `bytes` before it starts
// the companion, which refuses to serve a section whose three differ from its own. Every
// count, size and offset the module reads back is checked against this layout before it is
// used: the companion runs third-party code and its words are not trusted.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "bridge/Handoff.h"

constexpr uint32_t kCompanionMagic = 0x50534451;  // "QDSP"
constexpr uint32_t kCompanionVersion = 5;

constexpr int kCompanionPathUnits = 520;       // as the effect's path buffer
constexpr int kCompanionModules = 256;         // as a module list
constexpr int kCompanionTextBytes = 256;       // a description, terminator included
constexpr uint32_t kCompanionSettingsBytes = 1u << 20;  // the settings' text, at most

// What the module asks on the control handoff.
enum CompanionControl : int32_t {
    kControlNone = 0,
    // Load `path`, module `moduleIndex`, at the depth `bits`, with the settings in
    // `settings` (written by the module before). Answers kStatusOk with the module's
    // description, or kStatusFailed.
    kControlLoad = 1,
    // Call the loaded module's initialise entry. kStatusOk, or kStatusFaulted.
    kControlInitialise = 2,
    // Open the DSP's configuration: answered kStatusOk as soon as the dialog is started,
    // which then runs in the companion; `configOpen` is 1 until the entry returns.
    kControlConfigure = 3,
    // Call the quit entry, unload the library, publish the settings and end. kStatusOk just
    // before the companion ends.
    kControlQuit = 5,
    // List the modules of the library `path` names, apart from any loaded one. kStatusOk
    // with `moduleCount` and the descriptions, or kStatusFailed.
    kControlList = 6,
};

// What the module asks on the audio handoff.
enum CompanionAudio : int32_t {
    kAudioNone = 0,
    // Run the sample entry on `frames` frames at byte `offset` of the sample section, at the
    // depth of the load. kStatusOk with `result` the entry's answer, or kStatusFaulted.
    kAudioBlock = 1,
    // Map the sample section `section` (a handle already in the companion's table) of
    // `sectionBytes` bytes instead of the one before. kStatusOk or kStatusFailed.
    kAudioMapSamples = 2,
};

enum CompanionStatus : int32_t {
    kStatusNone = 0,
    kStatusOk = 1,
    kStatusFailed = 2,   // the library could not be loaded or lacks the module
    kStatusFaulted = 3,  // the DSP faulted: it is stopped, never called again
    kStatusRefused = 4,  // a request the companion does not serve in its state
};

struct CompanionControlRecord {
    int32_t code;
    int32_t moduleIndex;
    int32_t bits;  // kControlLoad: 16, or 24 for packed 3-byte samples
    wchar_t path[kCompanionPathUnits];
    // The answer.
    int32_t status;
    int32_t moduleCount;  // kControlList
    char description[kCompanionTextBytes];  // kControlLoad: the module's, UTF-8
    char descriptions[kCompanionModules][kCompanionTextBytes];  // kControlList
};

// What the module asks on the audio handoff, on the line of its post (CompanionAudioLines).
struct CompanionAudioRecord {
    int32_t code;
    int32_t frames;
    int32_t sampleRate;
    uint32_t offset;        // of the block's samples in the sample section, in bytes
    uint32_t section;       // kAudioMapSamples: the section's handle in the companion
    uint32_t sectionBytes;  // kAudioMapSamples
    // kAudioBlock: the host thread's MXCSR and x87 control word, which the DSP runs under
    // as it would in the host's process.
    uint32_t mxcsr;
    uint32_t x87;
    // kAudioBlock: how the host thread is scheduled (ThreadSchedule.h), which the companion's
    // audio thread takes for the block, and keeps until a block comes with another.
    uint32_t schedule;
    // kAudioBlock, for the companion's waits (pacing/BlockPacer.h): the block's number among
    // those the module posted to the host's companions (pacing/SpinSlots.h; 0: none), and
    // what setting this companion's event lately cost the module, in microseconds (0: not
    // known yet).
    int32_t post;
    uint32_t wakeUs;
};

// The companion's answer to it, on the line of its answer: the status before every answer,
// the result with a block's.
struct CompanionAudioAnswer {
    int32_t status;
    int32_t result;  // kAudioBlock: the sample entry's answer, as it gave it
};

// The audio handoff with its records on the lines of its two sides: both sides touch them
// every block, and so a block's round trip moves one line each way, as the handoff's
// numbers alone would.
struct CompanionAudioLines {
    alignas(64) HandoffSide posted;  // the module's
    CompanionAudioRecord block;
    alignas(64) HandoffSide answered;  // the companion's
    CompanionAudioAnswer answer;
};
static_assert(sizeof(HandoffSide) + sizeof(CompanionAudioRecord) <= 64 &&
                  sizeof(HandoffSide) + sizeof(CompanionAudioAnswer) <= 64 &&
                  sizeof(CompanionAudioLines) == 128,
              "each side's words and record on one cache line");

// The DSP's settings as the record's text (see SettingsTable), under a sequence lock: the
// writer makes `sequence` odd, writes, and makes it even again; a reader copies and keeps
// the copy only when it read the same even number before and after. Written by the module
// before a load (the settings the DSP starts from), and by the companion after it answers
// any request while the DSP's settings changed since it last wrote them; so the module
// holds, even after the companion hung or ended, what the DSP wrote up to its last answer.
struct CompanionSettings {
    volatile LONG sequence;
    uint32_t length;  // bytes of text
    uint32_t items;   // sections and values the text holds
    uint32_t unused;
    char text[kCompanionSettingsBytes];
};

struct CompanionShared {
    uint32_t magic;
    uint32_t version;
    uint32_t bytes;  // sizeof(CompanionShared)
    // Written by the module before the start: the companion's entry on the spin board of
    // the module's process (pacing/SpinBoardLayout.h), -1 for none (it never spins).
    int32_t boardEntry;
    HandoffWords control;
    CompanionAudioLines audio;
    CompanionControlRecord request;
    // Written by the companion at any time.
    alignas(64) volatile LONG configOpen;  // the DSP's configuration entry is running
    // Written by the companion before it answers its first request: what a wake, a nap and
    // a timed sleep cost on this machine, in microseconds (pacing/Sleeper.h), for the
    // module's own waits for its answers.
    volatile LONG wakeUs;
    volatile LONG napUs;
    volatile LONG lateUs;
    CompanionSettings settings;
};

static_assert(offsetof(CompanionShared, control) % 64 == 0, "handoffs on their own lines");
static_assert(offsetof(CompanionShared, audio) % 64 == 0, "handoffs on their own lines");
static_assert(sizeof(CompanionShared) < (2u << 20), "one section of a couple of MiB");

// How long the module's audio thread spins for a block's answer before it sleeps, where a
// wake is dear and the answer's time is not foreseen (pacing/WaitPlan.h): a block of a usual
// DSP comes back well within it, and a heavy one pays one wake for a long block. How the
// companion waits for the next block is pacing/BlockPacer.h's.
namespace block_spin {
constexpr uint32_t kAnswerUs = 500;
}  // namespace block_spin

// The companion's command line: `quillon-dsp.exe --serve <section> <control event of the
// companion> <control event of the module> <audio event of the companion> <audio event of
// the module> <the module's process> <the spin board's section>`, each a handle value in
// the companion's own table (inherited from the module), in decimal; the last 0 when there
// is no board.
constexpr int kCompanionHandles = 7;
