// Serving a DSP library's own imports: the Windows INI functions, the registry functions,
// FindWindow(Ex) and GetProcAddress, called from the library's code, reach this module's
// versions (ServedSettings.h; FindWindow for "Winamp v1.x" gives its effect's own window).
//
// How: the entries of the library's own import address table (and of its delay-load table,
// once resolved) that hold those functions are replaced, the original and every private
// copy alike, after the library is mapped and before its export is called. Nothing outside
// that table is touched: no system-wide hook, no patched code, no other library's table.
// GetProcAddress is served too, so a DSP that looks the functions up by name gets the same.
// Code in the library's DllMain runs before the redirection, and reads the shared place.
//
// The served functions know the effect from the library image their caller's return
// address lies in, looked up in this module's own list (never the loader's, whose lock a
// thread of the DSP may be waiting behind). A call from anywhere else, or from a library
// whose effect let it go, goes to the real function.
//
// Letting go: when the effect unloads its DSP (after the quit entry, before the library is
// freed) or the DSP stops after a fault, the table is put back. A library that stays mapped
// after that (a window still open, a fault) then calls Windows' own functions and never this
// module's, which the host may unload once the last effect is gone. Two things cannot be put
// back: a pointer to one of this module's functions the DSP kept (from the served
// GetProcAddress, or copied out of its table into its own data; one kept on the heap cannot
// be seen), and a thread still inside a served function. For those this module stays loaded
// for the rest of the process (KeepModuleLoaded): only when such a library outlives its
// effect, or such a thread its last effect.
//
// Locks: the list of libraries has a lock of its own, held for list work only. Nothing here
// takes or waits for a slot lock.
#pragma once

#include <windows.h>

class SettingsStore;
struct RedirectedLibrary;

// Serves `library`'s imports from `store` (a reference is taken) and `winamp`, its effect's
// window; `chosen` is the path of the library the user chose (a private copy's INI files
// beside itself are the original's). Null when nothing of its table could be redirected (the
// DSP then reads and writes the shared place). [ui thread] Holds the slot lock.
RedirectedLibrary* RedirectImports(HMODULE library, const wchar_t* chosen, SettingsStore* store,
                                   HWND winamp);

// Puts the library's table back and forgets it; calls from it go to Windows' functions from
// now on, and the registry keys it left open are closed. True when the served GetProcAddress
// handed the DSP one of this module's functions. `library` is gone afterwards; none does
// nothing. [any thread: also the audio thread, after a fault] Holds the slot lock.
bool RestoreImports(RedirectedLibrary* library);

// A library whose table was put back stays mapped: keeps this module loaded for the rest of
// the process when the library may still call it (`handedOut`, RestoreImports's answer, or
// one of this module's functions in the library's own data). [any thread]
void LibraryStaysMapped(HMODULE library, bool handedOut);

// Keeps this module mapped for the rest of the process. [any thread]
void KeepModuleLoaded();

// Effect lifetime. The last effect's end waits (a bounded while) for threads still inside a
// served function, and keeps this module loaded when some are. [ui thread]
void ServedEffectMade();
void ServedEffectDestroyed();
