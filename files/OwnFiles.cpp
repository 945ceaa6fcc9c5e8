/*
 * Gives a library its own view of the files it keeps: a path in one of its places is answered with
 * a working copy under the temporary folder, while the lasting bytes sit in the settings store. A
 * Use covers one call: it finds the path's key, takes lock_ and has Prepare fill the working copy
 * from the store or, at the first touch, from the shared file. Files opened for writing wait in
 * opens_ until TakeOpen and Closed, or End, pass them to Capture, which updates the store and then
 * the shared file. touched_ lists the keys already prepared, for which the working folder decides
 * what exists. The store's own lock is taken inside lock_, for table work.
 */
#include "files/OwnFiles.h"

#include <cwchar>

#include "base/ExclusiveLock.h"
#include "base/ProbeWatch.h"
#include "settings/SettingsStore.h"
#include "settings/WholeFile.h"

// A key whose working copy is made (or known absent) for this library: from now on the
// working folder tells what it is. `large`: a file over the limit, the shared place's.
struct OwnFile {
    FilePath path;  // its key, shared file and place
    // Also set for a file that could not be copied or read back at its first touch, so it need not
    // be large. Prepare answers such a key with the shared file from then on.
    bool large;
    OwnFile* next;
};

// Something the DSP opened on a working copy.
struct OwnOpen {
    OpenKind kind;
    uintptr_t id;
    // Part of the identity along with kind and id: two runtimes can each hand out the same
    // descriptor number, and TakeOpen must not mix them up.
    int runtime;
    // Makes Capture write the shared file even when the bytes come out equal to the store's.
    bool creates;
    // The working copy's state before the open; Capture compares it with the state at the close to
    // see whether the file was written to.
    FileStamp before;
    WideText mirror;
    FilePath found;
    OwnOpen* next;
};

// A listing handed out: its entries, and the next one to hand.
struct OwnFind {
    Buffer<WIN32_FIND_DATAW> entries;
    // Starts at 0, but FindFirst sets it to 1, having handed out entry 0 itself.
    size_t next = 0;
    OwnFind* link = nullptr;
};

namespace {

// Counts across all libraries in the process, so each gets a working folder with a number of its
// own; the first is 1.
volatile LONG gWorkingFolders = 0;

// 259 units. MirrorOf accepts only paths shorter than this, so a working copy's path fits in
// MAX_PATH with its terminator.
constexpr size_t kMirrorRoom = MAX_PATH - 1;

bool IsFolder(const wchar_t* path) {
    const DWORD a = GetFileAttributesW(path);
    // The failure value has all its bits set, the directory bit among them, so without the first
    // test a missing path would pass for a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder or a missing path leaves the stamp at its defaults, which Capture reads as no file
// being there.
FileStamp StampOf(const wchar_t* path) {
    FileStamp s;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &a) &&
        !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        s.exists = true;
        s.written = a.ftLastWriteTime;
        s.size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    }
    return s;
}

// Whether `key` lies below `folder` (a key too); `rest` is where its part below begins.
bool Below(const wchar_t* key, const wchar_t* folder, size_t folderLength, size_t* rest) {
    // Strictly longer, so a key does not lie below itself. With the folder "a\b" (3 units), the
    // key "a\b\c" gives a rest of 4, while "a\bc" is refused by InFolder for want of the
    // backslash.
    const size_t n = wcslen(key);
    return n > folderLength && InFolder(key, n, folder, folderLength, rest);
}

// The shared path of `key`'s first `n` units: its place's folder and the same rest.
void SharedOf(const FilePath& p, size_t n, WideText& out) {
    const wchar_t* key = p.key.c_str();
    size_t tag = 0;
    while (tag < n && key[tag] != L'\\') ++tag;
    out.Add(p.root.c_str()).Add(key + tag, n - tag);
}

// Removes `folder` and everything in it (the working folder: no links are made there).
void RemoveTree(WideText& folder, int depth) {
    // One text buffer serves the whole recursion: each level cuts it back to this length before
    // adding the next name, and once more before removing its own folder.
    const size_t length = folder.size();
    folder.Add(L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = folder.ok() ? FindFirstFileW(folder.c_str(), &found) : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
            folder.Truncate(length);
            folder.Add(L'\\').Add(found.cFileName);
            const DWORD a = found.dwFileAttributes;
            // A folder that is a reparse point is removed as an entry and not entered, so nothing
            // at its target is deleted.
            if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (depth < 64) RemoveTree(folder, depth + 1);
            } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(folder.c_str());
            } else {
                // DeleteFileW refuses read-only files, and CopyFileW passes that attribute on from
                // a shared file to its working copy.
                if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(folder.c_str());
            }
        } while (FindNextFileW(find, &found));
        // Closed before the folder is removed, since an open search on a folder holds up its
        // removal.
        FindClose(find);
    }
    folder.Truncate(length);
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

// ---- the library's files ----

OwnFiles* OwnFiles::Create(SettingsStore* store, const wchar_t* chosen, const wchar_t* mapped) {
    // Gives null without a store, without memory or when the places cannot be prepared. The
    // reference on the store is taken last, so the failure paths have none to give back.
    if (!store) return nullptr;
    OwnFiles* f = new (std::nothrow) OwnFiles();
    if (!f) return nullptr;
    if (!f->places_.Prepare(chosen, mapped)) {
        delete f;
        return nullptr;
    }
    store->AddRef();
    f->store_ = store;
    return f;
}

// Frees the records and lets the store go, but captures nothing: End has to run first if files
// still open are to reach the store.
OwnFiles::~OwnFiles() {
    while (touched_) {
        OwnFile* next = touched_->next;
        delete touched_;
        touched_ = next;
    }
    while (opens_) {
        OwnOpen* next = opens_->next;
        delete opens_;
        opens_ = next;
    }
    while (finds_) {
        OwnFind* next = finds_->link;
        delete finds_;
        finds_ = next;
    }
    if (store_) store_->Release();
}

void OwnFiles::Destroy() {
    delete this;
}

void OwnFiles::End() {
    ExclusiveLock hold(lock_);
    if (ended_) return;
    // Set before the captures. From here a new Use no longer gets a working copy, and Closed drops
    // its record without capturing.
    ended_ = true;
    // What the DSP left open: as if it closed it now.
    while (opens_) {
        OwnOpen* o = opens_;
        opens_ = o->next;
        Capture(o->found.key.c_str(), o->mirror.c_str(), o->found, o->creates, o->before, false);
        delete o;
    }
    // Any other change the DSP made to a working copy (through a handle it duplicated, say):
    // its bytes, when they differ from the store's.
    for (const OwnFile* f = touched_; f; f = f->next) {
        const wchar_t* key = f->path.key.c_str();
        WideText mirror;
        // A large file is the shared place's, so there is no working copy to read.
        if (f->large || !MirrorOf(key, mirror)) continue;
        const FileStamp now = StampOf(mirror.c_str());
        // Passing the present stamp as `before`, with onlyChanges true, leaves the bytes alone to
        // decide: an unchanged file is not written to the shared place again. Absent names are
        // passed over, since a touched key may be a folder or a file known to be missing. Capture
        // may still call Touch here, but the key is already listed, so only its flag changes and
        // the walk stays valid.
        if (now.exists) Capture(key, mirror.c_str(), f->path, false, now, true);
    }
    if (working_.size()) RemoveTree(working_, 0);
}

bool OwnFiles::EnsureWorking() {
    if (working_.size()) return true;
    if (workingTried_) return false;
    // Tried once only: after a failure each later Use falls back to the shared files without
    // trying to make folders again.
    workingTried_ = true;
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return false;
    WideText w;
    w.Add(temp, n);
    if (w.c_str()[w.size() - 1] != L'\\') w.Add(L'\\');
    wchar_t pid[16], serial[16];
    swprintf(pid, 16, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    swprintf(serial, 16, L"%ld", static_cast<long>(InterlockedIncrement(&gWorkingFolders)));
    const wchar_t* const parts[] = {L"Quillon", pid, L"files", serial};
    // Makes the folders one level at a time, as CreateDirectoryW needs the parent to exist, giving
    // for instance "Quillon\1234\files\1" below the temporary folder. The outer levels are shared
    // within the process, so one that already exists is no failure.
    for (const wchar_t* part : parts) {
        if (part != parts[0]) w.Add(L'\\');
        w.Add(part);
        // Keeps the working folder to at most 129 units (259 / 2), which leaves the other half of
        // the room for keys.
        if (!w.ok() || w.size() > kMirrorRoom / 2) return false;
        if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    // Set only when the whole chain exists, because a non-empty working_ is what tells the other
    // methods that the folder is there.
    working_.Add(w.c_str());
    return working_.ok();
}

bool OwnFiles::MirrorOf(const wchar_t* key, WideText& out) const {
    out.Clear();
    out.Add(working_.c_str()).Add(L'\\').Add(key);
    // A key too long for the room gives false, and the Use then falls back to the shared file.
    return out.ok() && out.size() < kMirrorRoom;
}

OwnFile* OwnFiles::Touched(const wchar_t* key) const {
    for (OwnFile* f = touched_; f; f = f->next) {
        if (SameText(f->path.key.c_str(), key)) return f;
    }
    return nullptr;
}

// Notes the key's first n units as prepared, so that a parent folder can be noted from the path of
// a file below it. A key already listed only has its flag changed, which keeps one record for each
// key.
void OwnFiles::Touch(const FilePath& p, size_t n, bool large) {
    WideText key;
    key.Add(p.key.c_str(), n);
    if (OwnFile* f = Touched(key.c_str())) {
        f->large = large;
        return;
    }
    OwnFile* f = new (std::nothrow) OwnFile{{}, large, touched_};
    if (!f) return;
    f->path.key.Add(key.c_str());
    // The record gets the shared path of the shortened key and not p.full, which belongs to the
    // whole key.
    SharedOf(p, n, f->path.full);
    f->path.root.Add(p.root.c_str());
    if (!key.ok() || !f->path.key.ok() || !f->path.full.ok() || !f->path.root.ok()) {
        delete f;
        return;
    }
    touched_ = f;
}

// Answers for the effect first and the disk second. A live entry below the folder proves it at
// once; a live folder entry comes next and outweighs a gone mark or a file of the same name; only
// when the store is silent does the shared folder decide.
bool OwnFiles::FolderExists(const wchar_t* key, const wchar_t* shared) {
    const size_t n = wcslen(key);
    {
        StoreLock hold(*store_);
        bool made = false, gone = false;
        for (const SettingsSection* s = store_->table().first(); s; s = s->next) {
            if (s->kind != SettingsKind::kFile && s->kind != SettingsKind::kFolder) continue;
            size_t rest;
            if (!s->gone && Below(s->name, key, n, &rest)) return true;
            if (SameText(s->name, key)) {
                if (s->kind == SettingsKind::kFile) {
                    gone = gone || !s->gone;  // a file of the effect's own has that name
                } else {
                    made = !s->gone;
                    gone = gone || s->gone;
                }
            }
        }
        if (made) return true;
        if (gone) return false;
    }
    // A key without a backslash is just a place's tag; it counts as existing even if its folder is
    // not on disk, so files can be made in it.
    if (!wcschr(key, L'\\')) return true;  // a place itself
    return IsFolder(shared);
}

bool OwnFiles::PrepareFolder(const wchar_t* key, size_t n, const FilePath& p) {
    WideText k, mirror, shared;
    k.Add(key, n);
    if (!k.ok() || !MirrorOf(k.c_str(), mirror)) return false;
    // Already prepared: the DSP may have made or removed the folder since, so the working folder
    // is asked and not the store.
    if (Touched(k.c_str())) return IsFolder(mirror.c_str());
    SharedOf(p, n, shared);
    const bool exists = shared.ok() && FolderExists(k.c_str(), shared.c_str());
    if (exists && !CreateDirectoryW(mirror.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    // A folder found missing is noted too, so later calls go by the working folder and a shared
    // folder appearing afterwards does not show through.
    Touch(p, n, false);
    return exists;
}

// Settles one key: kOwn means the call goes to the working copy, present or not, and kShared that
// it goes to the shared file. Needs lock_ held and the working folder made.
OwnFiles::Prepared OwnFiles::Prepare(const FilePath& p, const WideText& mirror, bool asFolder) {
    const wchar_t* key = p.key.c_str();
    // Its folders first, from the place down; one the effect does not have leaves the
    // working copy's folder missing too, so the DSP's call fails as on a real file.
    for (size_t at = 0; key[at]; ++at) {
        // For "T\a\b.ini" this prepares "T" and then "T\a"; the last part is left to the code
        // below.
        if (key[at] == L'\\' && !PrepareFolder(key, at, p)) return Prepared::kOwn;
    }
    // The working copy must not be filled a second time, since it may hold changes the store has
    // not yet seen.
    if (const OwnFile* f = Touched(key)) return f->large ? Prepared::kShared : Prepared::kOwn;
    if (asFolder) {
        // The result does not matter here: for a missing folder the DSP's call still goes to the
        // working folder, where it can fail, or create the folder.
        PrepareFolder(key, p.key.size(), p);
        return Prepared::kOwn;
    }
    // The store's file, or its folder.
    Buffer<uint8_t> bytes;
    bool stored = false, storedGone = false, folder = false;
    {
        StoreLock hold(*store_);
        const size_t n = p.key.size();
        for (const SettingsSection* s = store_->table().first(); s; s = s->next) {
            if (s->kind != SettingsKind::kFile && s->kind != SettingsKind::kFolder) continue;
            size_t rest;
            if (SameText(s->name, key)) {
                if (s->kind == SettingsKind::kFolder) {
                    folder = folder || !s->gone;
                } else {
                    stored = true;
                    storedGone = s->gone;
                    // The bytes are copied out under the store's lock, because the section may
                    // change as soon as it is released. A live section without a value gives an
                    // empty file.
                    if (!s->gone && s->values) bytes.Append(s->values->data, s->values->size);
                }
            } else if (!s->gone && Below(s->name, key, n, &rest)) {
                // An entry below this key shows that the key itself is a folder, even if no folder
                // entry was recorded for it.
                folder = true;
            }
        }
    }
    if (stored && !storedGone) {
        if (!bytes.ok() || !WriteWholeFile(mirror.c_str(), bytes.data(), bytes.size())) {
            // Not noted as touched, so the next call on this key tries the store's bytes again.
            return Prepared::kShared;
        }
        Touch(p, p.key.size(), false);
        return Prepared::kOwn;
    }
    // Here `stored` can only mean a file marked gone, since a live one has returned above.
    // Otherwise the name must be missing both from the store and from the shared place.
    if (stored || (!folder && !IsFolder(p.full.c_str()) &&
                   GetFileAttributesW(p.full.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        // Gone for this effect, or, touched for the first time, absent from the shared
        // place too: noted so, and the working copy is absent as well.
        if (!stored) {
            StoreLock hold(*store_);
            if (SettingsSection* s =
                    store_->table().Add(SettingsKind::kFile, nullptr, key)) {
                // The mark outlasts this run: a file that something else later puts at the shared
                // path stays unseen by this effect.
                s->gone = true;
                store_->Changed();
            }
        }
        Touch(p, p.key.size(), false);
        return Prepared::kOwn;
    }
    if (folder || IsFolder(p.full.c_str())) {
        PrepareFolder(key, p.key.size(), p);
        return Prepared::kOwn;
    }
    // The first touch of a shared file: the effect takes a copy, when it is small enough.
    WIN32_FILE_ATTRIBUTE_DATA a;
    const bool small = GetFileAttributesExW(p.full.c_str(), GetFileExInfoStandard, &a) &&
                       a.nFileSizeHigh == 0 && a.nFileSizeLow <= kLargestOwnFile;
    Buffer<char> copied;
    // The bytes for the store are read from the working copy, not from the shared file again, so
    // both hold the same content even if the shared file changes in between.
    if (!small || !CopyFileW(p.full.c_str(), mirror.c_str(), FALSE) ||
        !ReadWholeFile(mirror.c_str(), kLargestOwnFile, copied)) {
        // Clears away what a partly successful copy left behind, then notes the key as the shared
        // place's so the copy is not tried at every call.
        DeleteFileW(mirror.c_str());
        Touch(p, p.key.size(), true);
        return Prepared::kShared;
    }
    {
        StoreLock hold(*store_);
        SettingsSection* s = store_->table().Add(SettingsKind::kFile, nullptr, key);
        if (s && SettingsTable::SetValue(s, L"", REG_BINARY, copied.data(),
                                         static_cast<uint32_t>(copied.size()))) {
            store_->Changed();
        } else if (s) {
            // A section left without its value would be taken for a live, empty file the next time
            // the library is loaded.
            store_->table().Remove(s);
        }
    }
    Touch(p, p.key.size(), false);
    return Prepared::kOwn;
}

void OwnFiles::WriteShared(const FilePath& p, const char* bytes, size_t n) {
    // A probe keeps the DSP's writes in the store alone (see ProbeWatch.h).
    if (!SharedSettingsWritable()) return;
    // The folders between the place and the file, as the DSP made them for itself.
    WideText folder;
    const wchar_t* key = p.key.c_str();
    for (size_t at = 0; key[at]; ++at) {
        if (key[at] != L'\\' || !wcschr(key + at + 1, L'\\')) continue;
        folder.Clear();
        // For "T\a\b.ini" the first backslash leads to the next one at 3 and so to the folder "a"
        // below the root; the last backslash has none after it and is skipped. Parents come before
        // children, and a folder that already exists merely makes CreateDirectoryW fail, which is
        // ignored.
        SharedOf(p, wcschr(key + at + 1, L'\\') - key, folder);
        if (folder.ok()) CreateDirectoryW(folder.c_str(), nullptr);
    }
    WriteWholeFile(p.full.c_str(), bytes, n);
}

// Brings the store, and where needed the shared file, in line with the working copy. Runs with
// lock_ held; `before` is the stamp from before the DSP's open, and onlyChanges lets nothing but
// differing bytes reach the shared file.
void OwnFiles::Capture(const wchar_t* key, const wchar_t* mirror, const FilePath& p, bool creates,
                       const FileStamp& before, bool onlyChanges) {
    const FileStamp now = StampOf(mirror);
    if (!now.exists) {
        // Deleted through its handle (FILE_FLAG_DELETE_ON_CLOSE), or moved away: gone here.
        if (IsFolder(mirror)) return;
        StoreLock hold(*store_);
        SettingsSection* s = store_->table().Find(SettingsKind::kFile, nullptr, key);
        if (!s) s = store_->table().Add(SettingsKind::kFile, nullptr, key);
        if (s && !s->gone) {
            SettingsTable::ClearValues(s);
            // The section is kept and marked, not removed: without it the next load would copy the
            // shared file in again. The shared file itself is left alone.
            s->gone = true;
            store_->Changed();
        }
        return;
    }
    const bool changedStamp = !before.exists || before.size != now.size ||
                              CompareFileTime(&before.written, &now.written) != 0;
    Buffer<char> bytes;
    if (now.size > kLargestOwnFile || !ReadWholeFile(mirror, kLargestOwnFile, bytes)) {
        // Grown past the limit: the file is the shared place's from now on.
        if (now.size > kLargestOwnFile) {
            if (SharedSettingsWritable()) CopyFileW(mirror, p.full.c_str(), FALSE);
            {
                StoreLock hold(*store_);
                if (SettingsSection* s = store_->table().Find(SettingsKind::kFile, nullptr, key)) {
                    // With the section gone the store no longer claims the file, so the next load
                    // looks at the shared one afresh.
                    store_->table().Remove(s);
                    store_->Changed();
                }
            }
            DeleteFileW(mirror);
            Touch(p, p.key.size(), true);
        }
        // A working copy within the limit that could not be read leaves the store as it was.
        return;
    }
    bool same = false;
    {
        StoreLock hold(*store_);
        SettingsSection* s = store_->table().Find(SettingsKind::kFile, nullptr, key);
        // The size is compared first, so memcmp reads no further than either block, and it is not
        // called for empty content.
        same = s && !s->gone && s->values && s->values->size == bytes.size() &&
               (bytes.size() == 0 || memcmp(s->values->data, bytes.data(), bytes.size()) == 0);
        if (!same) {
            if (!s) s = store_->table().Add(SettingsKind::kFile, nullptr, key);
            if (s && SettingsTable::SetValue(s, L"", REG_BINARY, bytes.data(),
                                             static_cast<uint32_t>(bytes.size()))) {
                // A file that had been marked gone and was made again counts as present once its
                // new bytes are stored.
                s->gone = false;
                store_->Changed();
            }
        }
    }
    // Written when its bytes or its time changed, or the open made it anew.
    if (!same || (!onlyChanges && (creates || changedStamp))) {
        WriteShared(p, bytes.data(), bytes.size());
    }
}

// ---- one call ----

OwnFiles::Use::Use(OwnFiles& files, const wchar_t* path, bool asFolder)
    : files_(files), dsp_(path) {
    // Not one of the effect's own files: no lock is taken and path() hands back what the DSP
    // passed.
    if (!files.places_.Find(path, found_) || !found_.own()) return;
    // A call on two paths (a move) holds the lock once, for both.
    if (files_.holder_ != GetCurrentThreadId()) {
        AcquireSRWLockExclusive(&files_.lock_);
        files_.holder_ = GetCurrentThreadId();
        locked_ = true;
    }
    if (files_.ended_ || !files_.EnsureWorking() || !files_.MirrorOf(found_.key.c_str(), mirror_)) {
        return;
    }
    own_ = files_.Prepare(found_, mirror_, asFolder) == Prepared::kOwn;
    // The shared file needs no guard from here, so other threads need not wait during the DSP's
    // call. A later Use on this thread then takes the lock for itself.
    if (!own_) Unlock();
}

OwnFiles::Use::~Use() {
    Unlock();
}

void OwnFiles::Use::Unlock() {
    if (!locked_) return;
    locked_ = false;
    // Cleared while the lock is still held; afterwards it could wipe out the id of the next
    // holder.
    files_.holder_ = 0;
    ReleaseSRWLockExclusive(&files_.lock_);
}

bool OwnFiles::Use::moved() const {
    // True when the path has a key but the call goes to the shared file, for which path() gives
    // the full spelling and not the DSP's.
    return !own_ && found_.key.size() > 0;
}

const wchar_t* OwnFiles::Use::path() const {
    if (own_) return mirror_.c_str();
    // The shared file: as the DSP spelt it, or in the original's folder for a private copy's.
    if (found_.full.size() && found_.key.size()) return found_.full.c_str();
    return dsp_;
}

// To be taken before the DSP's open, which may itself empty or create the file, and passed on to
// Opened as `before`.
FileStamp OwnFiles::Use::Stamp() const {
    return own_ ? StampOf(mirror_.c_str()) : FileStamp{};
}

void OwnFiles::Use::Opened(OpenKind kind, uintptr_t id, int runtime, bool writes, bool creates,
                           const FileStamp& before) {
    // Opens that only read leave nothing to capture, so they get no record and TakeOpen finds none
    // for them.
    if (!own_ || !writes) return;
    OwnOpen* o = new (std::nothrow) OwnOpen{kind, id, runtime, creates, before, {}, {}, nullptr};
    if (!o) return;  // its bytes still reach the store when the library is let go (End)
    o->mirror.Add(mirror_.c_str());
    o->found.full.Add(found_.full.c_str());
    o->found.key.Add(found_.key.c_str());
    o->found.root.Add(found_.root.c_str());
    // Put at the front, so that TakeOpen meets the newest record first if an id was used again.
    o->next = files_.opens_;
    files_.opens_ = o;
}

void OwnFiles::Use::Deleted() {
    if (!own_) return;
    StoreLock hold(*files_.store_);
    SettingsTable& t = files_.store_->table();
    SettingsSection* s = t.Find(SettingsKind::kFile, nullptr, found_.key.c_str());
    if (!s) s = t.Add(SettingsKind::kFile, nullptr, found_.key.c_str());
    if (s) {
        SettingsTable::ClearValues(s);
        // Marked rather than removed, as in Capture, so the shared file does not come back for
        // this effect at the next load. Only the store is changed here, not the working copy.
        s->gone = true;
        files_.store_->Changed();
    }
}

void OwnFiles::Use::FolderMade() {
    if (!own_) return;
    StoreLock hold(*files_.store_);
    SettingsTable& t = files_.store_->table();
    SettingsSection* s = t.Find(SettingsKind::kFolder, nullptr, found_.key.c_str());
    if (!s) s = t.Add(SettingsKind::kFolder, nullptr, found_.key.c_str());
    if (s) {
        // Lifts an earlier gone mark; FolderExists then reports the folder even if the shared
        // place has none.
        s->gone = false;
        files_.store_->Changed();
    }
}

void OwnFiles::Use::FolderRemoved() {
    if (!own_) return;
    StoreLock hold(*files_.store_);
    SettingsTable& t = files_.store_->table();
    SettingsSection* s = t.Find(SettingsKind::kFolder, nullptr, found_.key.c_str());
    if (!s) s = t.Add(SettingsKind::kFolder, nullptr, found_.key.c_str());
    if (s) {
        // The mark hides a shared folder of the same name, as long as no live entry lies below it.
        s->gone = true;
        files_.store_->Changed();
    }
}

void OwnFiles::Use::Written() {
    // With `creates` true and an empty stamp the shared file is written whatever the store held,
    // even the same bytes.
    if (own_) files_.Capture(found_.key.c_str(), mirror_.c_str(), found_, true, FileStamp{}, false);
}

bool OwnFiles::Use::FolderEmpty() {
    if (!own_) return true;
    Buffer<WIN32_FIND_DATAW> entries;
    // Asks Listing and not the working folder, which lacks the shared files the effect has not
    // touched yet; a folder could look empty there and still hold some.
    files_.Listing(found_, mirror_, L"*", FindExInfoBasic, FindExSearchNameMatch, 0, entries);
    for (size_t i = 0; i < entries.size(); ++i) {
        const wchar_t* name = entries.data()[i].cFileName;
        if (wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0) return false;
    }
    return true;
}

// ---- what the DSP has open ----

OwnOpen* OwnFiles::TakeOpen(OpenKind kind, uintptr_t id, int runtime) {
    ExclusiveLock hold(lock_);
    for (OwnOpen** p = &opens_; *p; p = &(*p)->next) {
        OwnOpen* o = *p;
        if (o->kind == kind && o->id == id && o->runtime == runtime) {
            *p = o->next;
            return o;
        }
    }
    return nullptr;
}

void OwnFiles::Closed(OwnOpen* o) {
    if (!o) return;
    {
        ExclusiveLock hold(lock_);
        // If End ran after TakeOpen, the working folder has been removed, and a capture now would
        // mark the file as gone. End's pass over the touched keys has already dealt with its
        // bytes.
        if (!ended_) {
            Capture(o->found.key.c_str(), o->mirror.c_str(), o->found, o->creates, o->before,
                    false);
        }
    }
    delete o;
}

// ---- listings ----

void OwnFiles::Listing(const FilePath& folder, const WideText& mirror, const wchar_t* pattern,
                       FINDEX_INFO_LEVELS level, FINDEX_SEARCH_OPS search, DWORD flags,
                       Buffer<WIN32_FIND_DATAW>& out) {
    const wchar_t* key = folder.key.c_str();
    const size_t n = folder.key.size();
    // The store's files and folders in it get their working copies first.
    Buffer<wchar_t> children;  // each name with its terminator
    {
        // Only names are gathered under the store's lock, because Prepare takes that lock itself
        // and may add to the table being walked. Entries marked gone are included on purpose:
        // preparing them notes them as touched, which hides their shared files below.
        StoreLock hold(*store_);
        for (const SettingsSection* s = store_->table().first(); s; s = s->next) {
            size_t rest;
            if ((s->kind != SettingsKind::kFile && s->kind != SettingsKind::kFolder) ||
                !Below(s->name, key, n, &rest)) {
                continue;
            }
            const wchar_t* child = s->name + rest;
            const wchar_t* end = wcschr(child, L'\\');
            // Only the first part below the folder counts: for the folder "T", the entry
            // "T\sub\a.ini" gives "sub". The same name may come up more than once; the later ones
            // find it already touched.
            const size_t k = end ? static_cast<size_t>(end - child) : wcslen(child);
            children.Append(child, k);
            children.Push(0);
        }
    }
    for (size_t at = 0; at < children.size(); at += wcslen(children.data() + at) + 1) {
        FilePath item;
        item.key.Add(key).Add(L'\\').Add(children.data() + at);
        item.full.Add(folder.full.c_str()).Add(L'\\').Add(children.data() + at);
        item.root.Add(folder.root.c_str());
        WideText itemMirror;
        if (item.key.ok() && item.full.ok() && item.root.ok() &&
            MirrorOf(item.key.c_str(), itemMirror)) {
            Prepare(item, itemMirror, false);
        }
    }
    auto list = [&](const wchar_t* in, bool shared) {
        WideText spec;
        spec.Add(in).Add(L'\\').Add(pattern);
        if (!spec.ok()) return;
        WIN32_FIND_DATAW d;
        HANDLE h = ::FindFirstFileExW(spec.c_str(), level, &d, search, nullptr, flags);
        if (h == INVALID_HANDLE_VALUE) return;
        do {
            bool skip = false;
            for (size_t i = 0; i < out.size() && !skip; ++i) {
                // The working folder is listed first, so the effect's own version of a name wins,
                // and "." and ".." appear once.
                skip = SameText(out.data()[i].cFileName, d.cFileName);
            }
            if (shared && !skip) {
                // A name the effect has touched is its own, present or not.
                WideText childKey;
                childKey.Add(key).Add(L'\\').Add(d.cFileName);
                skip = Touched(childKey.c_str()) != nullptr;
            }
            if (!skip) out.Push(d);
        } while (::FindNextFileW(h, &d));
        ::FindClose(h);
    };
    list(mirror.c_str(), false);
    // A folder that the store says is gone shows nothing of the shared one.
    if (FolderExists(key, folder.full.c_str()) && IsFolder(folder.full.c_str())) {
        list(folder.full.c_str(), true);
    }
}

bool OwnFiles::IsFind(HANDLE h) {
    // FindFirst hands out a record's address plus 1. Such records are aligned to at least 4, so
    // the low two bits read 1, while kernel handles are multiples of 4 and INVALID_HANDLE_VALUE
    // gives 3. Needs no lock, but tells only the form; FindOf checks that the record is in the
    // list.
    return (reinterpret_cast<uintptr_t>(h) & 3) == 1;
}

OwnFind* OwnFiles::FindOf(HANDLE h) const {
    for (OwnFind* f = finds_; f; f = f->link) {
        if (reinterpret_cast<uintptr_t>(f) + 1 == reinterpret_cast<uintptr_t>(h)) return f;
    }
    return nullptr;
}

HANDLE OwnFiles::FindFirst(Use& folder, const wchar_t* pattern, FINDEX_INFO_LEVELS level,
                           FINDEX_SEARCH_OPS search, DWORD flags, WIN32_FIND_DATAW* data) {
    // Held by `folder` already.
    if (!IsFolder(folder.path())) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    OwnFind* f = new (std::nothrow) OwnFind();
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    WideText mirror;
    mirror.Add(folder.path());
    // The whole listing is taken now, so files made or deleted later do not change what FindNext
    // hands out.
    Listing(folder.found(), mirror, pattern, level, search, flags, f->entries);
    if (f->entries.size() == 0 || !f->entries.ok()) {
        delete f;
        // Set after the delete, so that freeing the record cannot overwrite the error the DSP will
        // read.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    *data = f->entries.data()[0];
    f->next = 1;
    f->link = finds_;
    finds_ = f;
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(f) + 1);
}

// Takes the lock itself, unlike FindFirst, since no Use is alive between the steps of a listing.
// At the end of the entries the record stays until FindClose.
bool OwnFiles::FindNext(HANDLE h, WIN32_FIND_DATAW* data) {
    ExclusiveLock hold(lock_);
    OwnFind* f = FindOf(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (f->next >= f->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    *data = f->entries.data()[f->next++];
    return true;
}

// Searches the list by the handle's value and does not follow it as a pointer, so a handle closed
// twice gives an error instead of touching freed memory.
bool OwnFiles::FindClose(HANDLE h) {
    ExclusiveLock hold(lock_);
    for (OwnFind** p = &finds_; *p; p = &(*p)->link) {
        if (reinterpret_cast<uintptr_t>(*p) + 1 == reinterpret_cast<uintptr_t>(h)) {
            OwnFind* f = *p;
            *p = f->link;
            delete f;
            return true;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}
