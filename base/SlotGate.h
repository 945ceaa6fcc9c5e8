// The lock between an effect's blocks and whatever reads or replaces its DSP.
//
// Two sides. The audio thread passes the gate once per block (`EnterBlock`/`LeaveBlock`).
// Everything else that touches the slot holds it (`Hold`/`Release`): a replacement (Browse,
// SetState, Close, destruction) and the readers of what a replacement changes (GetName,
// GetState, the editor's label). While it is held no block starts, and holding it waits for
// the block in progress to end. A block never runs through a DSP that is being replaced.
//
// Why not a critical section. An uncontended EnterCriticalSection and LeaveCriticalSection
// cost about 16 ns a block under Wine on an Ice Lake server core (9 ns on a Zen 4), a
// tenth of a 512-frame block's copy; this gate's block side costs one locked
// compare-exchange and a plain store (7 ns there). And a thread that waits for a critical
// section cannot answer window messages meanwhile: a DSP whose sample entry updates a meter
// in its own window (made on the host's UI thread by its initialise entry) with SendMessage
// waits for the UI thread, which, waiting at the lock for that very block, would never
// answer. Every wait here answers the messages other threads send to the waiting thread's
// windows, and only those: posted messages and input stay queued for the host's own loop.
//
// The protocol. `block_` holds the id of the thread inside a block (0: none), `holder_` the
// id of the thread holding the gate (0: none). A block takes `block_` with a locked
// compare-exchange and then reads `holder_`; a holder takes `holder_` with one and then
// reads `block_`. A locked instruction is a full barrier on x86, so of two threads that
// come at once, at least one sees the other's word: the block backs off (puts `block_` back
// to 0 and waits for the holder to let go), or the holder waits for `block_` to be 0. A
// block leaves with a plain release store, after which it touches nothing of the gate, so
// the slot may be destroyed as soon as a holder has seen it leave. Nobody wakes a waiting
// holder; it looks again after a short spin and then every millisecond (a block is short,
// replacements are rare). `FlushProcessWriteBuffers` is not used: it fences nothing under
// Wine.
//
// Re-entry. A thread that holds the gate may hold it again (the host's NotifyChanged may
// call GetName), and may run a block inside (a host that renders from its UI thread). A
// thread inside a block may hold the gate or enter a block again. Each nested hold still
// waits for another thread's block to end: a hold that comes inside a message answered
// while an outer hold of the same thread waits is no exception.
//
// [any thread]; `Initialise` and `Delete` by the slot's owner while nobody else uses it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

// The calling thread's id, from its thread information block: what GetCurrentThreadId
// answers, without the call.
inline DWORD CurrentThreadIdFast() {
    DWORD id;
    __asm__("movl %%fs:0x24, %0" : "=r"(id));
    return id;
}

// How a block takes `block_`. The gate is correct only with a locked read-modify-write
// here; tests put a plain store in its place to show that they would see the difference.
struct LockedBlockEntry {
    static bool Take(std::atomic<DWORD>& block, DWORD self) {
        DWORD free = 0;
        return block.compare_exchange_strong(free, self, std::memory_order_seq_cst);
    }
};

// Waits of the gate's slow paths: each answers the messages other threads send to the
// calling thread's windows, and nothing else.
namespace slot_gate {
// Waits at most `ms` for `event` (none: just the time), answering sent messages.
void WaitAnswering(HANDLE event, DWORD ms);
// Spins a little, then waits in steps of a millisecond, until `block` is 0 or `self`.
void AwaitBlockEnd(const std::atomic<DWORD>& block, DWORD self);
}  // namespace slot_gate

template <class BlockEntry>
class BasicSlotGate {
public:
    // What EnterBlock did; LeaveBlock undoes it.
    enum class Entry { kEntered, kNested };

    // Makes the event waiters sleep on. False when it cannot be had; the gate still works,
    // its waits then poll.
    bool Initialise() {
        block_.store(0, std::memory_order_relaxed);
        holder_.store(0, std::memory_order_relaxed);
        waiters_.store(0, std::memory_order_relaxed);
        depth_ = 0;
        released_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return released_ != nullptr;
    }
    void Delete() {
        if (released_) CloseHandle(released_);
        released_ = nullptr;
    }

    // [audio thread] Before a block: waits while the gate is held by another thread.
    Entry EnterBlock() {
        const DWORD self = CurrentThreadIdFast();
        const bool taken = BlockEntry::Take(block_, self);
        if (taken) {
            const DWORD holder = holder_.load(std::memory_order_seq_cst);
            if (holder == 0 || holder == self) return Entry::kEntered;
        }
        return EnterBlockSlowly(self, taken);
    }
    // [audio thread] After the block. Nothing of the gate is touched after the store.
    void LeaveBlock(Entry entry) {
        if (entry == Entry::kEntered) block_.store(0, std::memory_order_release);
    }

    // Holds the gate: waits for another holder to let go, then for the block in progress
    // on another thread to end, answering sent messages meanwhile.
    void Hold() {
        const DWORD self = CurrentThreadIdFast();
        if (holder_.load(std::memory_order_relaxed) != self) {
            DWORD free = 0;
            while (!holder_.compare_exchange_strong(free, self, std::memory_order_seq_cst)) {
                AwaitRelease(self);
                free = 0;
            }
        }
        slot_gate::AwaitBlockEnd(block_, self);
        ++depth_;
    }
    void Release() {
        if (--depth_ > 0) return;
        holder_.store(0, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) > 0 && released_) SetEvent(released_);
    }

    // Whether any thread holds the gate. For checks.
    bool Held() const { return holder_.load(std::memory_order_relaxed) != 0; }
    // Whether the calling thread holds the gate. For checks.
    bool HeldHere() const {
        return holder_.load(std::memory_order_relaxed) == CurrentThreadIdFast();
    }
    // Whether a thread is inside a block. For checks.
    bool InBlock() const { return block_.load(std::memory_order_acquire) != 0; }

private:
    // `taken`: the fast path took `block_` but found the gate held by another thread.
    Entry EnterBlockSlowly(DWORD self, bool taken) {
        if (taken) {
            block_.store(0, std::memory_order_release);  // back off, for the holder
            AwaitRelease(self);
        } else if (block_.load(std::memory_order_relaxed) == self) {
            return Entry::kNested;  // a block inside this thread's own block
        }
        for (;;) {
            if (BlockEntry::Take(block_, self)) {
                const DWORD holder = holder_.load(std::memory_order_seq_cst);
                if (holder == 0 || holder == self) return Entry::kEntered;
                block_.store(0, std::memory_order_release);
                AwaitRelease(self);
            } else {
                // Another thread's block: a host that runs one effect on two threads at once.
                slot_gate::WaitAnswering(nullptr, 1);
            }
        }
    }

    // Until `holder_` is free (or ours), answering sent messages.
    void AwaitRelease(DWORD self) {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            const DWORD holder = holder_.load(std::memory_order_seq_cst);
            if (holder == 0 || holder == self) break;
            slot_gate::WaitAnswering(released_, 1);
        }
        waiters_.fetch_sub(1, std::memory_order_relaxed);
    }

    std::atomic<DWORD> block_{0};
    std::atomic<DWORD> holder_{0};
    std::atomic<int32_t> waiters_{0};  // threads in AwaitRelease
    int32_t depth_ = 0;                // holds of the holding thread; only it touches it
    HANDLE released_ = nullptr;        // set when the gate is let go with waiters about
};

using SlotGate = BasicSlotGate<LockedBlockEntry>;
