#include "bridge/Companion.h"

#include <cwchar>
#include <new>

#include "base/ExclusiveLock.h"
#include "bridge/ThreadSchedule.h"
#include "pacing/Clock.h"
#include "pacing/SpinBoardLayout.h"

namespace {

constexpr wchar_t kProgram[] = L"quillon-dsp.exe";

// The job every companion of this process runs in: it kills them when it closes, which
// the system does when this process ends, however it ends. Made with the first companion
// and never closed before. Guarded by gJobLock.
SRWLOCK gJobLock = SRWLOCK_INIT;
HANDLE gJob = nullptr;

HANDLE CompanionJob() {
    ExclusiveLock hold(gJobLock);
    if (!gJob) {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (job) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
            gJob = job;
        }
    }
    return gJob;
}

// The spin board of this process's companions, made with the first and never unmapped; the
// entries handed out. Guarded by gJobLock.
HANDLE gBoardSection = nullptr;
SpinBoard* gBoard = nullptr;
bool gEntryTaken[kSpinBoardEntries] = {};

// Processors this process may run on, less the one its audio thread keeps.
LONG SpinningProcessors() {
    DWORD_PTR mine = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) || mine == 0) return 0;
    LONG n = 0;
    for (; mine; mine &= mine - 1) ++n;
    return n - 1;
}

// The board's section and an entry on it for a new companion (-1: none left, or no board).
HANDLE BoardEntry(int* entry) {
    ExclusiveLock hold(gJobLock);
    *entry = -1;
    if (!gBoard) {
        HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(SpinBoard), nullptr);
        void* view = section ? MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0)
                             : nullptr;
        if (!view) {
            if (section) CloseHandle(section);
            return nullptr;
        }
        gBoardSection = section;
        gBoard = static_cast<SpinBoard*>(view);
        gBoard->magic = kSpinBoardMagic;
        gBoard->version = kSpinBoardVersion;
        gBoard->bytes = sizeof(SpinBoard);
    }
    // Read again for each companion: the host's affinity may have changed.
    gBoard->processors = SpinningProcessors();
    for (int i = 0; i < kSpinBoardEntries; ++i) {
        if (gEntryTaken[i]) continue;
        gEntryTaken[i] = true;
        gBoard->state[i] = kSpinOff;
        if (gBoard->used < i + 1) gBoard->used = i + 1;
        *entry = i;
        break;
    }
    return gBoardSection;
}

// The companion that had `entry` is gone: it is on no processor. [any thread]
void ClearEntry(int entry) {
    if (entry >= 0 && gBoard) InterlockedExchange(&gBoard->state[entry], kSpinOff);
}

void FreeEntry(int entry) {
    if (entry < 0) return;
    ClearEntry(entry);
    ExclusiveLock hold(gJobLock);
    gEntryTaken[entry] = false;
}

// What the companion says a wake, a nap and a timed sleep cost, within what they can be.
uint32_t Measured(LONG us) {
    return us < 0 ? 0 : us > 100000 ? 100000 : static_cast<uint32_t>(us);
}

// An inheritable copy of `h` for one CreateProcess; closed right after it.
HANDLE Inheritable(HANDLE h, DWORD access = 0, DWORD options = DUPLICATE_SAME_ACCESS) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, access, TRUE,
                         options)) {
        return nullptr;
    }
    return copy;
}

}  // namespace

bool Companion::ProgramPath(wchar_t* path, DWORD units) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Companion::ProgramPath), &self)) {
        return false;
    }
    const DWORD n = GetModuleFileNameW(self, path, units);
    if (n == 0 || n >= units) return false;
    DWORD folder = n;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
    const DWORD name = sizeof kProgram / sizeof kProgram[0];
    if (folder + name > units) return false;
    memcpy(path + folder, kProgram, name * sizeof(wchar_t));
    return true;
}

Companion* Companion::Start(DWORD deadlineMs) {
    wchar_t program[MAX_PATH * 2];
    if (!ProgramPath(program, MAX_PATH * 2)) return nullptr;
    if (GetFileAttributesW(program) == INVALID_FILE_ATTRIBUTES) return nullptr;
    Companion* c = new (std::nothrow) Companion();
    if (!c) return nullptr;

    // The section and the events, unnamed and not inheritable: only the copies made for the
    // one CreateProcess below are.
    c->section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(CompanionShared), nullptr);
    if (c->section_) {
        c->shared_ = static_cast<CompanionShared*>(
            MapViewOfFile(c->section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    }
    bool ok = c->shared_ != nullptr;
    for (HANDLE& e : c->events_) {
        e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ok = ok && e;
    }
    if (!ok) {
        delete c;
        return nullptr;
    }
    CompanionShared& s = *c->shared_;
    s.magic = kCompanionMagic;
    s.version = kCompanionVersion;
    s.bytes = sizeof(CompanionShared);
    HANDLE board = BoardEntry(&c->boardEntry_);
    s.boardEntry = c->boardEntry_;
    if (board) c->board_.Watch(gBoard);

    // What the companion inherits, and nothing else: the section, the events, and this
    // process, which it may only wait on.
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                    SYNCHRONIZE, FALSE, 0);
    HANDLE handed[kCompanionHandles] = {
        Inheritable(c->section_), Inheritable(c->events_[0]), Inheritable(c->events_[1]),
        Inheritable(c->events_[2]), Inheritable(c->events_[3]),
        self ? Inheritable(self, SYNCHRONIZE, 0) : nullptr,
        board ? Inheritable(board) : nullptr,
    };
    if (self) CloseHandle(self);
    // Without a board the companion never spins; it runs all the same.
    const int inherited = handed[kCompanionHandles - 1] ? kCompanionHandles : kCompanionHandles - 1;
    for (int i = 0; i < inherited; ++i) ok = ok && handed[i];
    if (inherited < kCompanionHandles) s.boardEntry = -1;

    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(new (std::nothrow)
                                                                    unsigned char[listBytes]);
    ok = ok && list && InitializeProcThreadAttributeList(list, 1, 0, &listBytes);
    const bool listMade = ok;
    ok = ok && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                         inherited * sizeof(HANDLE), nullptr, nullptr);
    PROCESS_INFORMATION pi = {};
    if (ok) {
        wchar_t command[MAX_PATH * 2 + 160];
        swprintf(command, sizeof command / sizeof command[0],
                 L"\"%ls\" --serve %lu %lu %lu %lu %lu %lu %lu", program,
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[0])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[1])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[2])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[3])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[4])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[5])),
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handed[6])));
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = list;
        // No standard handles either: the host's console or pipes are not the DSP's.
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError =
            nullptr;
        ok = CreateProcessW(program, command, nullptr, nullptr, TRUE,
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                                CREATE_DEFAULT_ERROR_MODE,
                            nullptr, nullptr, &si.StartupInfo, &pi);
    }
    if (listMade) DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<unsigned char*>(list);
    for (HANDLE h : handed) {
        if (h) CloseHandle(h);
    }
    if (!ok) {
        delete c;
        return nullptr;
    }
    c->process_ = pi.hProcess;
    c->processId_ = pi.dwProcessId;
    // In the job before it runs a line of its own. A host already in a job that forbids
    // this still has the companion's own watch over this process.
    if (HANDLE job = CompanionJob()) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    c->control_.Attach(&s.control, c->events_[0], c->events_[1], c->process_);
    c->audio_.Attach(&s.audio.posted, &s.audio.answered, c->events_[2], c->events_[3], c->process_,
                     &c->sleeper_, &c->board_);
    // The first request, which asks nothing, is answered once the companion serves.
    if (c->Control(kControlNone, deadlineMs) != kStatusOk) {
        delete c;
        return nullptr;
    }
    // The audio thread's waits, by what the companion measured on this machine.
    WakeCosts costs;
    costs.wakeUs = Measured(s.wakeUs);
    costs.napUs = Measured(s.napUs);
    costs.lateUs = Measured(s.lateUs);
    c->sleeper_.Open(costs.napUs, costs.lateUs);
    c->answers_.Setup(costs);
    // The host thread's schedule is looked at off the audio thread while it runs.
    HostSchedule::Hold();
    c->held_ = true;
    return c;
}

Companion::~Companion() {
    if (held_) HostSchedule::Release();
    if (process_) {
        if (!Ended()) Terminate();
        // Ended before this returns, so that no companion outlives its effect's call.
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }
    FreeEntry(boardEntry_);
    if (shared_) UnmapViewOfFile(shared_);
    if (section_) CloseHandle(section_);
    for (HANDLE e : events_) {
        if (e) CloseHandle(e);
    }
}

int32_t Companion::Answer(HandoffRequester::Result r, int32_t status) {
    if (r == HandoffRequester::Result::kAnswered) {
        // The companion's word is checked: anything but a status it may give is a failure.
        return status >= kStatusOk && status <= kStatusRefused ? status : kStatusFailed;
    }
    Terminate();
    return kStatusNone;
}

int32_t Companion::Control(int32_t code, DWORD deadlineMs) {
    if (dead_) return kStatusNone;
    shared_->request.code = code;
    shared_->request.status = kStatusNone;
    const auto r = control_.Call(0, deadlineMs);
    return Answer(r, shared_->request.status);
}

int32_t Companion::Audio(int32_t code, uint32_t spinUs, DWORD deadlineMs) {
    if (dead_) return kStatusNone;
    // (The answer's status is the companion's to write: this side leaves its line alone.)
    CompanionAudioLines& a = shared_->audio;
    a.block.code = code;
    if (code != kAudioBlock) {
        const auto r = audio_.Call(spinUs, deadlineMs);
        return Answer(r, a.answer.status);
    }
    const int64_t posted = pacing::Now();
    const LONG post = board_.NextPost();
    a.block.post = post;
    a.block.wakeUs = wakes_.median();
    const bool woke = audio_.Post(posted);
    board_.Posted(post, pacing::BoardUs(posted));
    if (woke) {
        // It slept: what the SetEvent cost this thread.
        wakes_.Add(pacing::ClampedMicroseconds(pacing::Now() - posted, 100000));
    }
    WaitResult how;
    const WaitPlan plan = answers_.Plan(posted, spinUs);
    const auto r = audio_.Await(plan, deadlineMs, &how);
    if (r == HandoffRequester::Result::kAnswered) {
        // The companion's own time of the answer, within what this side saw: after the post,
        // and before this side saw it (within the deadline, for one it found spinning).
        const int64_t latest =
            how.seenAt ? how.seenAt : posted + pacing::TicksFromMicroseconds(1000LL * deadlineMs);
        int64_t at = audio_.answeredAt();
        if (at < posted || at > latest) at = how.seenAt ? how.seenAt : pacing::Now();
        answers_.Came(posted, at);
    }
    return Answer(r, a.answer.status);
}

uint32_t Companion::HandOver(HANDLE section) {
    HANDLE there = nullptr;
    if (!process_ || !DuplicateHandle(GetCurrentProcess(), section, process_, &there, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS)) {
        return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(there));
}

void Companion::AwaitEnd(DWORD deadlineMs) {
    if (!process_) return;
    if (WaitForSingleObject(process_, deadlineMs) != WAIT_OBJECT_0) Terminate();
    InterlockedExchange(&dead_, 1);
}

void Companion::Terminate() {
    InterlockedExchange(&dead_, 1);
    if (process_) TerminateProcess(process_, 1);
    ClearEntry(boardEntry_);
}

bool Companion::Ended() const {
    return !process_ || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
}

bool SharedSamples::Make(uint32_t size) {
    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
    if (!s) return false;
    void* v = MapViewOfFile(s, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!v) {
        CloseHandle(s);
        return false;
    }
    Free();
    section = s;
    view = v;
    bytes = size;
    return true;
}

void SharedSamples::Free() {
    if (view) UnmapViewOfFile(view);
    if (section) CloseHandle(section);
    section = nullptr;
    view = nullptr;
    bytes = 0;
}
