#include "settings/WholeFile.h"

bool ReadWholeFile(const wchar_t* path, DWORD largest, Buffer<char>& out) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart <= largest;
    if (ok) {
        const DWORD n = static_cast<DWORD>(size.QuadPart);
        char* at = out.Extend(n);
        DWORD got = 0;
        ok = at && (n == 0 || (ReadFile(f, at, n, &got, nullptr) && got == n));
    }
    CloseHandle(f);
    return ok;
}

bool WriteWholeFile(const wchar_t* path, const void* bytes, size_t n) {
    WideText temporary;
    temporary.Add(path).Add(L".partial");
    if (!temporary.ok()) return false;
    HANDLE f = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    const bool written =
        n <= 0xFFFFFFFFu &&
        (n == 0 || (WriteFile(f, bytes, static_cast<DWORD>(n), &wrote, nullptr) && wrote == n));
    CloseHandle(f);
    if (written && MoveFileExW(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(temporary.c_str());
    return false;
}
