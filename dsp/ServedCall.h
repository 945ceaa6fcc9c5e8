// What the served imports of ImportRedirect.h share: the record of one library served, and
// one served call, which finds its library from its caller's return address. Only the
// files that hold served functions include it (ImportRedirect.cpp, FileImports.cpp,
// CrtImports.cpp).
#pragma once

#include <windows.h>

#include "base/TextBuffer.h"
#include "settings/ServedSettings.h"

class OwnFiles;

// One library served, from its redirection until its table is put back; freed when no call
// uses it any more.
struct RedirectedLibrary {
    struct Entry {
        void** at;   // the table's entry
        void* real;  // what it held
    };

    volatile LONG refs = 1;  // the list's, and one for each call in progress
    const BYTE* base = nullptr;
    size_t size = 0;
    ServedLibrary served = {};
    OwnFiles* files = nullptr;  // the files it keeps for itself; null when memory ran out
    wchar_t copyFolder[2 * MAX_PATH] = L"";
    wchar_t originalFolder[2 * MAX_PATH] = L"";
    Buffer<Entry> entries;
    volatile LONG handedOut = 0;  // GetProcAddress gave it one of this module's functions
    RedirectedLibrary* next = nullptr;
};

// A function of this module's that stands in for a library's import.
struct ServedImport {
    const char* name;
    void* ours;
};

// One served call: counted while it runs, with the library its caller lies in (if any).
// [any thread]
class ServedCall {
public:
    explicit ServedCall(const void* returnAddress);
    ~ServedCall();
    ServedCall(const ServedCall&) = delete;
    ServedCall& operator=(const ServedCall&) = delete;

    explicit operator bool() const { return library_ != nullptr; }
    const ServedLibrary& library() const { return library_->served; }
    const ServedLibrary* libraryOrNone() const { return library_ ? &library_->served : nullptr; }
    RedirectedLibrary* record() const { return library_; }
    // The library's own files; null for a call from elsewhere (or when memory ran out).
    OwnFiles* files() const { return library_ ? library_->files : nullptr; }

private:
    RedirectedLibrary* library_ = nullptr;
};

#define QUILLON_CALLER __builtin_return_address(0)
#define QUILLON_ARGS(...) __VA_ARGS__
