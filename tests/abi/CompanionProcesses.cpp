#include "abi/CompanionProcesses.h"

#include <tlhelp32.h>

#include <cstdint>

namespace hv {

std::vector<DWORD> ChildrenOf(DWORD pid, const wchar_t* exe) {
    std::vector<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W p = {};
    p.dwSize = sizeof p;
    for (BOOL more = Process32FirstW(snap, &p); more; more = Process32NextW(snap, &p)) {
        if (p.th32ParentProcessID == pid && (!exe || _wcsicmp(p.szExeFile, exe) == 0)) {
            out.push_back(p.th32ProcessID);
        }
    }
    CloseHandle(snap);
    return out;
}

CompanionTimes::CompanionTimes(DWORD pid) {
    for (DWORD id : CompanionsOf(pid)) {
        if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)) {
            processes_.push_back(h);
        }
    }
}

CompanionTimes::~CompanionTimes() {
    for (HANDLE h : processes_) CloseHandle(h);
}

double CompanionTimes::TotalUs() const {
    double us = 0;
    for (HANDLE h : processes_) {
        FILETIME created, ended, kernel, user;
        if (!GetProcessTimes(h, &created, &ended, &kernel, &user)) continue;
        auto value = [](const FILETIME& f) {
            return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10.0;
        };
        us += value(kernel) + value(user);
    }
    return us;
}

}  // namespace hv
