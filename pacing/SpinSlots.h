// One side's view of the host's spin board (SpinBoardLayout.h).
//
// A companion's: it says on the board when it spins, serves a block, or naps ahead of one
// it foresees, and asks whether the board is crowded. A spinner on a crowded board yields its
// processor at every look (SwitchToThread: the system hands it to a thread that waits for
// one, and back when there is none), so that a companion whose block came, the module's
// audio thread or the Wine server gets a processor within a switch, not after a time slice
// of a spinner's. Without a board entry a companion never spins; without a board at all (the
// benchmark's floor) it may always spin and is never crowded.
//
// The module's: it counts the blocks it posts (the chain's order on its audio thread), which
// tells a waiting companion that the chain it belongs to moves towards its turn, and its
// audio thread's wait for an answer yields as a companion's spin does on a crowded board.
//
// [a companion's audio thread; the module's audio threads for Watch, Posted and Crowded]
#pragma once

#include <cstdint>

#include "pacing/SpinBoardLayout.h"

class SpinSlots {
public:
    // A companion's: `board` mapped, `entry` its own; null or an entry out of range: it
    // never spins.
    void Attach(SpinBoard* board, int entry);
    // The benchmark's floor: no board; it may always spin.
    void AttachFree() { free_ = true; }
    // The module's: it only counts posts and asks whether the board is crowded.
    void Watch(SpinBoard* board);

    // A companion would spin: whether it may (it then wants a processor on the board).
    bool Spin();
    // It naps ahead of a block it foresees (it wants a processor soon).
    void Ahead();
    // A block came: it serves it (on a processor).
    void Serve();
    // It sleeps (it wants no processor until its timer or its event ends the sleep).
    void Leave();

    // Whether more companions want a processor (spin, serve, or nap ahead of a block) than
    // the board gives them.
    bool Crowded() const;
    // Whether a spin yields its processor at all: with a board (the benchmark's floor only
    // spins).
    bool Yields() const { return board_ != nullptr; }

    // The number the module's next post to a companion of the board takes (0 without a
    // board); then, once it posted it at `nowUs` (microseconds of the counter, modulo 2^32),
    // Posted. (The board's words are written after the post: its line is one the spinners
    // read, and the post's locked store would wait for it.)
    LONG NextPost() const;
    void Posted(LONG post, uint32_t nowUs);
    // Whether the module posted a block to a companion of the board within `withinUs` before
    // `nowUs`, and at most `upTo` posts so far (compared by their difference).
    bool Moving(uint32_t nowUs, uint32_t withinUs, LONG upTo) const;
    // Entries handed out: no chain on the board is longer.
    int Used() const;

private:
    bool Mine() const { return board_ != nullptr && entry_ >= 0; }
    int Limit() const;
    void Set(LONG state);

    SpinBoard* board_ = nullptr;
    int entry_ = -1;
    bool free_ = false;
    LONG state_ = kSpinOff;
};
