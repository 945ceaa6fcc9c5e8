// The board on which the companions of one host agree how many of them may spin at once: one
// section of memory, made by the module for the first companion of its process and mapped by
// every companion it starts (bridge/CompanionLayout.h hands it over).
//
// Each companion has an entry (its index in `state`, given by the module): whether it is on
// a processor now (spinning for a block, or serving one) and, while it spins, when its block
// is due. At most `processors` companions may be on a processor at once: the host's own less
// one, which its audio thread keeps. The board only says who may spin: every word here may
// have been written by a companion running anybody's DSP, so nothing that must hold (an
// answer, a deadline) depends on it; a board gone wrong only makes companions sleep or spin
// when they should not.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSpinBoardMagic = 0x42505351;  // "QSPB"
constexpr uint32_t kSpinBoardVersion = 1;
constexpr int kSpinBoardEntries = 128;  // companions of one host with an entry; more never spin

enum SpinState : LONG {
    kSpinOff = 0,       // asleep or napping: on no processor
    kSpinSpinning = 1,  // spinning for a block: gives way when too many are on processors
    kSpinServing = 2,   // serving a block: on a processor, whatever the board says
};

struct SpinBoard {
    uint32_t magic;
    uint32_t version;
    uint32_t bytes;  // sizeof(SpinBoard)
    // Written by the module: how many companions may be on a processor at once, and how
    // many entries it has handed out (only those are read).
    volatile LONG processors;
    volatile LONG used;
    uint32_t unused[11];
    // Each entry's SpinState, written by its companion (and cleared by the module when the
    // companion ends).
    alignas(64) volatile LONG state[kSpinBoardEntries];
    // While an entry spins: when its block is due, in microseconds of the performance
    // counter, modulo 2^32 (compared by their difference).
    alignas(64) volatile LONG dueUs[kSpinBoardEntries];
};
static_assert(offsetof(SpinBoard, state) == 64, "the states on lines of their own");
static_assert(sizeof(SpinBoard) == 64 + 2 * 4 * kSpinBoardEntries, "no padding between");
