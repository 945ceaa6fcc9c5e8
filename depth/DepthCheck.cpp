#include "depth/DepthCheck.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/SlotGate.h"
#include "bridge/ProbeProcess.h"
#include "bridge/ProbeReport.h"
#include "runner/Deadlines.h"

namespace {

// Where the probe is, from its last line that says so, and what it found.
struct Progress {
    bool served = false;
    bool inEntry = false;
    int bits = 16;  // of the run it is in
    char entry[16] = "";
    long long block = -1;
    ULONGLONG since = 0;
    bool found = false;
    depth::Finding finding = depth::Finding::kTakes;
};

// The probe's lines that tell where it is and what it found; the rest (its notes of queries,
// settings and dialogs) are the scan's.
void Take(void* context, char* line) {
    Progress& p = *static_cast<Progress*>(context);
    char* field[6] = {};
    int n = 0;
    for (char* at = line; at && n < 6;) {
        field[n++] = at;
        char* tab = strchr(at, '\t');
        if (tab) *tab++ = 0;
        at = tab;
    }
    p.since = GetTickCount64();
    if (strcmp(field[0], "probe") == 0) {
        p.served = n >= 2 && atoi(field[1]) == kProbeVersion;
    } else if (strcmp(field[0], "check") == 0 && n >= 4) {
        // check <module> <bits> <entry> [<block>]
        p.inEntry = true;
        p.bits = atoi(field[2]);
        snprintf(p.entry, sizeof p.entry, "%s", field[3]);
        p.block = n >= 5 ? atoll(field[4]) : -1;
    } else if (strcmp(field[0], "depth") == 0 && n >= 3) {
        p.found = depth::FindingOf(field[2], &p.finding);
        p.inEntry = false;
    } else {
        p.inEntry = false;
    }
}

// The finding of a probe that stopped before it told one: in which run it stopped.
depth::Finding Stopped(const Progress& p, bool hung) {
    if (p.bits != 24) return depth::Finding::kFailsAt16;
    return hung ? depth::Finding::kHangs : depth::Finding::kEnds;
}

LONG gChecks = 0;

}  // namespace

depth::Finding CheckDepth(const wchar_t* program, const wchar_t* path, int index,
                          const char* settings, size_t length) {
    // The probe's own folder, under TEMP, with the settings it runs the DSP with.
    wchar_t temp[MAX_PATH + 1], folder[MAX_PATH];
    const DWORD t = GetTempPathW(MAX_PATH + 1, temp);
    if (t == 0 || t > MAX_PATH ||
        swprintf(folder, MAX_PATH, L"%lsQuillon-depth-%lu-%ld", temp, GetCurrentProcessId(),
                 InterlockedIncrement(&gChecks)) < 0) {
        return depth::Finding::kNoProbe;
    }
    CreateDirectoryW(folder, nullptr);
    wchar_t file[MAX_PATH + 16];
    swprintf(file, MAX_PATH + 16, L"%ls\\settings.txt", folder);
    HANDLE f = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        if (settings && length) WriteFile(f, settings, static_cast<DWORD>(length), &wrote, nullptr);
        CloseHandle(f);
    }
    wchar_t arguments[2 * MAX_PATH + 32];
    swprintf(arguments, 2 * MAX_PATH + 32, L"%d \"%ls\"", index, path);
    ProbeProcess probe;
    if (!probe.Start(program, L"--depth", folder, arguments)) {
        RemoveFolderTree(folder);
        return depth::Finding::kNoProbe;
    }
    Progress p;
    p.since = GetTickCount64();
    for (;;) {
        probe.Read(Take, &p);
        if (p.found) return p.finding;
        if (probe.Exited()) {
            probe.Read(Take, &p);  // all it wrote before it ended
            return p.found ? p.finding : Stopped(p, false);
        }
        const DWORD limit = !p.served   ? deadline::kStart
                            : p.inEntry ? deadline::OfEntry(p.entry, p.block)
                                        : deadline::kBetweenEntries;
        if (GetTickCount64() - p.since > limit) {
            probe.Kill();
            return Stopped(p, true);
        }
        slot_gate::WaitAnswering(probe.process(), 10);
    }
}
