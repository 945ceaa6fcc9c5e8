#include "base/SlotGate.h"

#include <emmintrin.h>

namespace slot_gate {

namespace {

// Sent messages waiting for this thread are answered; posted ones and input stay queued.
void AnswerSentMessages() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// Spins before the first wait: most blocks end within microseconds.
constexpr int kSpins = 2000;

}  // namespace

void WaitAnswering(HANDLE event, DWORD ms) {
    AnswerSentMessages();
    const DWORD n = event ? 1 : 0;
    if (MsgWaitForMultipleObjectsEx(n, event ? &event : nullptr, ms, QS_SENDMESSAGE, 0) ==
        WAIT_OBJECT_0 + n) {
        AnswerSentMessages();
    }
}

void AwaitBlockEnd(const std::atomic<DWORD>& block, DWORD self) {
    auto ended = [&] {
        const DWORD inside = block.load(std::memory_order_seq_cst);
        return inside == 0 || inside == self;
    };
    for (int i = 0; i < kSpins; ++i) {
        if (ended()) return;
        _mm_pause();
    }
    while (!ended()) WaitAnswering(nullptr, 1);
}

}  // namespace slot_gate
