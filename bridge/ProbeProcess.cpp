/*
 * Runs one child process at a time and collects what it writes to a pipe as whole lines. Start
 * builds the child with two inherited handles, and the caller then polls Read, which returns at
 * once when nothing is waiting, and looks at the exit state. Kill ends the child and Close also
 * drops the handles and deletes the working folder; Start calls Close first and again on failure,
 * so an object can be reused. Read carries an unfinished line over to its next call.
 */
#include "bridge/ProbeProcess.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr DWORD kPipeBytes = 64 * 1024;
constexpr int kCommandUnits = 4096;

}  // namespace

bool ProbeProcess::Start(const wchar_t* program, const wchar_t* mode, const wchar_t* folder,
                         const wchar_t* arguments) {
    Close();
    if (wcslen(folder) >= MAX_PATH) return false;
    wcscpy(folder_, folder);
    // The result is not looked at: a folder that already exists is used as it is, and one that
    // cannot be made fails CreateProcessW below, whose current directory it is. From here on Close
    // deletes the folder with all it holds.
    CreateDirectoryW(folder_, nullptr);
    HANDLE write = nullptr, inheritableWrite = nullptr, self = nullptr;
    if (!CreatePipe(&pipe_, &write, nullptr, kPipeBytes)) {
        Close();
        return false;
    }
    const HANDLE me = GetCurrentProcess();
    DuplicateHandle(me, write, me, &inheritableWrite, 0, TRUE, DUPLICATE_SAME_ACCESS);
    // GetCurrentProcess gives a pseudo-handle, which in the child would mean the child itself, so
    // a real handle is made, with SYNCHRONIZE as its one right.
    DuplicateHandle(me, me, me, &self, SYNCHRONIZE, TRUE, 0);
    CloseHandle(write);
    HANDLE handed[2] = {inheritableWrite, self};
    SIZE_T listBytes = 0;
    // This first call fails by design and just reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    unsigned char* listMemory = new (std::nothrow) unsigned char[listBytes ? listBytes : 1];
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory);
    bool ok = listMemory && inheritableWrite && self &&
              InitializeProcThreadAttributeList(list, 1, 0, &listBytes);
    const bool listMade = ok;
    // The list keeps a pointer to `handed`, which therefore has to live until the list is deleted.
    ok = ok && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                         sizeof handed, nullptr, nullptr);
    wchar_t* command = new (std::nothrow) wchar_t[kCommandUnits];
    // Handle values fit in 32 bits even in a 64-bit process, so %lu loses nothing. A command that
    // does not fit the buffer gives a negative result and fails the start.
    ok = ok && command &&
         swprintf(command, kCommandUnits, L"\"%ls\" %ls %lu %lu \"%ls\" %ls", program, mode,
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(inheritableWrite)),
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(self)), folder_,
                  arguments) > 0;
    PROCESS_INFORMATION pi = {};
    if (ok) {
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        // No standard handles: what a DSP prints (a C runtime's last words) goes nowhere,
        // and no probe holds this program's output open.
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.lpAttributeList = list;
        ok = CreateProcessW(
            program, command, nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_DEFAULT_ERROR_MODE, nullptr,
            folder_, &si.StartupInfo, &pi);
    }
    if (listMade) DeleteProcThreadAttributeList(list);
    delete[] listMemory;
    delete[] command;
    // With this copy closed the child's side holds the writing end, so the pipe breaks once that
    // side is gone and Read's peek then fails.
    if (inheritableWrite) CloseHandle(inheritableWrite);
    if (self) CloseHandle(self);
    if (!ok) {
        Close();
        return false;
    }
    process_ = pi.hProcess;
    // Its own job, entered before it runs a line: whatever it or the DSP starts goes with it.
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(job_, pi.hProcess);
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    used_ = 0;
    skipping_ = false;
    return true;
}

void ProbeProcess::Read(void (*take)(void* context, char* line), void* context) {
    for (;;) {
        DWORD available = 0;
        if (!pipe_ || !PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) ||
            available == 0) {
            return;
        }
        char buffer[8192];
        DWORD got = 0;
        // Asking for no more than the peek reported keeps ReadFile from blocking: 20000 waiting
        // bytes are read as 8192, 8192 and 3616.
        if (!ReadFile(pipe_, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                      nullptr) ||
            got == 0) {
            return;
        }
        for (DWORD i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                partial_[used_] = 0;
                if (!skipping_) take(context, partial_);
                used_ = 0;
                skipping_ = false;
            } else if (!skipping_) {
                partial_[used_++] = c;
                // A line longer than any the probe writes is no line of the report.
                if (used_ >= kProbeLineBytes) {
                    skipping_ = true;
                    used_ = 0;
                }
            }
        }
    }
}

DWORD ProbeProcess::ExitCode() const {
    // 0 also when there is no process; while it runs the code is STILL_ACTIVE (259), so ask Exited
    // first.
    DWORD code = 0;
    if (process_) GetExitCodeProcess(process_, &code);
    return code;
}

void ProbeProcess::Kill() {
    if (job_) TerminateJobObject(job_, 1);
    if (process_) {
        TerminateProcess(process_, 1);
        // Termination is asynchronous, and files the process still has open would keep Close from
        // deleting the folder.
        WaitForSingleObject(process_, 5000);
    }
}

void ProbeProcess::Close() {
    Kill();
    if (job_) CloseHandle(job_);
    if (process_) CloseHandle(process_);
    if (pipe_) CloseHandle(pipe_);
    job_ = process_ = pipe_ = nullptr;
    // An empty path must not get through: its search pattern would be "\*", the root of the
    // current drive.
    if (folder_[0]) RemoveFolderTree(folder_);
    folder_[0] = 0;
}

namespace {

void RemoveTreeAt(const wchar_t* folder, int depth) {
    wchar_t pattern[2 * MAX_PATH];
    if (swprintf(pattern, 2 * MAX_PATH, L"%ls\\*", folder) < 0) return;
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW(pattern, &f);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!wcscmp(f.cFileName, L".") || !wcscmp(f.cFileName, L"..")) continue;
            wchar_t path[2 * MAX_PATH];
            if (swprintf(path, 2 * MAX_PATH, L"%ls\\%ls", folder, f.cFileName) < 0) continue;
            // Each level holds over 2 KB of buffers on the stack, hence the depth limit. A link to
            // a folder goes to RemoveDirectoryW, which removes the link and leaves its target
            // alone.
            if ((f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth < 64) {
                RemoveTreeAt(path, depth + 1);
            } else if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(path);
            } else {
                // DeleteFileW refuses a read-only file.
                SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path);
            }
        } while (FindNextFileW(find, &f));
        FindClose(find);
    }
    // Comes after FindClose, as an open search keeps the folder in use; it fails if anything
    // inside could not be deleted.
    RemoveDirectoryW(folder);
}

}  // namespace

void RemoveFolderTree(const wchar_t* folder) {
    RemoveTreeAt(folder, 0);
}
