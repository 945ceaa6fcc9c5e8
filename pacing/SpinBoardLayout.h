// The board on which the companions of one host agree how they spin: one section of memory,
// made by the module for the first companion of its process and mapped by every companion it
// starts (bridge/CompanionLayout.h hands it over).
//
// Each companion has an entry (its index in `state`, given by the module) saying whether it
// wants a processor now or soon: spinning for a block, serving one, or napping ahead of a
// block it foresees. When more companions want one than `processors` (the host's
// own less one, which its audio thread keeps), every spinner of the host, the module's
// audio thread waiting for an answer among them, yields its processor at each look
// (SpinSlots.h). The module also counts the blocks it posts to them, in the chain's order on
// its audio thread, so that a companion sees the chain it belongs to move towards its turn.
//
// The board only says how to wait: every word here may have been written by a companion
// running anybody's DSP, so nothing that must hold (an answer, a deadline) depends on it; a
// board gone wrong only makes companions spin, yield or sleep when they should not.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSpinBoardMagic = 0x42505351;  // "QSPB"
constexpr uint32_t kSpinBoardVersion = 2;
constexpr int kSpinBoardEntries = 128;  // companions of one host with an entry; more never spin

// Only whether a companion wants a processor counts, so that a companion that spins for its
// block, serves it and spins for the next writes its entry (a line every spinner reads)
// only when it goes to sleep and when it comes back.
enum SpinState : LONG {
    kSpinOff = 0,  // asleep with no block foreseen (or gone): wants no processor
    kSpinOn = 1,   // spinning for a block, serving one, or napping ahead of one
};

struct SpinBoard {
    uint32_t magic;
    uint32_t version;
    uint32_t bytes;  // sizeof(SpinBoard)
    // Written by the module: how many companions may spin without yielding (its processors
    // less one), and how many entries it has handed out (only those are read).
    volatile LONG processors;
    volatile LONG used;
    uint32_t unused[11];
    // Written by the module's audio threads as they post each block to a companion of the
    // board (plain stores: a count lost to a race between two threads only shortens a
    // spin): how many it posted so far, and when it posted the latest, in microseconds of
    // the performance counter modulo 2^32.
    alignas(64) volatile LONG posts;
    volatile LONG postedUs;
    uint32_t unusedPosts[14];
    // Each entry's SpinState, written by its companion (and cleared by the module when the
    // companion ends).
    alignas(64) volatile LONG state[kSpinBoardEntries];
};
static_assert(offsetof(SpinBoard, posts) == 64, "the posts on a line of their own");
static_assert(offsetof(SpinBoard, state) == 128, "the states on lines of their own");
static_assert(sizeof(SpinBoard) == 128 + 4 * kSpinBoardEntries, "no padding between");
