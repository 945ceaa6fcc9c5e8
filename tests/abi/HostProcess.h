// Programs a test starts: the reference host as a user runs it, or a helper program, each
// owned by a scoped object that ends it on every way out of the test; and the files they
// leave.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace hv {

struct HostRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out, err;
};

// A file's bytes; empty when it cannot be read.
std::string ReadText(const std::wstring& path);
// Text as written, without the carriage returns of the C runtime's text mode.
std::string ReadOutput(const std::wstring& path);
// Removes `folder` and everything in it, read-only files too; what cannot go stays.
void RemoveTree(const std::wstring& folder);
// Whether a file or folder is at `path`.
inline bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
// `s` in double quotes, as one argument of a command line.
inline std::wstring Quote(const std::wstring& s) {
    return L"\"" + s + L"\"";
}
// A test program's folder of its own beside it, `<prefix><pid>` for the process `pid`, apart
// from those of other programs that run at the same time.
std::wstring ProcessFolder(const wchar_t* prefix, DWORD pid);
// Removes the folders `prefix` names whose processes have ended (a run ended midway, or one
// whose library stayed mapped); never this process's, nor a running one's.
void RemoveFoldersOfEndedProcesses(const wchar_t* prefix);
// The ids of process `pid`'s threads, as the system lists them now.
std::vector<DWORD> ThreadsOf(DWORD pid);

// A program the test started (quillon-host beside the test program unless `program` names
// another), its standard output and error going to two files. It ends with its owner however
// the test leaves the scope: a failed ASSERT returns early, and a program left running, its
// window open and this program's output inherited, would keep this program and ctest
// waiting for it. A job ends every program this one started when this one ends, by any path
// that skips their owners' destructors; a test that needs the program outside any job of
// this one's says so (`inJob` false), and then only its owner ends it.
class HostProcess {
public:
    HostProcess(const std::wstring& args, const std::wstring& outPath, const std::wstring& errPath,
                const std::wstring& program = L"", bool inJob = true);
    ~HostProcess() { End(0); }  // a program still running now is one the test gave up on
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    DWORD id() const { return pi_.dwProcessId; }
    // The program's process, while its owner has it; signalled when it has ended.
    HANDLE process() const { return pi_.hProcess; }
    bool started() const { return pi_.hProcess != nullptr; }
    std::string err() const { return ReadOutput(errPath_); }

    // Waits until the program's standard output holds `text`. False when it exits without
    // writing it, or `ms` pass.
    bool WaitForOutput(const std::string& text, DWORD ms);

    // Waits up to `ms` for the program to exit, ending it if it does not, and returns its
    // exit code and what it wrote.
    HostRun Finish(DWORD ms = 60000);

private:
    static constexpr DWORD kEnded = 99;

    // Gives the program `ms` to exit, then terminates it and waits until it is gone. False
    // when it had to be terminated.
    bool End(DWORD ms, DWORD* code = nullptr);

    PROCESS_INFORMATION pi_ = {};
    std::wstring outPath_, errPath_;
};

}  // namespace hv
