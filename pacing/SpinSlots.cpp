#include "pacing/SpinSlots.h"

void SpinSlots::Attach(SpinBoard* board, int entry) {
    free_ = false;
    board_ = board && entry >= 0 && entry < kSpinBoardEntries ? board : nullptr;
    entry_ = board_ ? entry : -1;
    state_ = kSpinOff;
}

int SpinSlots::Limit() const {
    const LONG p = board_->processors;
    return p < 0 ? 0 : p > kSpinBoardEntries ? kSpinBoardEntries : static_cast<int>(p);
}

int SpinSlots::Others() const {
    LONG used = board_->used;
    if (used < 0 || used > kSpinBoardEntries) used = kSpinBoardEntries;
    int n = 0;
    for (int i = 0; i < used; ++i) n += i != entry_ && board_->state[i] != kSpinOff;
    return n;
}

bool SpinSlots::LaterSpinner(uint32_t dueUs) const {
    LONG used = board_->used;
    if (used < 0 || used > kSpinBoardEntries) used = kSpinBoardEntries;
    for (int i = 0; i < used; ++i) {
        if (i == entry_ || board_->state[i] != kSpinSpinning) continue;
        const int32_t later = static_cast<int32_t>(static_cast<uint32_t>(board_->dueUs[i]) - dueUs);
        if (later > 0 || (later == 0 && i > entry_)) return true;
    }
    return false;
}

void SpinSlots::Set(LONG state) {
    if (state_ == state) return;
    state_ = state;
    InterlockedExchange(&board_->state[entry_], state);
}

bool SpinSlots::Spin(uint32_t dueUs) {
    if (free_) return true;
    if (!Mine()) return false;
    board_->dueUs[entry_] = static_cast<LONG>(dueUs);
    if (Others() < Limit() || LaterSpinner(dueUs)) {
        Set(kSpinSpinning);
        return true;
    }
    Set(kSpinOff);
    return false;
}

bool SpinSlots::GiveWay() {
    if (free_ || !Mine()) return false;
    if (Others() < Limit()) return false;
    if (LaterSpinner(static_cast<uint32_t>(board_->dueUs[entry_]))) return false;
    Set(kSpinOff);
    return true;
}

void SpinSlots::Serve() {
    if (Mine()) Set(kSpinServing);
}

void SpinSlots::Leave() {
    if (Mine()) Set(kSpinOff);
}
