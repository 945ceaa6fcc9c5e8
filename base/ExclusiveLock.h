// Scoped exclusive hold of a slim reader/writer lock, for the module's process-wide records
// (the DSP libraries mapped, the Winamp windows and their thread). Such locks are statically
// initialised (SRWLOCK_INIT), so they need no creation or deletion. [any thread]
#pragma once

#include <windows.h>

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& lock_;
};
