// One probe process: quillon-dsp.exe started in its probe mode (companion/Probe.h) to run a
// DSP library, its report read line by line from a pipe (bridge/ProbeReport.h). Used by
// `quillon-host scan` for every library it probes, and by the module and the reference host
// to check, before a DSP is handed 24-bit samples, that it takes them.
//
// What the probe gets. The pipe's writing end and a handle to this process that can only be
// waited on are all it inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), first on its command
// line after the mode; no standard handles. Before it runs a line it is put in a job object of
// its own that kills its processes when the job closes, so whatever it or the DSP starts goes
// with it. Its working folder, which it keeps its APPDATA and TEMP in, is made for it and
// removed, whole, once it has ended.
//
// [one thread: the caller's]
#pragma once

#include <windows.h>

#include <cstddef>

#include "bridge/ProbeReport.h"

class ProbeProcess {
public:
    ProbeProcess() = default;
    ~ProbeProcess() { Close(); }
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    // Makes `folder` and starts `program` as `"program" MODE <pipe> <this process> "folder"
    // ARGUMENTS` in it. False when the pipe, the folder or the process cannot be had
    // (nothing is left then).
    bool Start(const wchar_t* program, const wchar_t* mode, const wchar_t* folder,
               const wchar_t* arguments);
    // Hands each whole line the probe has written so far, without its newline, to
    // `take(context, line)`, which may change the line's text in place. A line longer than
    // any the probe writes is skipped.
    void Read(void (*take)(void* context, char* line), void* context);
    // Whether the process has ended.
    bool Exited() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
    DWORD ExitCode() const;
    // Ends it, and whatever the DSP started, and waits (a bounded while) until it is gone.
    void Kill();
    // Kill, then closes the handles and removes the folder.
    void Close();
    HANDLE process() const { return process_; }

private:
    HANDLE process_ = nullptr, job_ = nullptr, pipe_ = nullptr;
    wchar_t folder_[MAX_PATH] = L"";
    // The part of a line read so far, and whether it is too long to be one.
    char partial_[kProbeLineBytes + 1];
    size_t used_ = 0;
    bool skipping_ = false;
};

// Removes `folder` and everything in it (links to folders are removed, not followed).
void RemoveFolderTree(const wchar_t* folder);
