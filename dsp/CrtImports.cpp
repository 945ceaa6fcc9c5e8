/*
 * Gives a DSP replacements for its C runtime's file functions, compiled once for each runtime slot
 * K. CrtImportsOf finds the library behind an import, picks or claims its slot, stores the
 * runtime's real functions in gCrt[K] and hands back pairs of real and replacement addresses. A
 * later call into a replacement asks ServedCall for the DSP's files and goes to the served
 * function when there are some, to the real one otherwise. Both paths read gCrt[K], so a slot must
 * be filled before its replacements can be called.
 */
#include "dsp/CrtImports.h"

#include <cstring>

#include "dsp/ServedCall.h"
#include "files/CrtFunctions.h"
#include "files/OwnFiles.h"
#include "files/ServedFiles.h"

namespace {

// The runtimes served: the library holding each one's functions, and those functions. A
// runtime's entry is filled before any table points at its versions, read-only after.
HMODULE gRuntime[kCrtRuntimes];
// A null field means that the runtime does not export that function.
CrtFunctions gCrt[kCrtRuntimes];
// Slots filled so far, from 0 up. It only grows, so a slot stays with its runtime and the K
// compiled into a replacement remains right.
int gRuntimes = 0;

// ---- each runtime's versions ----

#define CRT_CALL(K, Served, Real)                  \
    ServedCall call(QUILLON_CALLER);               \
    if (OwnFiles* files = call.files()) return Served; \
    return Real;

// An imported function gets only the caller's arguments, so the runtime has to be part of the
// replacement's own address: hence one instance for each K.
template <int K>
void* __cdecl Fopen(const char* p, const char* m) {
    // The macro's `call` stays alive until the chosen function has returned, so its destructor
    // runs after the file work.
    CRT_CALL(K, served::Fopen(*files, gCrt[K], K, p, m), gCrt[K].fopen(p, m))
}
template <int K>
void* __cdecl Wfopen(const wchar_t* p, const wchar_t* m) {
    CRT_CALL(K, served::Wfopen(*files, gCrt[K], K, p, m), gCrt[K].wfopen(p, m))
}
template <int K>
void* __cdecl Fsopen(const char* p, const char* m, int s) {
    CRT_CALL(K, served::Fsopen(*files, gCrt[K], K, p, m, s), gCrt[K].fsopen(p, m, s))
}
template <int K>
void* __cdecl Wfsopen(const wchar_t* p, const wchar_t* m, int s) {
    CRT_CALL(K, served::Wfsopen(*files, gCrt[K], K, p, m, s), gCrt[K].wfsopen(p, m, s))
}
// _open and _sopen take their permissions as a variadic argument, read whether the caller
// passed it or not: the slot lies in the caller's frame, and the runtime ignores it unless
// the flags create the file.
template <int K>
int __cdecl Open(const char* p, int f, int pm) {
    CRT_CALL(K, served::Open(*files, gCrt[K], K, p, f, pm), gCrt[K].open(p, f, pm))
}
template <int K>
int __cdecl Wopen(const wchar_t* p, int f, int pm) {
    CRT_CALL(K, served::Wopen(*files, gCrt[K], K, p, f, pm), gCrt[K].wopen(p, f, pm))
}
template <int K>
int __cdecl Sopen(const char* p, int f, int s, int pm) {
    CRT_CALL(K, served::Sopen(*files, gCrt[K], K, p, f, s, pm), gCrt[K].sopen(p, f, s, pm))
}
template <int K>
int __cdecl Wsopen(const wchar_t* p, int f, int s, int pm) {
    CRT_CALL(K, served::Wsopen(*files, gCrt[K], K, p, f, s, pm), gCrt[K].wsopen(p, f, s, pm))
}
// From here to Wrename the served functions get no K: these calls take paths and hand out no
// stream or descriptor tied to one runtime.
template <int K>
int __cdecl Access(const char* p, int m) {
    CRT_CALL(K, served::Access(*files, gCrt[K], p, m), gCrt[K].access(p, m))
}
template <int K>
int __cdecl Waccess(const wchar_t* p, int m) {
    CRT_CALL(K, served::Waccess(*files, gCrt[K], p, m), gCrt[K].waccess(p, m))
}
// F picks the variant twice, as a CrtStat and as the index into stat[], so both must keep the
// order used in ThunksOf. `out` is untyped because the variants fill different structures.
template <int K, int F>
int __cdecl Stat(const char* p, void* out) {
    CRT_CALL(K, served::Stat(*files, gCrt[K], static_cast<CrtStat>(F), p, out),
             gCrt[K].stat[F](p, out))
}
template <int K, int F>
int __cdecl Wstat(const wchar_t* p, void* out) {
    CRT_CALL(K, served::Wstat(*files, gCrt[K], static_cast<CrtStat>(F), p, out),
             gCrt[K].wstat[F](p, out))
}
template <int K>
int __cdecl Remove(const char* p) {
    CRT_CALL(K, served::Remove(*files, gCrt[K], p), gCrt[K].remove(p))
}
template <int K>
int __cdecl Wremove(const wchar_t* p) {
    CRT_CALL(K, served::Wremove(*files, gCrt[K], p), gCrt[K].wremove(p))
}
template <int K>
int __cdecl Rename(const char* a, const char* b) {
    CRT_CALL(K, served::Rename(*files, gCrt[K], a, b), gCrt[K].rename(a, b))
}
template <int K>
int __cdecl Wrename(const wchar_t* a, const wchar_t* b) {
    CRT_CALL(K, served::Wrename(*files, gCrt[K], a, b), gCrt[K].wrename(a, b))
}
// Closing gets K again, as opening does, because a stream belongs to the runtime that made it.
template <int K>
int __cdecl Fclose(void* f) {
    CRT_CALL(K, served::Fclose(*files, gCrt[K], K, f), gCrt[K].fclose(f))
}
template <int K>
int __cdecl Close(int fd) {
    CRT_CALL(K, served::Close(*files, gCrt[K], K, fd), gCrt[K].close(fd))
}
#undef CRT_CALL

// One served function of runtime K: its name, this module's version, and where the
// runtime's own goes in gCrt[K].
struct Thunk {
    const char* name;
    void* ours;
    void** real;
};

// Lets function pointers of different types share one table. This relies on code and data pointers
// having the same size, as they do on Windows.
template <class F>
void** Slot(F& field) {
    return reinterpret_cast<void**>(&field);
}

// Only takes the addresses of the gCrt[K] fields, so it may run before the slot is filled. `t`
// needs room for kCrtImports entries.
template <int K>
void ThunksOf(Thunk* t) {
    CrtFunctions& c = gCrt[K];
    // The list must have exactly kCrtImports rows: one too many does not compile, while a missing
    // one leaves a null name and a null `real`, which CrtImportsOf would write through.
    const Thunk list[kCrtImports] = {
        {"fopen", reinterpret_cast<void*>(&Fopen<K>), Slot(c.fopen)},
        {"_wfopen", reinterpret_cast<void*>(&Wfopen<K>), Slot(c.wfopen)},
        {"_fsopen", reinterpret_cast<void*>(&Fsopen<K>), Slot(c.fsopen)},
        {"_wfsopen", reinterpret_cast<void*>(&Wfsopen<K>), Slot(c.wfsopen)},
        {"_open", reinterpret_cast<void*>(&Open<K>), Slot(c.open)},
        {"_wopen", reinterpret_cast<void*>(&Wopen<K>), Slot(c.wopen)},
        {"_sopen", reinterpret_cast<void*>(&Sopen<K>), Slot(c.sopen)},
        {"_wsopen", reinterpret_cast<void*>(&Wsopen<K>), Slot(c.wsopen)},
        {"_access", reinterpret_cast<void*>(&Access<K>), Slot(c.access)},
        {"_waccess", reinterpret_cast<void*>(&Waccess<K>), Slot(c.waccess)},
        {"_stat", reinterpret_cast<void*>(&Stat<K, 0>), Slot(c.stat[0])},
        {"_stati64", reinterpret_cast<void*>(&Stat<K, 1>), Slot(c.stat[1])},
        {"_stat64", reinterpret_cast<void*>(&Stat<K, 2>), Slot(c.stat[2])},
        {"_stat32", reinterpret_cast<void*>(&Stat<K, 3>), Slot(c.stat[3])},
        {"_stat32i64", reinterpret_cast<void*>(&Stat<K, 4>), Slot(c.stat[4])},
        {"_stat64i32", reinterpret_cast<void*>(&Stat<K, 5>), Slot(c.stat[5])},
        {"_wstat", reinterpret_cast<void*>(&Wstat<K, 0>), Slot(c.wstat[0])},
        {"_wstati64", reinterpret_cast<void*>(&Wstat<K, 1>), Slot(c.wstat[1])},
        {"_wstat64", reinterpret_cast<void*>(&Wstat<K, 2>), Slot(c.wstat[2])},
        {"_wstat32", reinterpret_cast<void*>(&Wstat<K, 3>), Slot(c.wstat[3])},
        {"_wstat32i64", reinterpret_cast<void*>(&Wstat<K, 4>), Slot(c.wstat[4])},
        {"_wstat64i32", reinterpret_cast<void*>(&Wstat<K, 5>), Slot(c.wstat[5])},
        {"remove", reinterpret_cast<void*>(&Remove<K>), Slot(c.remove)},
        {"_wremove", reinterpret_cast<void*>(&Wremove<K>), Slot(c.wremove)},
        {"rename", reinterpret_cast<void*>(&Rename<K>), Slot(c.rename)},
        {"_wrename", reinterpret_cast<void*>(&Wrename<K>), Slot(c.wrename)},
        {"fclose", reinterpret_cast<void*>(&Fclose<K>), Slot(c.fclose)},
        {"_close", reinterpret_cast<void*>(&Close<K>), Slot(c.close)},
    };
    memcpy(t, list, sizeof list);
}

// Turns a run-time slot number into the template argument; k must be 0 to 3, as the default case
// takes whatever is left.
void ThunksOf(int k, Thunk* t) {
    static_assert(kCrtRuntimes == 4, "one case for each runtime");
    switch (k) {
        case 0: return ThunksOf<0>(t);
        case 1: return ThunksOf<1>(t);
        case 2: return ThunksOf<2>(t);
        default: return ThunksOf<3>(t);
    }
}

// Only `text` is lowered, so `prefix` must be lower case: "MSVCR90.dll" starts with "msvcr". A
// shorter text fails at its terminating zero, before anything past it is read.
bool StartsWithText(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

// The library that holds what `imported` exports (itself, or the runtime an api-ms-win-crt-*
// name forwards to).
HMODULE Holder(HMODULE imported) {
    Thunk t[kCrtImports];
    // Slot 0 serves only for the names here, which are the same in each slot.
    ThunksOf(0, t);
    for (const Thunk& each : t) {
        // GetProcAddress follows forwarders, so the address lies in the library that really has
        // the code. An api-ms-win-crt-* name may export just some of the functions, so names are
        // tried until one is found.
        const FARPROC f = GetProcAddress(imported, each.name);
        HMODULE holder = nullptr;
        // The reference count is left alone, so the handle is borrowed and must not be freed.
        if (f && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    reinterpret_cast<LPCWSTR>(f), &holder)) {
            return holder;
        }
    }
    return nullptr;
}

}  // namespace

bool IsCrtLibraryName(const char* name) {
    if (!name) return false;
    return StartsWithText(name, "msvcr") || StartsWithText(name, "ucrtbase") ||
           StartsWithText(name, "api-ms-win-crt-");
}

size_t CrtImportsOf(HMODULE imported, CrtImport* out) {
    const HMODULE holder = imported ? Holder(imported) : nullptr;
    if (!holder) return 0;
    int k = 0;
    while (k < gRuntimes && gRuntime[k] != holder) ++k;
    // Reached only with every slot taken and none matching. With two slots filled, an unknown
    // holder stops at k = 2, which is then claimed below.
    if (k == kCrtRuntimes) return 0;
    Thunk t[kCrtImports];
    ThunksOf(k, t);
    // The lookup asks `holder`, not `imported`, so the slot is complete even if this import name
    // covers few functions, and other names forwarding to the same holder reuse it.
    if (k == gRuntimes) {
        // Found once, before any table points at this runtime's versions.
        for (const Thunk& each : t) {
            *each.real = reinterpret_cast<void*>(GetProcAddress(holder, each.name));
        }
        *Slot(gCrt[k].errnoAt) = reinterpret_cast<void*>(GetProcAddress(holder, "_errno"));
        gRuntime[k] = holder;
        ++gRuntimes;
    }
    size_t n = 0;
    for (const Thunk& each : t) {
        // A function the runtime lacks is left out, so no pair leads to a replacement with a null
        // real function.
        if (*each.real) out[n++] = {*each.real, each.ours};
    }
    return n;
}

// Only widens the range passed in, so the caller must set both ends first, the lowest high and the
// highest low. Unclaimed slots count too, since their replacements already have addresses. Other
// code may lie between the ends, so an address in range is not necessarily a replacement.
void CrtImportRange(uintptr_t* lowest, uintptr_t* highest) {
    for (int k = 0; k < kCrtRuntimes; ++k) {
        Thunk t[kCrtImports];
        ThunksOf(k, t);
        for (const Thunk& each : t) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(each.ours);
            if (at < *lowest) *lowest = at;
            if (at > *highest) *highest = at;
        }
    }
}
