// What a probe of a DSP library tells the scan that started it: `quillon-host scan` starts
// quillon-dsp.exe in its probe mode (companion/Probe.cpp) once per library, and the probe
// runs the library's modules one after the other on the module's own DSP code and writes
// what it finds as it goes, one line at a time, into a pipe the scan reads.
//
// Why lines in a pipe. The scan asks nothing once a probe runs: the probe works through the
// library by itself, so a request and its answer (the handoffs of Handoff.h) would carry
// nothing. What the scan needs is a record that survives its writer: bytes written into a
// pipe stay readable after the process that wrote them has hung, been ended or ended itself,
// so the scan has every finding up to that point, and the last line says in which entry the
// probe stopped. Nothing here is real-time (a block's time is measured inside the probe), so
// no spinning is needed, and text is easy to check and to extend.
//
// The command line: `quillon-dsp.exe --probe <pipe> <scan process> <folder> <first module>
// <modules> <seconds> <library>`: the pipe's writing end and the scan's process (a handle
// that may only be waited on) as handle values in decimal, inherited; the scan-only folder
// the probe keeps its APPDATA and TEMP in; the module to start from with the number of
// modules the library has (0 0: list the library first, then run every module); the seconds
// of test signal per module; the library's path.
//
// The lines. Fields are separated by one tab; a line ends with a newline. Text fields are
// UTF-8 with '%', tabs, control characters and DEL written as '%' and two hex digits. A
// module is its index; -1 before the modules are listed. Numbers are decimal, except
// exception codes and the header's version, which are hex without "0x". In the order they
// come:
//
//   probe      <version>                           first: the probe serves
//   enter      <module> <entry> [<block>]          an entry is about to be called
//   library    <version> <description>             the header, once listed
//   module     <index> <description>               each module the getter hands out
//   listed     <count>                             the listing is complete
//   nodsp      <why> [<number> [<code>]]           the library is no DSP, and the probe ends
//   loaded     <module>                            load returned the module
//   notloaded  <module>                            load did not (the library changed?)
//   init       <module> <answer>                   the initialise entry returned
//   faulted    <module> <entry> <code> [<block>]   an entry faulted: the module is stopped
//   blocks     <module> <count> <asked> <fewer> <more> <changed> <unchanged> <silent>
//              <mean us> <max us>                  the test signal has been through
//   quit       <module>                            the quit entry returned
//   check      <module> <bits> <entry> [<block>]   an entry of the check of 24-bit samples
//                                                  (a fresh instance at 16, then at 24 bits)
//                                                  is about to be called
//   depth      <module> <finding>                  what the check found (depth/DepthVerdict.h)
//   done       <module>                            the module is finished with
//   end                                            every module is done; the probe ends
//
// and at any time, from any thread of the probe (they change no entry's state):
//
//   query      <code>                              a Winamp query with no answer (once each)
//   search                                         a served search for Winamp's window (once)
//   setting    <place> <file or key> [<section>]   a place the DSP's settings are in (once)
//   dialog     <module> <entry> <title>            a dialog the DSP showed was closed
//   unhandled  <code>                              a thread of the DSP's own faulted: the
//                                                  probe ends with that code
//
// Entries: list (the export and getter, while listing), load (the library's start-up code,
// the export and the getter), init, sample (the block's number after it), quit (the quit
// entry and the library's unloading). Why a library is no DSP: cannot-load <error>,
// no-export, no-header, header-faulted 0 <code>, no-module, module-faulted <index> <code>.
// Places: winamp-ini (winamp.ini), plugins-ini (an INI in the Plugins folder), winamp-folder
// (another INI in the settings folder), beside (an INI beside the library), other-ini (any
// other INI file, its path), registry (a key under HKEY_CURRENT_USER, its path), file (a file
// it keeps itself, its key: its place and path, as in library\eq.cfg).
//
// The scan reads every line as untrusted: lines longer than kProbeLineBytes, unknown kinds
// and fields it cannot read are skipped, and every count is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kProbeVersion = 1;
constexpr size_t kProbeLineBytes = 4096;  // the longest line, its newline included
constexpr int kProbeSampleRate = 44100;
constexpr int kProbeBlockFrames = 512;

namespace probe_report {

// Appends `text` (UTF-8, `n` bytes) escaped to `out`, which holds `room` bytes and `*used`
// of them; stops before the room is full, at a character boundary, and keeps a terminator.
inline void Escape(const char* text, size_t n, char* out, size_t room, size_t* used) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t at = *used;
    for (size_t i = 0; i < n && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool escaped = c < 0x20 || c == '%' || c == 0x7F;
        size_t need = escaped ? 3 : 1;
        // A character's continuation bytes go with it, or none of it does.
        if (!escaped && c >= 0xC0) {
            while (i + need < n && (static_cast<unsigned char>(text[i + need]) & 0xC0) == 0x80) {
                ++need;
            }
        }
        if (at + need + 1 > room) break;
        if (escaped) {
            out[at++] = '%';
            out[at++] = kHex[c >> 4];
            out[at++] = kHex[c & 15];
        } else {
            for (size_t k = 0; k < need; ++k) out[at++] = text[i + k];
            i += need - 1;
        }
    }
    if (at < room) out[at] = 0;
    *used = at;
}

// The text of an escaped field, in place; false when an escape is malformed.
inline bool Unescape(char* text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    char* to = text;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            *to++ = *p;
            continue;
        }
        const int hi = digit(p[1]);
        const int lo = hi < 0 ? -1 : digit(p[2]);
        if (lo < 0) return false;
        *to++ = static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    *to = 0;
    return true;
}

}  // namespace probe_report
