// The module's effect: runs its own slot's Winamp DSP module on the host's audio.
#pragma once

#include "runner/DspRunner.h"
#include "effect/ReturnedFrames.h"
#include "effect/StateChunk.h"
#include "framework/ARPluginHelper.h"

class SettingsStore;
class WinampDSPEditor;

constexpr int32_t kQuillonUniqueID = 4466;
static_assert(kStateUnits == kPathUnits, "the state record holds one path buffer");

class QuillonPlugin : public ARPluginHelper {
public:
    // Made by GetEffect only: count 1, with an empty slot of its own.
    static QuillonPlugin* Create();

    QUILLON_FORWARD_UNKNOWN

    // [ui thread] The host's Init, then the main window into the slot.
    int32_t QUILLON_STDCALL Init(int32_t initValue, int32_t version, RPluginHost* host) override;
    // [any thread] The DSP's description or "Quillon". Takes the slot lock.
    RString* QUILLON_STDCALL GetName(RString** out) override;
    int32_t QUILLON_STDCALL GetUniqueID() override;
    // [ui thread] Truncated to whole Hz; a value no int holds leaves the rate alone.
    void QUILLON_STDCALL SetSampleRate(float rate) override;
    // [ui thread] The grow-only rule; takes the slot lock, so the buffer never moves under a
    // block.
    void QUILLON_STDCALL SetBlockSize(int32_t frames) override;
    // [ui thread] Needs a successful Init. An editor already open is destroyed first.
    void QUILLON_STDCALL CreateEditor(void* parent) override;
    // 220 by 100, with or without an editor.
    void QUILLON_STDCALL GetEditorSize(int32_t* width, int32_t* height) override;
    // [ui thread] Releases the controls, then the editor.
    void QUILLON_STDCALL DestroyEditor() override;
    // [ui thread] Restores the DSP a 1040-byte chunk names, the module its mark names and
    // the settings its id and settings blocks name (takes the slot lock); any other size, or
    // a chunk without a terminator, changes nothing.
    void QUILLON_STDCALL SetState(const void* data, int32_t size) override;
    // [ui thread] The effect's own chunk, valid while the effect lives: the path and, after
    // its terminator, the module mark, the settings id and the settings when they fit.
    // Reads the slot under its lock; writes the settings store's file after leaving it.
    int32_t QUILLON_STDCALL GetState(void** out) override;
    // [audio thread] Runs the block through the slot's DSP module; passes the slot's gate for
    // the whole block (BlockLock). Allocates only when the block is longer than any before.
    void QUILLON_STDCALL Process(float** in, float** out, int32_t frames) override;
    // [ui thread] Unloads the DSP module and frees the sample buffer, under the slot lock.
    void QUILLON_STDCALL Close() override;

    // For white-box tests. [ui thread]
    DspSlot& slot() { return runner_.slot; }
    DspRunner& runner() { return runner_; }
    int32_t capacity() const { return capacity_; }
    const short* samples() const { return samples_; }
    int32_t sampleRate() const { return sampleRate_; }

private:
    QuillonPlugin();
    // Unloads the slot's DSP and deletes its gate, then the helper releases the host UI and
    // the host.
    ~QuillonPlugin() override;

    // The grow-only rule: a buffer for `frames` when the capacity is smaller, with the
    // returned-frames queue in the same allocation (its frames carried over), both
    // starting on a 64-byte boundary. If the size
    // does not fit in 32 bits nothing changes; if the allocation fails the effect is left
    // with no buffer, an empty queue and capacity 0.
    void Grow(int32_t frames);
    // The buffer for `frames`, allocated anew (on the heap, or in a section a companion can
    // map when the DSP runs in a process of its own), with the queue's frames carried over;
    // Grow's work. Caller holds the slot lock or is in a block.
    void Allocate(int32_t frames);
    // The runner's SampleHome: the buffer moves into shared memory, its capacity kept, and
    // the companion now running gets it.
    static void ShareSamples(void* self);
    void FreeSamples();
    // [audio thread] Moves the sample buffer, within the first 4 KiB of its place in the
    // allocation, to where its offset in a page lies far from those of the host's buffers
    // `in` and `out`; chosen again only when those offsets change. The buffer holds nothing
    // between blocks, and the queue behind it stays where it is. Holds the slot lock, before
    // the block's conversion: no DSP is inside its sample entry. PlaceSamplesAgain runs
    // when the host's buffers are not those of the block before.
    void PlaceSamples(float* const* in, float* const* out);
    void PlaceSamplesAgain(float* const* in, float* const* out);
    // The next block chooses the place afresh (a new allocation, or none).
    void ForgetPlacement();
    // Writes the block's output from what the DSP returned (`result`, its sample entry's
    // answer) and the frames queued before. Inside the block's pass of the gate.
    // At the block's depth, `bits` (16 or 24).
    void PlayReturned(float** out, int32_t frames, int result, int bits);
    // A block's first half, wherever its DSP runs: frames another module returned are
    // dropped, and the input goes into the sample buffer under `fp`'s conversion state.
    // Inside the block's pass of the gate.
    void BeginBlock(float** in, float** out, int32_t frames, int bits, BlockFloatState& fp);
    // Process for a DSP that runs in a process of its own: the same conversions and
    // returned-frames rules around the companion's block. Inside the block's pass of the gate.
    void ProcessRemotely(float** in, float** out, int32_t frames);
    // The store a restored record's blocks name (see SettingsStore::ForRecord), or a new
    // one for a record without an id; one reference for the caller. Takes the slot lock
    // briefly; may read the store's file.
    SettingsStore* SettingsForRecord(const uint8_t* chunk, int32_t length);
    // The id block and, when they fit, the settings after the mark of a path of `length`
    // units in the state buffer; the own-process block after them when `ownProcess`, and the
    // depth block after that at 24 `bits`.
    void WriteSettingsBlocks(int32_t length, SettingsStore* store, bool ownProcess, int bits,
                             bool unproven);

    DspRunner runner_;                   // this effect's DSP, its library (or companion) and its gate
    WinampDSPEditor* editor_ = nullptr;  // open editor, one reference
    wchar_t state_[kPathUnits];          // the chunk GetState hands out
    int32_t capacity_ = 0;               // frames the sample buffer is sized for
    int32_t sampleRate_ = 44100;         // whole Hz, handed to the DSP each block
    unsigned char* allocation_ = nullptr;  // the sample buffer's and the queue's, owned
    bool samplesShared_ = false;         // allocation_ is runner_.samples' view
    short* placementBase_ = nullptr;     // the first place the sample buffer may take
    short* samples_ = nullptr;           // interleaved stereo scratch, 64-byte aligned in it
    uintptr_t placedAt_[4] = {};         // the host's buffers of the block placed last
    uint32_t placedForInputs_ = ~0u;     // their page offsets, which samples_ was placed for
    uint32_t placedForOutputs_ = ~0u;
    ReturnedFrames returned_;            // lives in the samples_ allocation, after the room
    uint32_t returnedGeneration_ = 0;    // the slot generation the queued frames came from
};
