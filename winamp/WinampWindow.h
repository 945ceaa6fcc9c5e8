// The Winamp main window a DSP talks to: one hidden top-level window of class "Winamp v1.x"
// per loaded DSP, handed to it as its parent window.
//
// Winamp DSPs message their parent (WM_USER, a query code in lParam: which version, where
// settings live, a frame for a window of theirs), and some find Winamp's window by its class
// name while their library loads. Handing them the host's own main window would give the host
// messages it defines for something else, and a DSP that subclassed it and then faulted or
// never restored it would leave the host calling into a freed library. So each DSP gets a
// window of this module's own that answers as Winamp would (WinampIpc.h); the host's main
// window only owns it, which keeps the DSP's dialogs above the host.
//
// Threads: the windows live on one thread of this module's own, started with the first DSP
// and ended when the last effect is destroyed. It never takes an effect's lock, so a DSP
// that queries its window from the audio thread while the UI thread waits at that effect's
// lock in a replacement still gets its answer at once. The class is ANSI, because DSPs
// subclass their parent with SetWindowLongA and call the old procedure directly.
//
// Lifetime: the window exists before the DSP's library is loaded (DllMain and static
// initialisers find it by class name) and is destroyed after the DSP's quit entry and before
// its library is freed, so a hook the DSP never removed still runs while the window goes and
// never after. Frames the DSP had made through the embed function are destroyed then too,
// with its windows inside. A DSP that faulted keeps its library mapped; its window stays,
// still answering, until the window thread ends.
#pragma once

#include <windows.h>

#include <emmintrin.h>

#include <atomic>
#include <cstdint>

struct WinampWindow;

// What GETOUTPUTTIME answers from: written by the audio thread after each sample entry,
// read on the window thread.
//
// The frame count is 64 bits wide (32 would wrap after six hours at 192 kHz) and is read
// and written whole with one aligned 8-byte SSE access, which x86 performs atomically. The
// audio thread is its only writer and adds to it in an SSE register: a 64-bit atomic in
// general-purpose registers costs a store-forwarding stall on every block.
struct WinampPlayback {
    alignas(8) long long frames = 0;   // handed to the DSP since it was loaded
    std::atomic<int32_t> rate{44100};  // the effect's sample rate, whole Hz

    long long Frames() const {
        long long whole;  // one atomic load, then a private copy
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&whole),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&frames)));
        return whole;
    }
};

// [audio thread] After a sample entry of `frames` frames, at `rate`. No lock, no call.
inline void NotePlayed(WinampPlayback* playback, int32_t frames, int32_t rate) {
    if (frames > 0) {
        __m128i* at = reinterpret_cast<__m128i*>(&playback->frames);
        _mm_storel_epi64(at, _mm_add_epi64(_mm_loadl_epi64(at), _mm_cvtsi32_si128(frames)));
    }
    playback->rate.store(rate, std::memory_order_relaxed);
}

// Makes the window for a DSP about to be loaded from `libraryPath`, owned by `hostMain`
// (none: unowned), starting the window thread if it is not running. Null when it cannot be
// made. [ui thread] The caller may hold its slot's lock.
WinampWindow* CreateWinampWindow(HWND hostMain, const wchar_t* libraryPath);
HWND WinampWindowHandle(const WinampWindow* window);
WinampPlayback* WinampWindowPlayback(WinampWindow* window);

// The DSP's library, once mapped: frames its code makes through the embed function are
// counted as its own. [ui thread]
void WinampWindowServes(WinampWindow* window, HMODULE library);

// After the DSP's quit entry, before its library is freed: destroys the window (on its
// thread) and the frames made for the DSP. True when nothing of the library is left open: no
// frame its thread could not close in time, and no window of the library's classes, or with
// a procedure in its code, on any thread. False: the caller keeps the library mapped, as
// after a fault. `window` is gone afterwards; `library` may be none (it was never mapped).
// [ui thread] Waits for other threads only with a timeout.
bool CloseWinampWindow(WinampWindow* window, HMODULE library);

// A DSP that faulted is simply left: its window and frames stay, answering, until the window
// thread ends, and its library stays mapped.

// Effect lifetime: the window thread ends, with every window left, when the last effect is
// destroyed, before the host may unload this module. [ui thread]
void WinampEffectMade();
void WinampEffectDestroyed();
