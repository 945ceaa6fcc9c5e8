// The names a DSP's own files are kept under in its effect's settings (SettingsTable's
// [file:...] and [folder:...] sections): the place the file lies in, then its path inside
// that place, with backslashes, as in "appdata\Equalizer\settings.conf" or
// "current\equalizer.cfg". The places:
//
//   library        the folder of the library the user chose (a private copy's folder too)
//   inidir         the folder IPC_GETINIDIRECTORY names
//   appdata        the user's roaming application data (APPDATA, CSIDL_APPDATA)
//   localappdata   the user's local application data (LOCALAPPDATA, CSIDL_LOCAL_APPDATA)
//   current        the process's current folder
//
// A key is only a name: it is compared, never used as a path. One that a record or a
// settings file carries must still read as one the served functions could have made (no
// "..", no drive, no device name, no character a file name cannot hold), or the text it is
// in is refused whole, as a damaged block is. [any thread]
#pragma once

#include <cstddef>
#include <cstdint>

// The largest file an effect keeps as its own; a larger one stays shared by every effect.
constexpr uint32_t kLargestOwnFile = 64 * 1024;
// The longest key, in units.
constexpr size_t kLongestOwnFileKey = 240;

enum class FilePlace { kLibrary, kIniFolder, kAppData, kLocalAppData, kCurrent };
constexpr int kFilePlaces = 5;

// The place's name as keys begin with it.
const wchar_t* FilePlaceTag(FilePlace place);

// Whether `n` units of `key` are a place's name alone, or one followed by a backslash and
// one or more names of folders and files, each a name Windows gives a file: 1 to 255
// units, none of  < > : " / \ | ? *  or a control character, not "." or "..", no trailing
// dot or blank, no device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or
// without an extension).
bool ValidOwnFileKey(const wchar_t* key, size_t n);
