/*
 * Keeps one thread's state word on the shared spin board and reads the board's words to tell
 * whether it is crowded. Attach ties the object to an entry of its own, Watch to the board alone;
 * Mine() tells the two apart, so only an attached object writes state. The local copy in state_
 * spares the shared line a locked write when nothing changed. For posts, NextPost gives the number
 * and Posted publishes it with its time.
 */
#include "pacing/SpinSlots.h"

void SpinSlots::Attach(SpinBoard* board, int entry) {
    free_ = false;
    const bool ok = board && entry >= 0 && entry < kSpinBoardEntries;
    board_ = ok ? board : nullptr;
    entry_ = ok ? entry : -1;
    // Only the local copy is set: the entry's word on the board must already be off, or a first
    // Leave would not correct it.
    state_ = kSpinOff;
}

void SpinSlots::Watch(SpinBoard* board) {
    free_ = false;
    board_ = board;
    entry_ = -1;
}

// Needs a board: Crowded tests for one first.
int SpinSlots::Limit() const {
    const LONG p = board_->processors;
    return p < 0 ? 0 : p > kSpinBoardEntries ? kSpinBoardEntries : static_cast<int>(p);
}

int SpinSlots::Used() const {
    if (!board_) return 0;
    const LONG used = board_->used;
    return used < 0 ? 0 : used > kSpinBoardEntries ? kSpinBoardEntries : static_cast<int>(used);
}

void SpinSlots::Set(LONG state) {
    if (state_ == state) return;
    state_ = state;
    InterlockedExchange(&board_->state[entry_], state);
}

bool SpinSlots::Spin() {
    if (free_) return true;
    if (!Mine()) return false;
    Set(kSpinOn);
    return true;
}

void SpinSlots::Ahead() {
    if (Mine()) Set(kSpinOn);
}

void SpinSlots::Serve() {
    if (Mine()) Set(kSpinOn);
}

void SpinSlots::Leave() {
    if (Mine()) Set(kSpinOff);
}

bool SpinSlots::Crowded() const {
    if (!board_) return false;
    const int used = Used();
    const int limit = Limit();
    int wanting = 0;
    for (int i = 0; i < used; ++i) {
        // With a limit of 2, the third word that is not off answers true and ends the loop.
        if (board_->state[i] != kSpinOff && ++wanting > limit) return true;
    }
    return false;
}

LONG SpinSlots::NextPost() const {
    // Counted unsigned: it wraps after 2^32 posts (0 only stands for none when it is given).
    return board_ ? static_cast<LONG>(static_cast<uint32_t>(board_->posts) + 1) : 0;
}

void SpinSlots::Posted(LONG post, uint32_t nowUs) {
    if (!board_) return;
    board_->postedUs = static_cast<LONG>(nowUs);
    board_->posts = post;
}

bool SpinSlots::Moving(uint32_t nowUs, uint32_t withinUs, LONG upTo) const {
    if (!board_) return false;
    const LONG n = board_->posts;
    const uint32_t at = static_cast<uint32_t>(board_->postedUs);
    // A post stamped a little after `nowUs` (by another thread) is within it too.
    // Counts compared by their difference, taken unsigned: the count wraps after 2^32 posts.
    return static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(upTo)) <= 0 &&
           static_cast<int32_t>(nowUs - at) <= static_cast<int32_t>(withinUs);
}
