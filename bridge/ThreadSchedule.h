// How the host's audio thread is scheduled, carried to the companion's audio thread with
// every block, so that a DSP in its own process runs its block as urgently as it would have
// run it in the host's process, on the host's thread.
//
// Three things place a thread in Windows' scheduler: its priority (GetThreadPriority), its
// process's priority class, and a multimedia class task (AvSetMmThreadCharacteristics), in
// which the system's scheduler service raises it into the real-time band while it plays.
// They travel packed in one word of the block's record: the module looks at its thread now
// and then (HostSchedule), the companion compares the word with the one it applied and
// touches the system only when it differs (FollowedSchedule). An unchanged schedule costs a
// compare on either side; a look or a change costs a few system calls, each a round trip to
// the server under Wine (tens of microseconds).
//
// Which task a thread joined, no call tells: AvQuerySystemResponsiveness and its kin want
// the handle the joining thread was given, which only the host holds. What a thread can see
// is the level it runs at (ThreadBasicInformation's Priority). A thread of a process below
// the real-time class gets to 16 or above only through the service: the tasks of its High
// category ("Pro Audio") run at 23 to 26, those of its Medium category ("Audio", "Playback",
// "Capture") at 16 to 22. The companion joins "Pro Audio" or "Audio" by the band it saw,
// which puts its thread in the same band. The service drops a task's threads low for a share
// of each period so that the rest of the system runs; a look may find the thread there, so a
// thread seen in the band once counts as in its task for as long as it hands the blocks.
#pragma once

#include <windows.h>

#include <cstdint>

namespace thread_schedule {

// The multimedia class task, by the band the service runs it in.
enum Task : uint32_t {
    kNoTask = 0,
    kAudio = 1,     // the Medium category: joined as "Audio"
    kProAudio = 2,  // the High category: joined as "Pro Audio"
};

struct Schedule {
    int priority;         // a THREAD_PRIORITY_ value, -15 to 15
    DWORD priorityClass;  // a ..._PRIORITY_CLASS value
    Task task;
};

// The word: the priority as a signed byte, the class's place among the six, the task.
uint32_t Pack(const Schedule& s);
// A word's schedule; a field no word of Pack's holds reads as normal, or as no task.
Schedule Unpack(uint32_t word);

// The task of a thread seen running at `level` in a process of `priorityClass`: none below
// the real-time band, and none in a process of the real-time class, all of whose threads
// run there.
Task TaskAt(long level, DWORD priorityClass);

}  // namespace thread_schedule

// The schedule of the thread that hands one effect's companion its blocks, as the word the
// block's record carries. The thread looks at itself when it hands this effect its first
// block (which then runs at its own schedule); from then on a thread of the module, the
// schedule watch, looks at it every kLookMs while any companion runs (a change on the thread
// reaches the companion within that), and the block only reads the word. A look is three
// system calls, which under Wine cost more than a block handed back and forth (50-60 us
// each, measured): it must not land in every tenth block of a chain at real time. The looks
// are shared by the effects of the process, thread by thread. Without the schedule watch (it
// could not start, or fell behind), the audio thread looks itself as often.
// [audio thread, in a block]
class HostSchedule {
public:
    static constexpr DWORD kLookMs = 100;

    // Finds what a look needs. [ui thread] before a companion's first block.
    static void Prepare();
    // A companion starts, or ends: the schedule watch runs while one does. [ui thread]
    static void Hold();
    static void Release();

    // The calling thread's word.
    uint32_t Word();

private:
    void Look(DWORD thread, DWORD now);

    DWORD thread_ = 0;  // no thread has the id 0
    int at_ = 0;        // its place among the looks
    uint32_t word_ = 0;
};

// The schedule of the companion's audio thread, kept to the word of each block: the thread's
// priority and task, and the companion's priority class, so that its other threads (the
// DSP's UI on the main thread, the relay) stand to the host's as they would in its process,
// at normal priority. A task is left when the word has none; a task that cannot be joined
// (no avrt.dll, no scheduler service) gives the highest priority below the real-time class
// instead. [the companion's audio thread]
class FollowedSchedule {
public:
    // Before a block.
    void Follow(uint32_t word) {
        if (word != applied_) Apply(word);
    }

private:
    void Apply(uint32_t word);

    static constexpr uint32_t kNone = ~0u;  // no word Pack makes
    uint32_t applied_ = kNone;
    thread_schedule::Schedule now_ = {};
    HANDLE task_ = nullptr;  // the task joined, as avrt.dll handed it
};
