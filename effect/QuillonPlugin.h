// The module's effect: runs the slot's Winamp DSP module on the host's audio.
#pragma once

#include "effect/DspSlot.h"
#include "framework/ARPluginHelper.h"

class WinampDSPEditor;

constexpr int32_t kQuillonUniqueID = 4466;
constexpr int32_t kStateBytes = kPathUnits * 2;  // one StateChunk: 520 UTF-16LE units

class QuillonPlugin : public ARPluginHelper {
public:
    // Made by GetEffect only: count 1, attached to the process-wide slot.
    static QuillonPlugin* Create();

    QUILLON_FORWARD_UNKNOWN

    // [ui thread] The host's Init, then the main window into the slot.
    int32_t QUILLON_STDCALL Init(int32_t initValue, int32_t version, RPluginHost* host) override;
    // [any thread] The DSP's description or "Quillon". Takes the slot lock.
    RString* QUILLON_STDCALL GetName(RString** out) override;
    int32_t QUILLON_STDCALL GetUniqueID() override;
    // [ui thread] Truncated to whole Hz; a value no int holds leaves the rate alone.
    void QUILLON_STDCALL SetSampleRate(float rate) override;
    // [ui thread] The grow-only rule.
    void QUILLON_STDCALL SetBlockSize(int32_t frames) override;
    // [ui thread] Unloads the DSP module (takes the slot lock) and frees the sample buffer.
    void QUILLON_STDCALL Close() override;

    // For white-box tests. [ui thread]
    int32_t capacity() const { return capacity_; }
    const short* samples() const { return samples_; }
    int32_t sampleRate() const { return sampleRate_; }

private:
    QuillonPlugin();
    // Detaches from the slot (deleting its lock when this was the last live effect),
    // then the helper releases the host UI and the host.
    ~QuillonPlugin() override;

    // Grows the sample buffer to `frames` when it holds fewer. On failure (allocation, or
    // a byte size past 32 bits) see the .cpp.
    void Grow(int32_t frames);
    void FreeSamples();

    WinampDSPEditor* editor_ = nullptr;          // open editor, one reference
    wchar_t state_[kPathUnits];                  // the chunk GetState hands out
    int32_t capacity_ = 0;                       // frames the sample buffer is sized for
    int32_t sampleRate_ = 44100;                 // whole Hz, handed to the DSP each block
    short* samples_ = nullptr;                   // interleaved stereo scratch, owned
};
