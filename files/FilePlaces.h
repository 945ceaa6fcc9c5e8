// Where a DSP keeps files of its own: the places of OwnFileKey.h, as folders of this machine,
// and the key a path in one of them has.
//
// A path is the effect's own when, spelt as the system finds it (full, long names, case as
// on disk, "/" and ".." resolved), it lies in one of the places or below, and not:
//  - in Windows' own folders, the temporary folder or Quillon's settings stores;
//  - the DSP library itself, or a program file (.dll, .exe and their kin: code, not
//    settings);
//  - in a place that would hold Windows' folders or the user's whole profile (a current
//    folder that is a drive's root): such a place is no place.
// A path in a private copy's folder is, for the shared place, the same path in the
// original's folder (the library place).
//
// Computed once for each library served, on the thread that loads it; read-only after.
// [any thread]
#pragma once

#include <windows.h>

#include "base/TextBuffer.h"
#include "settings/OwnFileKey.h"

// A path as the served file functions see it.
struct FilePath {
    WideText full;    // the path spelt as the system finds it; empty when it has none
    WideText key;     // its key when it is the effect's own (OwnFileKey.h); else empty
    WideText root;    // the folder of its place, for the shared place
    bool own() const { return key.size() > 0; }
};

class FilePlaces {
public:
    // `chosen`: the library the user chose; `mapped`: the file it is mapped from (a private
    // copy's, or the same). False when memory ran out.
    bool Prepare(const wchar_t* chosen, const wchar_t* mapped);

    // Where `path` lies; false when it has no full path at all (the caller then hands the
    // DSP's path to Windows as it is).
    bool Find(const wchar_t* path, FilePath& out) const;

private:
    static constexpr int kMostRoots = 8;
    static constexpr int kMostLeftOut = 8;
    struct Root {
        FilePlace place;
        WideText folder;
    };
    void AddRoot(FilePlace place, const wchar_t* folder);
    void LeaveOut(const wchar_t* folder);

    Root roots_[kMostRoots];
    int rootCount_ = 0;
    WideText leftOut_[kMostLeftOut];
    int leftOutCount_ = 0;
    WideText original_, mapped_;            // the library's files
    WideText originalFolder_, copyFolder_;  // copyFolder_ empty for the original
};

// `path` as the system finds it: full, with long names and their case as on disk for the
// part that exists. False for none, a device (\\.\) or a path with no full form.
bool FullLongPath(const wchar_t* path, WideText& out);

// Whether `path` is `folder` itself or lies below it (`rest` then is what follows the
// folder's backslash, or the end).
bool InFolder(const wchar_t* path, size_t n, const wchar_t* folder, size_t folderLength,
              size_t* rest);
