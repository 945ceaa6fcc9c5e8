#include "bridge/ThreadSchedule.h"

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

long CallingThreadLevel() {
    BasicThreadInformation info = {};
    const QueryThread query = gQueryThread;
    if (!query || query(GetCurrentThread(), 0, &info, sizeof info, nullptr) < 0) return 0;
    return info.priority;
}

}  // namespace

void HostSchedule::Prepare() {
    if (gQueryThread) return;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        gQueryThread = reinterpret_cast<QueryThread>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    }
}

void HostSchedule::Look(DWORD thread, DWORD now) {
    if (thread != thread_) task_ = kNoTask;
    thread_ = thread;
    lookedAt_ = now;
    Schedule s;
    s.priority = GetThreadPriority(GetCurrentThread());
    if (s.priority == THREAD_PRIORITY_ERROR_RETURN) s.priority = THREAD_PRIORITY_NORMAL;
    s.priorityClass = GetPriorityClass(GetCurrentProcess());
    if (s.priorityClass == 0) s.priorityClass = NORMAL_PRIORITY_CLASS;
    // The service's low phase keeps the task seen before.
    const Task seen = TaskAt(CallingThreadLevel(), s.priorityClass);
    if (seen != kNoTask) task_ = seen;
    s.task = task_;
    word_ = Pack(s);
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
