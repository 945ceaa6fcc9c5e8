// The DSP libraries this module has mapped, one instance per slot.
//
// A Winamp DSP keeps its state in its library's globals, and the Windows loader maps a file
// once per process: a second LoadLibraryW of a DSP that one effect runs hands back that very
// instance, so two effects would share one DSP's history. Each slot therefore gets an
// instance of its own. A slot loads the user's file itself ("the original") whenever no
// other slot holds the original; otherwise it loads a private copy of the file, which the
// loader maps anew:
//
//   <GetTempPathW>\Quillon\<process id>\<n>\<the original's long file name>
//
// The copy resolves its side libraries from its own folder and the original's. It is freed
// and deleted when its slot unloads it; one that cannot be deleted then (it faulted and
// stays mapped) goes when the next process makes its first effect, which clears what dead
// processes left under <GetTempPathW>\Quillon.
//
// "The same file" is the same file identity (volume serial number and file index), not
// the same text: different spellings, short names and hard links of one file count as one.
// A library whose DSP faulted stays mapped for good (its code may still run on threads it
// started); its original then counts as held for the rest of the process, so no later
// effect shares that instance either.
//
// [ui thread] of whichever effect loads or unloads; the record of instances has a lock of
// its own, taken briefly and never while a library's code runs. The caller holds its slot's
// lock. Nothing here is on the audio path.
#pragma once

#include <windows.h>

struct DspLibrary;
struct WinampWindow;

// Maps the library `path` names for one slot: the original, or a private copy when another
// slot holds the original. Its start-up code runs under the DSP guard with critical-error
// boxes off. Null when neither can be had (no such library, a copy that cannot be made);
// another slot's instance is never handed out.
DspLibrary* LoadDspLibrary(const wchar_t* path);

// Whether the loader finds a library file under `path` at all (searched for as
// LoadLibraryW searches), found by mapping it as data: none of its code runs. A path that
// names nothing loads nothing, so nothing needs making for it first.
bool DspLibraryFound(const wchar_t* path);

// The mapped instance's handle; none for none.
HMODULE DspLibraryHandle(const DspLibrary* library);

// Whether two paths name the same file (the same identity, whatever the spelling).
bool DspSameFile(const wchar_t* a, const wchar_t* b);

// Frees the instance (its shut-down code under the guard) and, for a copy, deletes the file
// and its folder. `library` is gone afterwards. An instance its slot forgets without freeing
// it (its DSP faulted, or windows of its code stayed open) stays mapped, and in the record,
// for good.
void FreeDspLibrary(DspLibrary* library);

// CloseWinampWindow (WinampWindow.h), then FreeDspLibrary when nothing of the library is
// left open; else the library stays mapped for good (false). Either may be none. [ui thread]
bool CloseWinampWindowAndFree(WinampWindow* window, DspLibrary* library);

// Removes what earlier processes left under <GetTempPathW>\Quillon: the folders of processes
// that no longer run, and the folder named after this process's id (a dead process's,
// since ids are reused). Never another live process's folder, nothing outside that tree.
// Called once per process, when the first effect is made.
void RemoveStaleCopies();
