// The companion programs (quillon-dsp.exe) a process started, as the system lists them, and
// how much processor time they took.
#pragma once

#include <windows.h>

#include <vector>

namespace hv {

// The processes whose parent is `pid`, as the system lists them now; only those of the
// program file `exe` (its name, any case) when it is given.
std::vector<DWORD> ChildrenOf(DWORD pid, const wchar_t* exe = nullptr);
// The companions process `pid` started that still run: quillon-dsp.exe processes whose
// parent it is (other programs run companions of their own at the same time).
inline std::vector<DWORD> CompanionsOf(DWORD pid) { return ChildrenOf(pid, L"quillon-dsp.exe"); }

// The processor time (user and kernel) of the companions `pid` has now, opened once and
// read as often as asked. [one thread]
class CompanionTimes {
public:
    explicit CompanionTimes(DWORD pid);
    ~CompanionTimes();
    CompanionTimes(const CompanionTimes&) = delete;
    CompanionTimes& operator=(const CompanionTimes&) = delete;

    size_t count() const { return processes_.size(); }
    // All of theirs, in microseconds, so far.
    double TotalUs() const;

private:
    std::vector<HANDLE> processes_;
};

}  // namespace hv
