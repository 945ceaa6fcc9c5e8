// One companion's side of the spin board (SpinBoardLayout.h): it spins for a block only
// while fewer companions than the board allows are on a processor, and gives way to those
// whose blocks are due sooner. Without a board it may always spin (the benchmark's floor).
//
// The rule: a companion may start spinning when the others on a processor are fewer than the
// board's `processors`, or when one of the spinners' block is due later than its own (that
// one then gives way at its next look). While it spins it looks at the board every couple of
// microseconds; when too many are on a processor and no other spinner's block is due later
// than its own, it gives way: it naps or sleeps, and pays for that when its block comes. A
// companion serving a block is on a processor whatever the board says: it must answer.
//
// [the companion's audio thread]
#pragma once

#include <cstdint>

#include "pacing/SpinBoardLayout.h"

class SpinSlots {
public:
    // `board` mapped, `entry` this companion's; null or an entry out of range: it never spins.
    // Without a board (`free`): it may always spin.
    void Attach(SpinBoard* board, int entry);
    void AttachFree() { free_ = true; }

    // It would spin for a block due at `dueUs`: whether it may (it is then on the board).
    bool Spin(uint32_t dueUs);
    // While it spins, at each look: whether it must give way now (it is then off the board).
    bool GiveWay();
    // A block came: it serves it.
    void Serve();
    // It naps or sleeps.
    void Leave();

private:
    bool Mine() const { return board_ != nullptr; }
    // Entries on a processor, this one left out.
    int Others() const;
    // Whether another spinner's block is due later than `dueUs` (on a tie: one of a higher
    // entry), so that it gives way before this one.
    bool LaterSpinner(uint32_t dueUs) const;
    int Limit() const;
    void Set(LONG state);

    SpinBoard* board_ = nullptr;
    int entry_ = -1;
    bool free_ = false;
    LONG state_ = kSpinOff;
};
