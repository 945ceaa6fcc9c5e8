/*
 * Starts a program with its output going to two files, follows it by rereading them, and collects
 * its exit code and text once it has ended. WaitForOutput can be used between the start and
 * Finish. Finish and the destructor both go through End, which gives up the handles, so a second
 * call does nothing. The folder helpers match a folder to its process by the number in its name.
 */
#include "abi/HostProcess.h"

#include <tlhelp32.h>

#include <cwchar>

#include "hostview/Module.h"

namespace hv {

namespace {

// Made on first use and never closed here: closing the last handle kills every program in the job,
// which the system does when this process ends. Null when the job could not be set up.
HANDLE HostJob() {
    static const HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j && !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                          sizeof limits)) {
            CloseHandle(j);
            j = nullptr;
        }
        return j;
    }();
    return job;
}

}  // namespace

std::string ReadText(const std::wstring& path) {
    std::string out;
    // Sharing writes lets this read a file that the started program still holds open for writing.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
    CloseHandle(f);
    return out;
}

void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &f);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = f.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                // DeleteFileW fails on a read-only file, so the attribute goes first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &f));
        FindClose(find);
    }
    // Removes only an empty folder, so one with an undeletable file inside stays.
    RemoveDirectoryW(folder.c_str());
}

std::wstring ProcessFolder(const wchar_t* prefix, DWORD pid) {
    return BesideExe((prefix + std::to_wstring(pid)).c_str());
}

std::vector<DWORD> ThreadsOf(DWORD pid) {
    std::vector<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    THREADENTRY32 t = {};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
        // A thread snapshot covers the whole system whatever process id it is given, hence the
        // filter.
        if (t.th32OwnerProcessID == pid) out.push_back(t.th32ThreadID);
    }
    CloseHandle(snap);
    return out;
}

void RemoveFoldersOfEndedProcesses(const wchar_t* prefix) {
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW(BesideExe((std::wstring(prefix) + L"*").c_str()).c_str(), &f);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // With the prefix "run-", the folder "run-1234" gives 1234.
        const DWORD pid = wcstoul(f.cFileName + wcslen(prefix), nullptr, 10);
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
        // A process object outlives its process while someone holds a handle to it, so opening it
        // proves nothing; the zero wait tells whether it has ended.
        const bool gone = !p || WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
        if (p) CloseHandle(p);
        if (gone && pid != GetCurrentProcessId()) RemoveTree(ProcessFolder(prefix, pid));
    } while (FindNextFileW(find, &f));
    FindClose(find);
}

std::string ReadOutput(const std::wstring& path) {
    std::string t = ReadText(path);
    // Erasing the carriage return leaves `at` on the line feed, where the search goes on; a
    // carriage return without a line feed stays.
    for (size_t at = 0; (at = t.find("\r\n", at)) != std::string::npos;) t.erase(at, 1);
    return t;
}

HostProcess::HostProcess(const std::wstring& args, const std::wstring& outPath,
                         const std::wstring& errPath, const std::wstring& program, bool inJob)
    : outPath_(outPath), errPath_(errPath) {
    // The TRUE makes the file handles inheritable; without it the program could not write to them.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    const std::wstring exe = program.empty() ? BesideExe(L"quillon-host.exe") : program;
    // CreateProcessW may write into its command line, so it gets a string of its own.
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    if (CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                       &si, &pi_)) {
        if (inJob && HostJob()) AssignProcessToJobObject(HostJob(), pi_.hProcess);
        ResumeThread(pi_.hThread);
    } else {
        pi_ = {};
    }
    // The program has inherited its own handles; these copies would only keep the files open here.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
}

bool HostProcess::WaitForOutput(const std::string& text, DWORD ms) {
    for (DWORD waited = 0; pi_.hProcess && waited < ms; waited += 20) {
        if (ReadOutput(outPath_).find(text) != std::string::npos) return true;
        // This wait is also the pause between two reads of the file. The read after the loop
        // catches text written just before the exit.
        if (WaitForSingleObject(pi_.hProcess, 20) == WAIT_OBJECT_0) break;
    }
    return ReadOutput(outPath_).find(text) != std::string::npos;
}

HostRun HostProcess::Finish(DWORD ms) {
    HostRun r;
    // Must come before the files are read, so that they hold everything the program wrote.
    const bool exited = End(ms, &r.exitCode);
    r.out = ReadOutput(outPath_);
    r.err = ReadOutput(errPath_);
    if (!exited) r.err += "[the program did not exit in time and was ended]\n";
    return r;
}

bool HostProcess::End(DWORD ms, DWORD* code) {
    if (!pi_.hProcess) return true;
    const bool exited = WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0;
    if (!exited) {
        TerminateProcess(pi_.hProcess, kEnded);
        // TerminateProcess returns before the process is gone, and the exit code is final only
        // after that.
        WaitForSingleObject(pi_.hProcess, 10000);
    }
    if (code) GetExitCodeProcess(pi_.hProcess, code);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    pi_ = {};
    return exited;
}

}  // namespace hv
