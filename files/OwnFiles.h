// The files one served DSP library keeps for itself (FilePlaces.h says which), while it is
// served: each in a working copy of the effect's own, which the DSP's own calls are pointed
// to, and in its effect's settings store, which the working copies come from and go back to.
//
//  - The working copies live in a folder of this library's own,
//    <GetTempPathW>\Quillon\<process id>\files\<n>, laid out as the keys are:
//    <n>\appdata\Equalizer\settings.conf. A key's copy is made the first time the DSP
//    touches it (opens, tests, lists, deletes it) while the library is served: from the
//    store's bytes when the store holds the file, else from the shared file, whose bytes the
//    store takes then (or notes it absent). From then on the working copy is the file for
//    this effect: every handle function is Windows' own on it.
//  - When the DSP closes what it opened with the right to write (and when the library is let
//    go, for what it left open), the copy's bytes go to the store, and, when the DSP wrote,
//    to the shared file too, so a new effect starts from the settings used last. A shared
//    place that refuses the write loses nothing: the store has the bytes.
//  - A file the DSP deletes, a folder it makes or removes, is the store's change alone.
//  - A file over kLargestOwnFile, there or once the DSP made it so, is the shared place's.
//
// A key is never made into a path from a store's text: working copies are made for the
// paths the DSP names, and only inside the working folder.
//
// Locks: one lock of its own guards the working copies and what the DSP has open, held
// through the served call that works on them (the DSP's call on a working copy, in the
// temporary folder, never waits for anything else); the store's lock is taken inside it,
// briefly. Nothing here takes a slot lock or calls the DSP. [any thread the DSP uses]
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/TextBuffer.h"
#include "files/FilePlaces.h"

class SettingsStore;
struct OwnFile;
struct OwnOpen;
struct OwnFind;

// What the DSP opened: a handle (CreateFile), a C runtime's stream (fopen) or descriptor
// (_open), the runtime told by its number.
enum class OpenKind : uint8_t { kHandle, kStream, kDescriptor };

// A working copy's state before the DSP opened it, so that its close tells whether it wrote.
struct FileStamp {
    bool exists = false;
    FILETIME written = {};
    uint64_t size = 0;
};

class OwnFiles {
public:
    // For the library the user chose as `chosen`, mapped from `mapped`, whose effect's
    // settings are `store` (a reference is taken). Null when memory ran out. [ui thread]
    static OwnFiles* Create(SettingsStore* store, const wchar_t* chosen, const wchar_t* mapped);
    // The library is let go: what the DSP left open goes to the store as at a close, the
    // working folder is removed, and every later call goes to the shared place. [any thread]
    void End();
    // Frees it, after End, once no served call uses it. [any thread]
    void Destroy();

    // One served call on a path, from its start to its end: the path found and, when it is
    // the effect's own, its working copy made, with the lock held to the end of the call.
    class Use {
    public:
        Use(OwnFiles& files, const wchar_t* path, bool asFolder = false);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // Whether the call works on the effect's own copy (else on the shared place).
        bool own() const { return own_; }
        // Whether, not own(), the shared file is not the path the DSP gave (a private copy's
        // file in the original's folder, or a file too large to be the effect's own).
        bool moved() const;
        // The path to hand Windows: the working copy's when own(); else the DSP's own path,
        // or the original's folder's for a private copy's.
        const wchar_t* path() const;
        // The key, the shared file and its place's folder, for own() paths.
        const FilePath& found() const { return found_; }
        FileStamp Stamp() const;

        // The DSP opened the working copy (`writes`: with the right to write; `creates`: the
        // open made or truncated it). Its close comes through Closed.
        void Opened(OpenKind kind, uintptr_t id, int runtime, bool writes, bool creates,
                    const FileStamp& before);
        // The DSP changed the file: deleted it, made or removed the folder, or wrote it whole
        // (a move or copy onto it).
        void Deleted();
        void FolderMade();
        void FolderRemoved();
        void Written();
        // Whether the folder holds nothing for this effect (RemoveDirectory's test).
        bool FolderEmpty();

    private:
        void Unlock();

        OwnFiles& files_;
        const wchar_t* dsp_;
        FilePath found_;
        WideText mirror_;
        bool own_ = false;
        bool locked_ = false;
    };

    // The DSP closed what it opened: when it was an own file, its bytes go to the store (and
    // the shared place). Called after the close itself. [any thread]
    OwnOpen* TakeOpen(OpenKind kind, uintptr_t id, int runtime);
    void Closed(OwnOpen* open);

    // Listings (FindFirstFile and what follows it) of a folder of the effect's own: the
    // working folder's entries merged with the shared folder's that the effect has not
    // touched. A handle of this module's own; null, with the last error set, when nothing
    // matches. `pattern` is the last part of the DSP's path.
    HANDLE FindFirst(Use& folder, const wchar_t* pattern, FINDEX_INFO_LEVELS level,
                     FINDEX_SEARCH_OPS search, DWORD flags, WIN32_FIND_DATAW* data);
    // For a handle FindFirst gave: the next entry (false, ERROR_NO_MORE_FILES, at the end),
    // and its close. `IsFind` tells such handles from Windows' own.
    static bool IsFind(HANDLE h);
    bool FindNext(HANDLE h, WIN32_FIND_DATAW* data);
    bool FindClose(HANDLE h);

private:
    OwnFiles() = default;
    ~OwnFiles();

    enum class Prepared { kShared, kOwn };
    bool EnsureWorking();
    bool MirrorOf(const wchar_t* key, WideText& out) const;
    OwnFile* Touched(const wchar_t* key) const;
    // Notes the first `n` units of `p`'s key as touched.
    void Touch(const FilePath& p, size_t n, bool large);
    Prepared Prepare(const FilePath& p, const WideText& mirror, bool asFolder);
    bool PrepareFolder(const wchar_t* key, size_t n, const FilePath& p);
    bool FolderExists(const wchar_t* key, const wchar_t* shared);
    // The working copy's bytes into the store and, when the DSP wrote them (or, with
    // `onlyChanges`, only when they differ from the store's), to the shared place.
    void Capture(const wchar_t* key, const wchar_t* mirror, const FilePath& p, bool creates,
                 const FileStamp& before, bool onlyChanges);
    void WriteShared(const FilePath& p, const char* bytes, size_t n);
    void Listing(const FilePath& folder, const WideText& mirror, const wchar_t* pattern,
                 FINDEX_INFO_LEVELS level, FINDEX_SEARCH_OPS search, DWORD flags,
                 Buffer<WIN32_FIND_DATAW>& out);
    OwnFind* FindOf(HANDLE h) const;

    SettingsStore* store_ = nullptr;
    FilePlaces places_;
    SRWLOCK lock_ = SRWLOCK_INIT;
    volatile DWORD holder_ = 0;  // the thread a Use holds the lock for
    bool ended_ = false;
    WideText working_;  // the working folder, once made
    bool workingTried_ = false;
    OwnFile* touched_ = nullptr;
    OwnOpen* opens_ = nullptr;
    OwnFind* finds_ = nullptr;
};
