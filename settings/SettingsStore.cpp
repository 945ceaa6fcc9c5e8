#include "settings/SettingsStore.h"

#include <cwchar>

#include "settings/SettingsFolder.h"
#include "settings/WholeFile.h"

// RtlGenRandom, advapi32's random source.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// The process's live stores, by id. Guarded by gLiveLock, held for list work and the named
// mutex's creation only.
struct LiveStores {
    static SettingsStore* first;

    static bool Holds(const SettingsId& id) {
        for (SettingsStore* s = first; s; s = s->next_) {
            if (s->id_ == id) return true;
        }
        return false;
    }
    static void Unlink(SettingsStore* store) {
        for (SettingsStore** p = &first; *p; p = &(*p)->next_) {
            if (*p == store) {
                *p = store->next_;
                return;
            }
        }
    }
    // The live store holding `id`, with a reference added; null when none is.
    static SettingsStore* Find(const SettingsId& id);
};

namespace {

SRWLOCK gLiveLock = SRWLOCK_INIT;

const char kFileComment[] =
    "; Quillon: the settings of one effect's Winamp DSP (see Quillon's README). Quillon.ae "
    "rewrites this file while the effect runs.";

// The largest store file read back; a bigger one is not a store of this module's.
constexpr DWORD kLargestFile = 16u << 20;

void HexOf(const SettingsId& id, wchar_t out[2 * kSettingsIdBytes + 1]) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    for (size_t i = 0; i < kSettingsIdBytes; ++i) {
        out[2 * i] = kHex[id.bytes[i] >> 4];
        out[2 * i + 1] = kHex[id.bytes[i] & 15];
    }
    out[2 * kSettingsIdBytes] = 0;
}

SettingsId RandomId() {
    SettingsId id = {};
    if (!SystemFunction036(id.bytes, sizeof id.bytes)) {
        // No random source: the time, the process and the thread, which still differ
        // between any two effects made here.
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        static volatile LONG made = 0;
        const uint64_t mix = static_cast<uint64_t>(t.QuadPart) * 0x9E3779B97F4A7C15ull ^
                             (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                             static_cast<uint64_t>(InterlockedIncrement(&made));
        memcpy(id.bytes, &mix, sizeof id.bytes);
    }
    return id;
}

}  // namespace

SettingsStore* LiveStores::first = nullptr;

SettingsStore* LiveStores::Find(const SettingsId& id) {
    ExclusiveLock hold(gLiveLock);
    for (SettingsStore* s = first; s; s = s->next_) {
        if (!(s->id_ == id)) continue;
        // Not one whose last reference is going: it is about to leave the list.
        for (LONG refs = s->refs_; refs > 0; refs = s->refs_) {
            if (InterlockedCompareExchange(&s->refs_, refs + 1, refs) == refs) return s;
        }
    }
    return nullptr;
}

SettingsStore* SettingsStore::CreateFresh() {
    SettingsStore* s = new (std::nothrow) SettingsStore();
    if (s && !s->ClaimFresh()) {
        s->Release();
        return nullptr;
    }
    return s;
}

SettingsStore* SettingsStore::ForRecord(const SettingsId& id, const SettingsTable* fromRecord,
                                        SettingsStore* current) {
    if (current && current->id_ == id) {
        current->AddRef();
        return current;
    }
    SettingsStore* s = new (std::nothrow) SettingsStore();
    if (!s) return nullptr;
    if (s->Claim(id, true)) {
        // The store for the id: its file on this machine, or else the record's block, which
        // makes the file again.
        if (!s->LoadFile(id) && fromRecord && s->table_.CopyFrom(*fromRecord) &&
            !s->table_.empty()) {
            s->changes_ = 1;
        }
        return s;
    }
    // Another live effect holds the id: this one gets an id of its own and a copy.
    if (!s->ClaimFresh()) {
        s->Release();
        return nullptr;
    }
    bool copied = false;
    if (SettingsStore* live = LiveStores::Find(id)) {
        {
            StoreLock hold(*live);
            copied = s->table_.CopyFrom(live->table_);
        }
        live->Release();
    }
    if (!copied) copied = s->LoadFile(id);
    if (!copied && fromRecord) s->table_.CopyFrom(*fromRecord);
    if (!s->table_.empty()) s->changes_ = 1;
    return s;
}

SettingsStore::~SettingsStore() {
    ExclusiveLock hold(gLiveLock);
    if (listed_) LiveStores::Unlink(this);
    if (live_) CloseHandle(live_);
}

void SettingsStore::AddRef() {
    InterlockedIncrement(&refs_);
}

void SettingsStore::Release() {
    if (InterlockedDecrement(&refs_) == 0) delete this;
}

namespace {

// The named mutex that tells other processes an id is live; null when the system refuses
// one, or (`first` false) when another process already holds it.
HANDLE LiveMutex(const SettingsId& id, bool* first) {
    wchar_t hex[2 * kSettingsIdBytes + 1];
    HexOf(id, hex);
    wchar_t name[64];
    swprintf(name, 64, L"Local\\Quillon settings %ls", hex);
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    *first = !m || GetLastError() != ERROR_ALREADY_EXISTS;
    return m;
}

}  // namespace

bool SettingsStore::Claim(const SettingsId& id, bool named) {
    ExclusiveLock hold(gLiveLock);
    if (LiveStores::Holds(id)) return false;
    HANDLE m = nullptr;
    if (named) {
        // Without the mutex (a system that refuses it), only this process's stores are known.
        bool first = true;
        m = LiveMutex(id, &first);
        if (!first) {
            CloseHandle(m);
            return false;
        }
    }
    id_ = id;
    live_ = m;
    next_ = LiveStores::first;
    LiveStores::first = this;
    listed_ = true;
    return true;
}

bool SettingsStore::ClaimFresh() {
    // A new random id is nobody's: this process's list suffices until the id is published.
    for (int tries = 0; tries < 64; ++tries) {
        if (Claim(RandomId(), false)) return true;
    }
    return false;
}

void SettingsStore::Publish() {
    ExclusiveLock hold(gLiveLock);
    if (live_) return;
    bool first = true;
    live_ = LiveMutex(id_, &first);
}

bool SettingsStore::FilePath(const SettingsId& id, WideText& path) {
    const SettingsPaths& folder = SettingsFolder();
    if (!folder.storesW[0]) return false;
    wchar_t hex[2 * kSettingsIdBytes + 1];
    HexOf(id, hex);
    path.Clear();
    path.Add(folder.storesW).Add(L"\\").Add(hex).Add(L".ini");
    return path.ok();
}

bool SettingsStore::LoadFile(const SettingsId& id) {
    WideText path;
    Buffer<char> text;
    if (!FilePath(id, path) || !ReadWholeFile(path.c_str(), kLargestFile, text)) return false;
    const char* at = text.data();
    size_t n = text.size();
    if (n >= 3 && memcmp(at, "\xEF\xBB\xBF", 3) == 0) {  // a byte-order mark an editor added
        at += 3;
        n -= 3;
    }
    return table_.Read(at ? at : "", n, nullptr);
}

bool SettingsStore::Snapshot(Buffer<char>& text, uint32_t* items) {
    StoreLock hold(*this);
    return table_.Write(text, nullptr, items);
}

uint32_t SettingsStore::Changes() {
    StoreLock hold(*this);
    return changes_;
}

bool SettingsStore::Replace(const char* text, size_t length, uint32_t items) {
    SettingsTable read;
    uint32_t found = 0;
    if (!read.Read(text, length, &found) || found != items) return false;
    // The same settings again are no change: the file is not written for nothing.
    Buffer<char> before, after;
    uint32_t n = 0;
    const bool same = read.Write(after, nullptr, &n) && Snapshot(before, &n) &&
                      before.size() == after.size() &&
                      (before.size() == 0 || memcmp(before.data(), after.data(), after.size()) == 0);
    if (same) return true;
    StoreLock hold(*this);
    table_.Swap(read);
    Changed();
    return true;
}

void SettingsStore::Flush() {
    ExclusiveLock flushing(flushLock_);
    Buffer<char> text;
    uint32_t at;
    {
        StoreLock hold(*this);
        if (changes_ == written_) return;
        at = changes_;
        if (!table_.Write(text, kFileComment, nullptr)) return;
    }
    WideText path;
    if (!FilePath(id_, path)) return;
    CreateDirectoryW(SettingsFolder().storesW, nullptr);
    if (WriteWholeFile(path.c_str(), text.data(), text.size())) {
        StoreLock hold(*this);
        written_ = at;
    }
}
