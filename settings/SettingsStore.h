// One effect's DSP settings store: its id, its table of settings (SettingsTable.h) and the
// file that keeps them on this machine, %APPDATA%\Quillon\Settings\<id in hex>.ini.
//
// Ownership: reference-counted. The effect's slot holds one reference; so do the served
// imports of the library it runs (ImportRedirect.h) and every registry key the DSP has open,
// which may outlive the effect by a call in flight on a thread of the DSP's own.
//
// Ids: 8 random bytes. An id is live while a store holds it: in this process (the list of
// stores) and, once it has been written into a record, on this machine (a named mutex,
// "Local\Quillon settings <hex>"), so two live effects, in one host or in two, never write
// one file. (A new random id is nobody's yet: making the mutex, a round trip to the system,
// waits until a record names it.)
//
// Locks: `lock()` guards the table, held only for short work in memory: never while a DSP is
// called, a DSP's memory is touched or a file is read or written. Flush has a lock of its own,
// taken by the threads that flush (never the audio thread, never the served functions). No
// slot lock is ever taken here.
//
// Files: the served functions never write the file. They mark the store changed, and its
// owner brings the file up to date on a thread that is not the audio thread (after the
// DSP's entries return, in GetState, when the DSP is unloaded, when the effect goes). A store
// that never held anything writes no file.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/ExclusiveLock.h"
#include "settings/SettingsTable.h"

constexpr size_t kSettingsIdBytes = 8;

struct SettingsId {
    uint8_t bytes[kSettingsIdBytes];
    bool operator==(const SettingsId& o) const {
        return memcmp(bytes, o.bytes, kSettingsIdBytes) == 0;
    }
};

class SettingsStore {
public:
    // A store of its own under a new random id, empty. Null when memory ran out. [ui thread]
    static SettingsStore* CreateFresh();
    // The store for an effect restored from a record naming `id`, whose settings block
    // gave `fromRecord` (null: none, or one that did not check), while the effect holds
    // `current` (may be null). In this order:
    //  - `current` itself when it holds `id` (a reference added);
    //  - the store for `id` when no live effect holds it: from its file on this machine, or
    //    else from `fromRecord`, which then makes the file;
    //  - when another live effect holds `id` (a host that duplicated a track): a new id, with
    //    a copy of that store (the live one in this process, else its file, else
    //    `fromRecord`).
    // Reads a file; takes no slot lock. Null when memory ran out. [ui thread]
    static SettingsStore* ForRecord(const SettingsId& id, const SettingsTable* fromRecord,
                                    SettingsStore* current);

    void AddRef();
    void Release();  // the last one frees the store, without writing its file [any thread]

    const SettingsId& id() const { return id_; }
    // The table, for the caller holding `lock()`; after changing it the caller calls
    // Changed() (still holding the lock).
    SRWLOCK& lock() { return lock_; }
    SettingsTable& table() { return table_; }
    void Changed() { ++changes_; }

    // The settings as the record's text, taken under the lock. [any thread]
    bool Snapshot(Buffer<char>& text, uint32_t* items);
    // How many times the settings changed: a number that differs whenever they did. [any
    // thread]
    uint32_t Changes();
    // Replaces the settings by those `text` holds (the record's text, as Snapshot gives it),
    // which count `items` sections and values; a change when they differ. False, with
    // nothing changed, when the text does not read back whole. [any thread]
    bool Replace(const char* text, size_t length, uint32_t items);
    // The id is about to be written into a record: from now on other processes know it is
    // live. [ui thread]
    void Publish();
    // Writes the file when the settings changed since it was last written. [ui thread, or
    // any thread but the audio thread]
    void Flush();

    // The file of the store with `id` (no such file may exist). [any thread]
    static bool FilePath(const SettingsId& id, WideText& path);

private:
    SettingsStore() = default;
    ~SettingsStore();

    // Takes `id` for this store: false when a live store has it here, or (`named`) in
    // another process.
    bool Claim(const SettingsId& id, bool named);
    // A random id nobody holds.
    bool ClaimFresh();
    // The file of this store's id into the table; false when there is none or it is malformed.
    bool LoadFile(const SettingsId& id);

    volatile LONG refs_ = 1;
    SettingsId id_ = {};
    HANDLE live_ = nullptr;  // the id's named mutex
    bool listed_ = false;    // in the process's list of live stores
    SRWLOCK lock_ = SRWLOCK_INIT;
    SettingsTable table_;
    uint32_t changes_ = 0;  // under lock_
    uint32_t written_ = 0;  // the count of changes the file holds; under lock_
    SRWLOCK flushLock_ = SRWLOCK_INIT;
    SettingsStore* next_ = nullptr;  // in the list of live stores

    friend struct LiveStores;
};

// Holds a store's lock.
class StoreLock : public ExclusiveLock {
public:
    explicit StoreLock(SettingsStore& store) : ExclusiveLock(store.lock()) {}
};
