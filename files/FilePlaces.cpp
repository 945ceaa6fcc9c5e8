#include "files/FilePlaces.h"

#include <shlobj.h>

#include <cwchar>
#include <cwctype>

#include "settings/SettingsFolder.h"

namespace {

constexpr DWORD kRoom = 4 * MAX_PATH;

// Code, not settings: files of these kinds stay shared wherever they lie.
const wchar_t* const kProgramExtensions[] = {L".dll", L".exe", L".ax",  L".acm",
                                             L".cpl", L".drv", L".ocx", L".sys"};

bool EndsWith(const wchar_t* text, size_t n, const wchar_t* end) {
    const size_t k = wcslen(end);
    return n >= k && SameText(text + n - k, k, end, k);
}

// A folder the shell knows, as SHGetFolderPathW gives it; empty when it gives none.
void ShellFolder(int csidl, WideText& out) {
    typedef HRESULT(WINAPI * GetFolder)(HWND, int, HANDLE, DWORD, LPWSTR);
    HMODULE shell = GetModuleHandleW(L"shell32.dll");
    if (!shell) shell = LoadLibraryW(L"shell32.dll");  // kept: the process maps it for good
    const GetFolder get =
        shell ? reinterpret_cast<GetFolder>(
                    reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")))
              : nullptr;
    wchar_t folder[MAX_PATH];
    if (get && get(nullptr, csidl, nullptr, 0, folder) == S_OK) out.Add(folder);
}

void EnvironmentFolder(const wchar_t* name, WideText& out) {
    wchar_t folder[kRoom];
    const DWORD n = GetEnvironmentVariableW(name, folder, kRoom);
    if (n > 0 && n < kRoom) out.Add(folder, n);
}

void FolderOf(const wchar_t* path, WideText& out) {
    const wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) out.Add(path, static_cast<size_t>(slash - path));
}

}  // namespace

bool FullLongPath(const wchar_t* path, WideText& out) {
    out.Clear();
    if (!path || !*path) return false;
    if (wcsncmp(path, L"\\\\.\\", 4) == 0) return false;
    if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
        // A drive path in its long form; others (\\?\UNC, volumes) are not the places'.
        if (!iswalpha(path[4]) || path[5] != L':' || path[6] != L'\\') return false;
        path += 4;
    }
    wchar_t* full = new (std::nothrow) wchar_t[2 * kRoom];
    if (!full) return false;
    wchar_t* longer = full + kRoom;
    const DWORD n = GetFullPathNameW(path, kRoom, full, nullptr);
    bool ok = n > 0 && n < kRoom && wcsncmp(full, L"\\\\.\\", 4) != 0;
    if (ok) {
        // Long names for the part that exists; what follows is as the DSP spelt it.
        size_t k = n;
        while (k > 0 && full[k - 1] == L'\\' && k > 3) --k;
        for (int tries = 0; tries < 64; ++tries) {
            const wchar_t kept = full[k];
            full[k] = 0;
            const DWORD m = GetLongPathNameW(full, longer, kRoom);
            full[k] = kept;
            if (m > 0 && m < kRoom) {
                out.Add(longer, m).Add(full + k);
                break;
            }
            size_t cut = k;
            while (cut > 0 && full[cut - 1] != L'\\') --cut;
            if (cut <= 3) {  // nothing of it exists: the full path as it is
                out.Add(full, n);
                break;
            }
            k = cut - 1;
        }
        ok = out.ok() && out.size() > 0;
    }
    delete[] full;
    return ok;
}

bool InFolder(const wchar_t* path, size_t n, const wchar_t* folder, size_t folderLength,
              size_t* rest) {
    if (folderLength == 0 || n < folderLength) return false;
    if (!SameText(path, folderLength, folder, folderLength)) return false;
    if (n == folderLength) {
        *rest = n;
        return true;
    }
    if (path[folderLength] != L'\\') return false;
    *rest = folderLength + 1;
    return true;
}

void FilePlaces::AddRoot(FilePlace place, const wchar_t* folder) {
    if (rootCount_ == kMostRoots) return;
    Root& r = roots_[rootCount_];
    if (!FullLongPath(folder, r.folder)) return;
    WideText& f = r.folder;
    while (f.size() > 3 && f.c_str()[f.size() - 1] == L'\\') f.Truncate(f.size() - 1);
    // A drive's root, or a folder that holds Windows' own folders or the whole profile, is
    // no place to keep settings in.
    if (f.size() <= 3 || (wcsncmp(f.c_str(), L"\\\\", 2) == 0 && !wcschr(f.c_str() + 2, L'\\'))) {
        return;
    }
    for (int i = 0; i < leftOutCount_; ++i) {
        size_t rest;
        if (InFolder(leftOut_[i].c_str(), leftOut_[i].size(), f.c_str(), f.size(), &rest)) return;
    }
    r.place = place;
    ++rootCount_;
}

void FilePlaces::LeaveOut(const wchar_t* folder) {
    if (leftOutCount_ == kMostLeftOut || !folder || !*folder) return;
    WideText& f = leftOut_[leftOutCount_];
    if (!FullLongPath(folder, f)) return;
    while (f.size() > 3 && f.c_str()[f.size() - 1] == L'\\') f.Truncate(f.size() - 1);
    ++leftOutCount_;
}

bool FilePlaces::Prepare(const wchar_t* chosen, const wchar_t* mapped) {
    wchar_t folder[kRoom];
    // Windows' own folders, the temporary folder (a private copy's too: that is mapped to
    // the original's before this applies) and the settings stores.
    if (GetWindowsDirectoryW(folder, MAX_PATH)) LeaveOut(folder);
    if (GetSystemDirectoryW(folder, MAX_PATH)) LeaveOut(folder);
    if (GetSystemWow64DirectoryW(folder, MAX_PATH)) LeaveOut(folder);
    const DWORD t = GetTempPathW(MAX_PATH, folder);
    if (t > 0 && t < MAX_PATH) LeaveOut(folder);
    LeaveOut(SettingsFolder().storesW);
    // The profile is left out only as a place's whole (below); files in its folders are not.
    const int withoutProfile = leftOutCount_;
    WideText profile;
    EnvironmentFolder(L"USERPROFILE", profile);
    LeaveOut(profile.c_str());

    FullLongPath(chosen, original_);
    FullLongPath(mapped, mapped_);
    FolderOf(original_.c_str(), originalFolder_);
    WideText mappedFolder;
    FolderOf(mapped_.c_str(), mappedFolder);
    if (!SameText(mappedFolder.c_str(), originalFolder_.c_str())) copyFolder_.Add(mappedFolder.c_str());

    // The places; of two that are one folder, the first here names it.
    AddRoot(FilePlace::kLibrary, originalFolder_.c_str());
    AddRoot(FilePlace::kIniFolder, SettingsFolder().directoryW);
    WideText appData, shellAppData, local, shellLocal;
    EnvironmentFolder(L"APPDATA", appData);
    ShellFolder(CSIDL_APPDATA, shellAppData);
    EnvironmentFolder(L"LOCALAPPDATA", local);
    ShellFolder(CSIDL_LOCAL_APPDATA, shellLocal);
    AddRoot(FilePlace::kAppData, appData.c_str());
    AddRoot(FilePlace::kAppData, shellAppData.c_str());
    AddRoot(FilePlace::kLocalAppData, local.c_str());
    AddRoot(FilePlace::kLocalAppData, shellLocal.c_str());
    const DWORD c = GetCurrentDirectoryW(kRoom, folder);
    if (c > 0 && c < kRoom) AddRoot(FilePlace::kCurrent, folder);
    leftOutCount_ = withoutProfile;
    return original_.ok() && mapped_.ok() && copyFolder_.ok();
}

bool FilePlaces::Find(const wchar_t* path, FilePath& out) const {
    out.key.Clear();
    out.root.Clear();
    if (!FullLongPath(path, out.full)) return false;
    // A path in a private copy's folder is the original's, for the shared place.
    size_t rest = 0;
    if (copyFolder_.size() &&
        InFolder(out.full.c_str(), out.full.size(), copyFolder_.c_str(), copyFolder_.size(),
                 &rest)) {
        WideText shared;
        shared.Add(originalFolder_.c_str());
        if (rest < out.full.size()) shared.Add(L'\\').Add(out.full.c_str() + rest);
        if (!shared.ok()) return false;
        out.full.Clear();
        out.full.Add(shared.c_str());
    }
    const wchar_t* full = out.full.c_str();
    const size_t n = out.full.size();
    if (SameText(full, original_.c_str()) || SameText(full, mapped_.c_str())) return true;
    for (const wchar_t* e : kProgramExtensions) {
        if (EndsWith(full, n, e)) return true;
    }
    for (int i = 0; i < leftOutCount_; ++i) {
        if (InFolder(full, n, leftOut_[i].c_str(), leftOut_[i].size(), &rest)) return true;
    }
    const Root* best = nullptr;
    size_t bestRest = 0;
    for (int i = 0; i < rootCount_; ++i) {
        const Root& r = roots_[i];
        if (best && r.folder.size() <= best->folder.size()) continue;
        if (InFolder(full, n, r.folder.c_str(), r.folder.size(), &rest)) {
            best = &r;
            bestRest = rest;
        }
    }
    if (!best) return true;
    WideText key;
    key.Add(FilePlaceTag(best->place));
    if (bestRest < n) key.Add(L'\\').Add(full + bestRest);
    if (!key.ok() || !ValidOwnFileKey(key.c_str(), key.size())) return true;
    out.key.Add(key.c_str());
    out.root.Add(full, best->folder.size());
    return out.key.ok() && out.root.ok();
}
