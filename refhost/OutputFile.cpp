#include "refhost/OutputFile.h"

#include <windows.h>

namespace qh {

void OutputFile::Begin(const std::wstring& path) {
    Abandon();
    path_ = path;
    temp_ = path + L".partial";
}

bool OutputFile::Commit(std::string& error) {
    if (temp_.empty()) {
        error = "nothing was written";
        return false;
    }
    // On one volume (the same folder) this is a rename: the name changes from no file, or
    // the older file, to the complete new one in one step.
    if (!MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = "cannot rename the finished file into place";
        Abandon();
        return false;
    }
    temp_.clear();
    return true;
}

void OutputFile::Abandon() {
    if (!temp_.empty()) DeleteFileW(temp_.c_str());
    temp_.clear();
}

bool WriteWholeFile(const std::wstring& path, const void* data, size_t size, std::string& error) {
    if (size > MAXDWORD) {
        error = "too large to write";
        return false;
    }
    OutputFile out(path);
    HANDLE f = CreateFileW(out.temporary().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot create the file";
        return false;
    }
    DWORD wrote = 0;
    const bool written = WriteFile(f, data, DWORD(size), &wrote, nullptr) && wrote == size;
    const bool closed = CloseHandle(f) != 0;
    if (!written || !closed) {
        error = "cannot write the file (disk full?)";
        return false;  // `out` removes the temporary file
    }
    return out.Commit(error);
}

}  // namespace qh
