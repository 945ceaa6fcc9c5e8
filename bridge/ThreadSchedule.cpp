#include "bridge/ThreadSchedule.h"

#include <new>

#include "base/ExclusiveLock.h"

namespace thread_schedule {

namespace {

// The classes in the order of the levels they give, each at its place (1 to 6) in the word.
constexpr DWORD kClasses[] = {IDLE_PRIORITY_CLASS,         BELOW_NORMAL_PRIORITY_CLASS,
                              NORMAL_PRIORITY_CLASS,       ABOVE_NORMAL_PRIORITY_CLASS,
                              HIGH_PRIORITY_CLASS,         REALTIME_PRIORITY_CLASS};
constexpr uint32_t kClassCount = sizeof kClasses / sizeof kClasses[0];

constexpr long kRealtimeBand = 16;  // the lowest level of the real-time band
constexpr long kHighCategory = 23;  // the lowest level of the service's High category

}  // namespace

uint32_t Pack(const Schedule& s) {
    uint32_t place = 3;  // normal
    for (uint32_t i = 0; i < kClassCount; ++i) {
        if (kClasses[i] == s.priorityClass) place = i + 1;
    }
    const int priority = s.priority < -15 ? -15 : s.priority > 15 ? 15 : s.priority;
    return static_cast<uint8_t>(static_cast<int8_t>(priority)) | place << 8 |
           static_cast<uint32_t>(s.task) << 16;
}

Schedule Unpack(uint32_t word) {
    Schedule s;
    const int priority = static_cast<int8_t>(word & 0xFF);
    s.priority = priority < -15 || priority > 15 ? THREAD_PRIORITY_NORMAL : priority;
    const uint32_t place = word >> 8 & 0xFF;
    s.priorityClass = place >= 1 && place <= kClassCount ? kClasses[place - 1]
                                                         : NORMAL_PRIORITY_CLASS;
    const uint32_t task = word >> 16 & 0xFF;
    s.task = task <= kProAudio ? static_cast<Task>(task) : kNoTask;
    return s;
}

Task TaskAt(long level, DWORD priorityClass) {
    if (priorityClass == REALTIME_PRIORITY_CLASS || level < kRealtimeBand) return kNoTask;
    return level >= kHighCategory ? kProAudio : kAudio;
}

}  // namespace thread_schedule

using namespace thread_schedule;

// ---- the host's side ----

namespace {

// What NtQueryInformationThread answers for ThreadBasicInformation (class 0).
struct BasicThreadInformation {
    LONG exitStatus;
    void* teb;
    void* process;
    void* thread;
    ULONG_PTR affinity;
    LONG priority;  // the level the thread runs at now (under Wine: its GetThreadPriority)
    LONG basePriority;
};
using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Found once by Prepare, on the UI thread, which may wait for the loader's lock as the audio
// thread must not; null where ntdll lacks it (the task is then never seen).
QueryThread volatile gQueryThread = nullptr;

long ThreadLevel(HANDLE thread) {
    BasicThreadInformation info = {};
    const QueryThread query = gQueryThread;
    if (!query || query(thread, 0, &info, sizeof info, nullptr) < 0) return 0;
    return info.priority;
}

// A look at `thread` (the calling thread's pseudo-handle, or the watch's handle of it): its
// word, `*task` the task seen on it before (the service's low phase keeps it) and after.
uint32_t LookAt(HANDLE thread, Task* task) {
    Schedule s;
    s.priority = GetThreadPriority(thread);
    if (s.priority == THREAD_PRIORITY_ERROR_RETURN) s.priority = THREAD_PRIORITY_NORMAL;
    s.priorityClass = GetPriorityClass(GetCurrentProcess());
    if (s.priorityClass == 0) s.priorityClass = NORMAL_PRIORITY_CLASS;
    const Task found = TaskAt(ThreadLevel(thread), s.priorityClass);
    if (found != kNoTask) *task = found;
    s.task = *task;
    return Pack(s);
}

// What the latest look found on each thread that hands blocks, shared by the effects of this
// process (a chain's effects run on one thread). The thread itself looks when it hands an
// effect its first block; from then on the watch looks at it every kLookMs, through a handle
// of its own, so that no look lands in a block. Guarded by gLooksLock, but for the audio
// thread's reads of `thread`, `lookedAt` and `word` and its writes of `usedAt` (each a word
// of its own: one read stale delays a change by a look at most).
struct ThreadLook {
    volatile DWORD thread;    // 0: free
    volatile DWORD lookedAt;  // GetTickCount at the latest look
    volatile DWORD usedAt;    // at the latest block it gave the word for
    volatile uint32_t word;
    Task task;      // the latest seen on the thread
    HANDLE handle;  // the watch's, of `handleOf` (the watch's alone to open and close)
    DWORD handleOf;
};
constexpr int kThreadLooks = 8;
constexpr DWORD kIdleMs = 2000;  // a thread that handed no block so long is looked at no more
SRWLOCK gLooksLock = SRWLOCK_INIT;
ThreadLook gLooks[kThreadLooks];

// A word that no look has refreshed for this long is looked at by the audio thread itself
// (the watch could not start, or fell behind).
constexpr DWORD kStaleMs = 3 * HostSchedule::kLookMs;

// The schedule watch: a thread of the module that looks at the threads of gLooks every
// kLookMs while a companion runs (HostSchedule::Hold and Release). It holds a reference to
// the module, which it drops as it ends (FreeLibraryAndExitThread): the module is never
// unmapped under it.
// Guarded by gWatchLock: the holds, and the running watch's stop event and generation.
SRWLOCK gWatchLock = SRWLOCK_INIT;
int gHolds = 0;
HANDLE gWatchStop = nullptr;
unsigned gWatchGeneration = 0;

struct WatchStart {
    HANDLE stop;
    HMODULE self;
    unsigned generation;
};

// One round of looks. [the watch]
void LookAll() {
    for (ThreadLook& l : gLooks) {
        DWORD thread;
        HANDLE stale = nullptr, handle;
        Task task;
        {
            ExclusiveLock hold(gLooksLock);
            thread = l.thread;
            if (thread && GetTickCount() - l.usedAt > kIdleMs) l.thread = thread = 0;
            if (l.handle && l.handleOf != thread) {
                stale = l.handle;
                l.handle = nullptr;
            }
            handle = l.handle;
            task = l.task;
        }
        if (stale) CloseHandle(stale);
        if (!thread) continue;
        if (!handle) {
            handle = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, thread);
            if (!handle) continue;
            ExclusiveLock hold(gLooksLock);
            l.handle = handle;
            l.handleOf = thread;
        }
        // A thread that ended is forgotten: its id may come back on another.
        const bool ended = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
        const uint32_t word = ended ? 0 : LookAt(handle, &task);
        ExclusiveLock hold(gLooksLock);
        if (l.thread != thread) continue;
        if (ended) {
            l.thread = 0;
            continue;
        }
        l.word = word;
        l.task = task;
        l.lookedAt = GetTickCount();
    }
}

DWORD WINAPI Watch(void* param) {
    const WatchStart start = *static_cast<WatchStart*>(param);
    delete static_cast<WatchStart*>(param);
    while (WaitForSingleObject(start.stop, HostSchedule::kLookMs) == WAIT_TIMEOUT) LookAll();
    CloseHandle(start.stop);
    {
        // The handles go with the last watch; a newer one opens its own.
        ExclusiveLock watch(gWatchLock);
        if (gWatchGeneration == start.generation) {
            ExclusiveLock hold(gLooksLock);
            for (ThreadLook& l : gLooks) {
                if (l.handle) CloseHandle(l.handle);
                l.handle = nullptr;
            }
        }
    }
    FreeLibraryAndExitThread(start.self, 0);
    return 0;
}

}  // namespace

void HostSchedule::Prepare() {
    if (gQueryThread) return;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        gQueryThread = reinterpret_cast<QueryThread>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    }
}

void HostSchedule::Hold() {
    Prepare();
    ExclusiveLock watch(gWatchLock);
    if (gHolds++ > 0) return;
    auto* start = new (std::nothrow)
        WatchStart{CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, ++gWatchGeneration};
    bool started = false;
    if (start && start->stop &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&Watch), &start->self)) {
        const HANDLE stop = start->stop;
        if (HANDLE thread = CreateThread(nullptr, 0, Watch, start, 0, nullptr)) {
            CloseHandle(thread);
            gWatchStop = stop;
            started = true;
        } else {
            FreeLibrary(start->self);
        }
    }
    if (!started && start) {
        // No watch: each audio thread looks itself, as often.
        if (start->stop) CloseHandle(start->stop);
        delete start;
    }
}

void HostSchedule::Release() {
    ExclusiveLock watch(gWatchLock);
    if (gHolds == 0 || --gHolds > 0) return;
    if (gWatchStop) SetEvent(gWatchStop);  // the watch closes it as it ends
    gWatchStop = nullptr;
}

uint32_t HostSchedule::Word() {
    const DWORD thread = GetCurrentThreadId();
    const DWORD now = GetTickCount();
    if (thread == thread_) {
        ThreadLook& l = gLooks[at_];
        if (l.thread == thread && now - l.lookedAt < kStaleMs) {
            l.usedAt = now;
            return l.word;
        }
    }
    Look(thread, now);
    return word_;
}

void HostSchedule::Look(DWORD thread, DWORD now) {
    int at = 0;
    Task task = kNoTask;
    {
        ExclusiveLock hold(gLooksLock);
        for (int i = 0; i < kThreadLooks; ++i) {
            if (gLooks[i].thread == thread) {
                at = i;
                break;
            }
            if (!gLooks[i].thread || now - gLooks[i].usedAt > now - gLooks[at].usedAt) at = i;
        }
        ThreadLook& l = gLooks[at];
        if (l.thread != thread) {
            // The handle of the thread it had is the watch's to close.
            l.thread = thread;
            l.task = kNoTask;
            l.word = 0;
            l.lookedAt = now - kStaleMs;
        }
        l.usedAt = now;
        task = l.task;
    }
    word_ = LookAt(GetCurrentThread(), &task);
    thread_ = thread;
    at_ = at;
    ExclusiveLock hold(gLooksLock);
    ThreadLook& l = gLooks[at];
    if (l.thread == thread) {
        l.word = word_;
        l.task = task;
        l.lookedAt = now;
    }
}

// ---- the companion's side ----

namespace {

// avrt.dll's two functions, loaded from the system's folder the first time a block comes
// from a thread in a task; null where there is no such library.
struct Avrt {
    HANDLE(WINAPI* join)(LPCWSTR task, LPDWORD index) = nullptr;
    BOOL(WINAPI* leave)(HANDLE task) = nullptr;
    bool tried = false;
};
Avrt gAvrt;

bool LoadAvrt() {
    if (!gAvrt.tried) {
        gAvrt.tried = true;
        if (HMODULE avrt = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            gAvrt.join = reinterpret_cast<decltype(gAvrt.join)>(
                reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
            gAvrt.leave = reinterpret_cast<decltype(gAvrt.leave)>(
                reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
            if (!gAvrt.join || !gAvrt.leave) gAvrt.join = nullptr;
        }
    }
    return gAvrt.join != nullptr;
}

}  // namespace

void FollowedSchedule::Apply(uint32_t word) {
    const Schedule s = Unpack(word);
    const bool first = applied_ == kNone;
    if (task_ && s.task != now_.task) {
        gAvrt.leave(task_);
        task_ = nullptr;
    }
    if (first || s.priorityClass != now_.priorityClass) {
        SetPriorityClass(GetCurrentProcess(), s.priorityClass);
    }
    int priority = s.priority;
    if (s.task != kNoTask && !task_) {
        DWORD index = 0;
        if (LoadAvrt()) task_ = gAvrt.join(s.task == kProAudio ? L"Pro Audio" : L"Audio", &index);
        // Without the service, the nearest it has below the real-time class.
        if (!task_) priority = THREAD_PRIORITY_TIME_CRITICAL;
    }
    if (first || priority != now_.priority) {
        // A priority only the real-time class takes (3 to 6, -3 to -7), where the class could
        // not be had: the nearest end of the band.
        if (!SetThreadPriority(GetCurrentThread(), priority)) {
            priority = priority > 0 ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_IDLE;
            SetThreadPriority(GetCurrentThread(), priority);
        }
    }
    applied_ = word;
    now_ = s;
    now_.priority = priority;
}
