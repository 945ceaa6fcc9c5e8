#include "effect/QuillonPlugin.h"

#include <cstring>
#include <new>

#include "base/DspCall.h"
#include "base/ExclusiveLock.h"
#include "dsp/DspLibrary.h"
#include "dsp/ImportRedirect.h"
#include "editor/WinampDSPEditor.h"
#include "effect/SampleConvert.h"
#include "effect/StateChunk.h"
#include "framework/CRString.h"
#include "settings/SettingsStore.h"
#include "winamp/WinampWindow.h"

namespace {

// The sample buffer and the queue behind it start on cache lines: the kernels' wide loads
// and stores then never split one.
constexpr uintptr_t kBufferAlignment = 64;

// The sample buffer may start at any cache line of the first 4 KiB of its place in the
// allocation (see PlaceSamples): a load and a store whose addresses agree in their low 12
// bits are taken for one another until the core has compared the whole addresses.
constexpr uint32_t kPage = 4096;
// Not a key PlaceSamples makes: two 12-bit offsets fill 24 bits.
constexpr uint32_t kNotPlaced = ~uint32_t(0);

// Two of the host's buffers by their offsets in a 4 KiB page, as one key.
inline uint32_t PageOffsets(const float* a, const float* b) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(a) % kPage;
    const uintptr_t second = reinterpret_cast<uintptr_t>(b) % kPage;
    return static_cast<uint32_t>(first | second << 12);
}

// The cache line, of the 64 from `base` on, whose page offset lies farthest from the
// nearest of the host's four buffers' (the keys' of inputs and outputs), either way round
// the page; the first of equals. The kernels run through the host's inputs, the sample
// buffer and the host's outputs at one pace, so a buffer's page offset that lies a few
// hundred bytes ahead of or behind another's makes loads of one wait for stores to the
// other. Four buffers leave a gap of at least 1 KiB in the page, so the line chosen lies at
// least 480 bytes from every one of them. In bytes from `base`. Out of line, so that the
// check before it stays small enough to sit in Process.
__attribute__((noinline)) uint32_t ChoosePlacement(const short* base, uint32_t inputs,
                                                   uint32_t outputs) {
    const uint32_t from = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) % kPage);
    const uint32_t host[4] = {inputs, inputs >> 12, outputs, outputs >> 12};
    uint32_t best = 0, bestDistance = 0;
    for (uint32_t at = 0; at < kPage; at += kBufferAlignment) {
        const uint32_t s = (from + at) % kPage;
        uint32_t nearest = kPage;
        for (uint32_t h : host) {
            const uint32_t apart = (s - h) % kPage;
            const uint32_t distance = apart < kPage - apart ? apart : kPage - apart;
            if (distance < nearest) nearest = distance;
        }
        if (nearest > bestDistance) {
            bestDistance = nearest;
            best = at;
        }
    }
    return best;
}

// Bytes of room behind a buffer of `capacity` frames, at the widest depth (6 bytes a frame
// at 24 bits), so that the buffer serves either depth. A Winamp DSP may hand back up to
// twice the frames it was given, written into the same buffer, and some read a fixed 576
// frames whatever the block; room for both keeps such a DSP inside the allocation. Whole
// cache lines, so that the queue after it is aligned too.
uint64_t RoomBytes(int32_t capacity) {
    const uint64_t twice = 2u * static_cast<uint64_t>(capacity);
    const uint64_t room = (twice < 1152u ? 1152u : twice) * kS24FrameBytes;
    return (room + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

// Bytes of the returned-frames queue: four blocks, and at least 16384 frames, so a DSP that
// lets its output out in hops longer than the host's block is never cut; at either depth.
uint64_t QueueBytes(int32_t capacity) {
    const uint64_t four = 4u * static_cast<uint64_t>(capacity);
    return (four < 16384u ? 16384u : four) * kS24FrameBytes;
}

inline int32_t FrameBytes(int bits) {
    return bits == 24 ? kS24FrameBytes : kS16FrameBytes;
}

static_assert(kSettingsIdSize == kSettingsIdBytes, "the record holds the store's id whole");

// Guards the once-per-process preparation against effects made on different threads.
// Statically initialised, so it needs no creation.
SRWLOCK gPrepareGuard = SRWLOCK_INIT;
bool gPrepared = false;

// What the module does once per process, when its first effect is made: chooses the
// conversion kernels and removes the private copies dead processes left. [ui thread]
void PrepareProcessOnce() {
    ExclusiveLock hold(gPrepareGuard);
    if (!gPrepared) {
        gPrepared = true;
        ChooseKernels();  // before any block
        RemoveStaleCopies();
    }
}

}  // namespace

QuillonPlugin* QuillonPlugin::Create() {
    return new (std::nothrow) QuillonPlugin();
}

QuillonPlugin::QuillonPlugin() {
    state_[0] = 0;
    PrepareProcessOnce();
    WinampEffectMade();
    ServedEffectMade();
    runner_.Reset();
    runner_.home = SampleHome{&QuillonPlugin::ShareSamples, this};
}

QuillonPlugin::~QuillonPlugin() {
    runner_.Destroy();
    FreeSamples();
    // The last effect waits for DSP threads still inside a served function, and ends the
    // Winamp windows' thread: nothing of this module runs after.
    ServedEffectDestroyed();
    WinampEffectDestroyed();
}

int32_t QUILLON_STDCALL QuillonPlugin::Init(int32_t initValue, int32_t version, RPluginHost* host) {
    if (!ARPluginHelper::Init(initValue, version, host)) return 0;
    // A host that answers success without storing a service has no main window to give.
    runner_.slot.mainWindow = hostUI_ ? hostUI_->GetMainWindow() : nullptr;
    return 1;
}

RString* QUILLON_STDCALL QuillonPlugin::GetName(RString** out) {
    // A DSP in a process of its own may have stopped there since.
    runner_.Poll();
    RString* name;
    {
        SlotLock hold(runner_.slot);
        name = runner_.NamesAModule() ? CRString::FromUtf8(runner_.ModuleText())
                                      : CRString::FromWide(L"Quillon");
    }
    *out = name;
    // A DSP that faulted on the audio thread has not been shown in the label yet.
    if (editor_) editor_->RefreshStaleName();
    return name;
}

int32_t QUILLON_STDCALL QuillonPlugin::GetUniqueID() {
    return kQuillonUniqueID;
}

void QUILLON_STDCALL QuillonPlugin::SetSampleRate(float rate) {
    // Truncation toward zero; NaN fails both comparisons and keeps the old rate.
    if (rate >= -2147483648.0f && rate < 2147483648.0f) {
        sampleRate_ = static_cast<int32_t>(rate);
    }
}

void QUILLON_STDCALL QuillonPlugin::SetBlockSize(int32_t frames) {
    // The buffer is not moved under a block in progress.
    SlotLock hold(runner_.slot);
    Grow(frames);
}

void QUILLON_STDCALL QuillonPlugin::Close() {
    // Never free a library, or the buffer, while another thread is inside a block.
    SlotLock hold(runner_.slot);
    runner_.Unload();
    FreeSamples();
    // The quit entry's writes reach the store's file.
    runner_.FlushSettings();
}

void QUILLON_STDCALL QuillonPlugin::CreateEditor(void* parent) {
    if (!hostUI_) return;  // the controls come from the host UI that Init obtained
    if (editor_) DestroyEditor();
    editor_ = WinampDSPEditor::Create(&runner_);
    if (editor_) editor_->BuildControls(parent, hostUI_);
}

void QUILLON_STDCALL QuillonPlugin::GetEditorSize(int32_t* width, int32_t* height) {
    *width = 220;
    *height = 100;
}

void QUILLON_STDCALL QuillonPlugin::DestroyEditor() {
    if (!editor_) return;
    editor_->ReleaseControls();
    editor_->Release();
    editor_ = nullptr;
}

void QUILLON_STDCALL QuillonPlugin::SetState(const void* data, int32_t size) {
    if (size != kStateBytes || !data) return;
    // Copy the host's bytes out first: they need not be aligned, and they may be our own
    // state buffer (a chunk GetState handed out).
    wchar_t chunk[kPathUnits];
    memcpy(chunk, data, sizeof chunk);
    // Without a terminator the text does not fit the path buffer; cutting it would load a
    // library nobody chose, so such a chunk is refused like a wrong size.
    int32_t length = 0;
    while (length < kPathUnits && chunk[length] != 0) ++length;
    if (length == kPathUnits) return;

    // The settings the record names come before the lock: they may be read from a file.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk);
    SettingsStore* next = SettingsForRecord(bytes, length);
    SettingsStore* previous;
    {
        DspSlot& slot = runner_.slot;
        SlotLock hold(slot);
        runner_.Unload();
        // The quit entry above wrote to the store it ran with; the new DSP reads the next.
        previous = slot.ReplaceSettings(next);
        memcpy(state_, chunk, sizeof state_);
        // A record without the block runs its DSP here, as before the choice existed.
        runner_.ownProcess = length > 0 && ReadOwnProcessBlock(bytes, length);
        // A record that asks for 24 bits is trusted: the check ran when the user chose them.
        bool unproven = false;
        slot.bits = length > 0 && ReadDepthBlock(bytes, length, &unproven) ? 24 : 16;
        runner_.depthUnproven = slot.bits == 24 && unproven;
        if (length > 0) {
            // The units after the terminator keep what the path buffer held.
            memcpy(slot.path, chunk, (length + 1) * sizeof(wchar_t));
            slot.moduleIndex = MarkedModule(bytes, length);
            if (runner_.Load()) runner_.Initialise();
        }
    }
    if (previous) {
        previous->Flush();
        previous->Release();
    }
    runner_.FlushSettings();
    if (editor_) editor_->ShowModuleName();
}

SettingsStore* QuillonPlugin::SettingsForRecord(const uint8_t* chunk, int32_t length) {
    SettingsStore* current;
    {
        SlotLock hold(runner_.slot);
        current = runner_.slot.settings;
        if (current) current->AddRef();
    }
    SettingsId id;
    SettingsStore* next;
    if (length > 0 && ReadIdBlock(chunk, length, id.bytes)) {
        // The settings block counts only when it checks whole: its entries read back and
        // hold as many items as it says.
        Buffer<char> entries;
        uint32_t items = 0, read = 0;
        SettingsTable fromRecord;
        const bool carried =
            ReadSettingsBlock(chunk, length, entries, &items) &&
            fromRecord.Read(entries.data() ? entries.data() : "", entries.size(), &read) &&
            read == items;
        next = SettingsStore::ForRecord(id, carried ? &fromRecord : nullptr, current);
    } else {
        // Saved before settings were kept, or no DSP: no settings of its own, as a new effect.
        next = SettingsStore::CreateFresh();
    }
    if (!next) return current;  // memory ran out: the settings the effect had
    if (current) current->Release();
    return next;
}

void QuillonPlugin::WriteSettingsBlocks(int32_t length, SettingsStore* store, bool ownProcess,
                                        int bits, bool unproven) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(state_);
    // Where no id block fits, the bytes after the mark stay as they were.
    if (length > kLongestIdPath) return;
    store->Publish();
    WriteIdBlock(bytes, length, store->id().bytes);
    int32_t end = SettingsBlockAt(length);
    Buffer<char> entries;
    uint32_t items = 0;
    // The choice of a process of its own, and of 24 bits, always have their room after the
    // settings.
    const int32_t reserve =
        (ownProcess ? kOwnProcessBlockBytes : 0) + (bits == 24 ? kDepthBlockBytes : 0);
    if (store->Snapshot(entries, &items) && items > 0) {
        // Settings too large for the record are left out: the id finds the store's file.
        WriteSettingsBlock(bytes, length, entries.data(), entries.size(), items, &end, reserve);
    }
    if (ownProcess) end = WriteOwnProcessBlock(bytes, end);
    if (bits == 24) end = WriteDepthBlock(bytes, end, unproven);
    // Nothing of an older block is left behind to be read back.
    if (end < kStateBytes) memset(bytes + end, 0, static_cast<size_t>(kStateBytes - end));
}

int32_t QUILLON_STDCALL QuillonPlugin::GetState(void** out) {
    state_[0] = 0;
    SettingsStore* store = nullptr;
    int32_t length = 0;
    bool ownProcess = false, unproven = false;
    int bits = 16;
    // What a DSP in a process of its own wrote up to its last answer reaches the store.
    runner_.Poll();
    {
        DspSlot& slot = runner_.slot;
        SlotLock hold(slot);
        // A stopped DSP is still the user's choice: reopening the project tries it again.
        if (runner_.NamesAModule()) {
            int32_t i = 0;
            for (; i < kPathUnits - 1 && slot.path[i] != 0; ++i) state_[i] = slot.path[i];
            state_[i] = 0;
            // Always, for module 0 too: a choice left behind the terminator never returns.
            MarkModule(reinterpret_cast<uint8_t*>(state_), i, slot.moduleIndex);
            length = i;
            ownProcess = runner_.ownProcess;
            bits = slot.bits;
            unproven = runner_.depthUnproven;
            store = slot.settings;
            if (store) store->AddRef();
        }
    }
    if (store) {
        // The settings are taken and deflated, and their file written, with the slot lock
        // left: audio never waits for either.
        if (length <= kLongestMarkedPath) {
            WriteSettingsBlocks(length, store, ownProcess, bits, unproven);
        }
        store->Flush();
        store->Release();
    }
    *out = state_;
    if (editor_) editor_->RefreshStaleName();
    return kStateBytes;
}

void QuillonPlugin::FreeSamples() {
    returned_.Rehome(nullptr, 0);
    if (samplesShared_) {
        runner_.samples.Free();
    } else {
        delete[] allocation_;
    }
    allocation_ = nullptr;
    samplesShared_ = false;
    placementBase_ = samples_ = nullptr;
    ForgetPlacement();
    capacity_ = 0;
}

void QuillonPlugin::Grow(int32_t frames) {
    if (frames <= capacity_) return;
    Allocate(frames);
}

void QuillonPlugin::Allocate(int32_t frames) {
    // A byte size past 32 bits cannot be had: buffer and capacity stay as they are.
    const uint64_t room = RoomBytes(frames), queue = QueueBytes(frames);
    const uint64_t bytes = kPage + room + queue + (kBufferAlignment - 1);
    if (bytes > 0xFFFFFFFFu) return;
    // A DSP in a process of its own works on the buffer where it is: in memory both map.
    const bool shared = runner_.ownProcess || runner_.companion;
    SharedSamples section;
    unsigned char* allocation;
    if (shared) {
        allocation = section.Make(static_cast<uint32_t>(bytes))
                         ? static_cast<unsigned char*>(section.view)
                         : nullptr;
    } else {
        allocation = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
    }
    if (!allocation) {
        // The effect holds no buffer and capacity 0, so the invariant holds.
        FreeSamples();
        return;
    }
    short* grown = reinterpret_cast<short*>(
        (reinterpret_cast<uintptr_t>(allocation) + kBufferAlignment - 1) & ~(kBufferAlignment - 1));
    // Frames the DSP returned and the host has not heard yet move with the queue, which
    // lies behind every place the sample buffer may take.
    returned_.Rehome(reinterpret_cast<unsigned char*>(grown) + kPage + room,
                     static_cast<int32_t>(queue / kS24FrameBytes));
    if (samplesShared_) {
        runner_.samples.Free();
    } else {
        delete[] allocation_;
    }
    allocation_ = allocation;
    samplesShared_ = shared;
    if (shared) {
        runner_.samples = section;
        // A companion running maps the new buffer before the next block.
        if (runner_.RunsRemotely()) runner_.HandOverSamples();
    }
    placementBase_ = samples_ = grown;
    ForgetPlacement();
    capacity_ = frames;
}

void QuillonPlugin::ShareSamples(void* self) {
    QuillonPlugin* effect = static_cast<QuillonPlugin*>(self);
    if (effect->samplesShared_) {
        effect->runner_.HandOverSamples();
    } else if (effect->capacity_ > 0) {
        effect->Allocate(effect->capacity_);  // which hands the new buffer over
    }
}

void QuillonPlugin::ForgetPlacement() {
    for (uintptr_t& at : placedAt_) at = 0;
    placedForInputs_ = placedForOutputs_ = kNotPlaced;
}

inline void QuillonPlugin::PlaceSamples(float* const* in, float* const* out) {
    // A host hands the same buffers block after block, mostly: then nothing changes.
    const uintptr_t moved = (reinterpret_cast<uintptr_t>(in[0]) ^ placedAt_[0]) |
                            (reinterpret_cast<uintptr_t>(in[1]) ^ placedAt_[1]) |
                            (reinterpret_cast<uintptr_t>(out[0]) ^ placedAt_[2]) |
                            (reinterpret_cast<uintptr_t>(out[1]) ^ placedAt_[3]);
    if (moved != 0) PlaceSamplesAgain(in, out);
}

void QuillonPlugin::PlaceSamplesAgain(float* const* in, float* const* out) {
    placedAt_[0] = reinterpret_cast<uintptr_t>(in[0]);
    placedAt_[1] = reinterpret_cast<uintptr_t>(in[1]);
    placedAt_[2] = reinterpret_cast<uintptr_t>(out[0]);
    placedAt_[3] = reinterpret_cast<uintptr_t>(out[1]);
    // Other buffers at the same page offsets keep the place.
    const uint32_t inputs = PageOffsets(in[0], in[1]), outputs = PageOffsets(out[0], out[1]);
    if (inputs == placedForInputs_ && outputs == placedForOutputs_) return;
    placedForInputs_ = inputs;
    placedForOutputs_ = outputs;
    samples_ = placementBase_ + ChoosePlacement(placementBase_, inputs, outputs) / sizeof(short);
}

void QuillonPlugin::PlayReturned(float** out, int32_t frames, int result, int bits) {
    // The DSP returns how many frames it wrote, at most twice what it was given.
    const int64_t limit = 2 * static_cast<int64_t>(frames);
    const int32_t r = static_cast<int32_t>(result < 0 ? 0 : result > limit ? limit : result);
    const unsigned char* written = reinterpret_cast<const unsigned char*>(samples_);
    if (returned_.size() == 0 && r >= frames) {
        // Nothing held back and the whole block returned: the buffer is converted where it
        // is, and only a surplus is queued. A DSP that returns the block takes this path
        // and nothing else.
        if (bits == 24) {
            ConvertFromS24(written, out[0], out[1], frames);
        } else {
            ConvertFromS16(samples_, out[0], out[1], frames);
        }
        if (r > frames) returned_.Append(written + FrameBytes(bits) * frames, r - frames);
        return;
    }
    returned_.Append(written, r);
    returned_.Play(out[0], out[1], frames);
}

__attribute__((always_inline)) inline void QuillonPlugin::BeginBlock(float** in, float** out,
                                                                     int32_t frames, int bits,
                                                                     BlockFloatState& fp) {
    // Frames another module returned, or the same at another depth, are never played
    // through this one.
    const uint32_t generation = runner_.slot.generation;
    if (returnedGeneration_ != generation) {
        returned_.Clear(FrameBytes(bits));
        returnedGeneration_ = generation;
    }
    if (frames > 0) {
        PlaceSamples(in, out);
        fp.ForConversions();
        if (bits == 24) {
            ConvertToS24(in[0], in[1], reinterpret_cast<unsigned char*>(samples_), frames);
        } else {
            ConvertToS16(in[0], in[1], samples_, frames);
        }
    }
}

void QUILLON_STDCALL QuillonPlugin::Process(float** in, float** out, int32_t frames) {
    DspSlot& slot = runner_.slot;
    // Declared first, so that leaving the gate is the last thing the block does to this
    // effect: a thread that destroys it waits for exactly that.
    BlockLock hold(slot);
    Grow(frames);
    if (frames > capacity_) {
        // No buffer for this block: it passes through, as without a DSP.
        ARPluginHelper::Process(in, out, frames);
        return;
    }
    DspModule* module = slot.module;  // decides the branch for the whole block
    if (!module) {
        if (runner_.RunsRemotely()) {
            ProcessRemotely(in, out, frames);
        } else {
            ARPluginHelper::Process(in, out, frames);
        }
        return;
    }
    const int bits = slot.bits;  // as the module: one depth for the whole block
    BlockFloatState fp;
    BeginBlock(in, out, frames, bits, fp);
    int result = frames;
    if (!slot.RunSamples(module, samples_, frames, sampleRate_, fp, &result)) {
        // It faulted: from this block on the effect runs as with no DSP, this block
        // included (the outputs are untouched so far).
        ARPluginHelper::Process(in, out, frames);
        return;
    }
    if (frames > 0) PlayReturned(out, frames, result, bits);
}

void QuillonPlugin::ProcessRemotely(float** in, float** out, int32_t frames) {
    if (!samplesShared_) {
        // A buffer the companion cannot see (its sharing failed): as without a DSP.
        ARPluginHelper::Process(in, out, frames);
        return;
    }
    const int bits = runner_.slot.bits;
    BlockFloatState fp;
    BeginBlock(in, out, frames, bits, fp);
    fp.CallerMxcsr();
    // The same buffer, seen by the companion at the same offset in the section.
    const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<unsigned char*>(samples_) -
                                                  allocation_);
    int result = frames;
    if (!runner_.RunBlock(frames, sampleRate_, offset, fp.CallerWords(), fp.CallerX87(),
                          &result)) {
        // It faulted, missed its deadline or its companion ended: this block and the ones
        // after pass through (the outputs are untouched so far).
        ARPluginHelper::Process(in, out, frames);
        return;
    }
    if (frames > 0) PlayReturned(out, frames, result, bits);
}
