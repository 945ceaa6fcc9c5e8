/*
 * Checks a key from left to right, changing nothing: the text before the first backslash must be a
 * known place, and each piece after it a name Windows would accept. One table of tags serves both
 * the making of keys and their check.
 */
#include "settings/OwnFileKey.h"

#include <cwchar>

#include "base/TextBuffer.h"

namespace {

// In the order of FilePlace, whose value is the index here; reorder both together.
const wchar_t* const kTags[kFilePlaces] = {L"library", L"inidir", L"appdata", L"localappdata",
                                            L"current"};

// "NUL .txt" is cut at the dot, then loses its blank, and so matches NUL.
bool IsDeviceName(const wchar_t* name, size_t n) {
    // The part before the first dot is what Windows reads as a device.
    size_t stem = 0;
    while (stem < n && name[stem] != L'.') ++stem;
    while (stem > 0 && name[stem - 1] == L' ') --stem;
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                              L"CONOUT$"};
    for (const wchar_t* d : kDevices) {
        if (SameText(name, stem, d, wcslen(d))) return true;
    }
    // Exactly four units: "COM1.txt" is a device, "COM10" is not.
    if (stem == 4 && (SameText(name, 3, L"COM", 3) || SameText(name, 3, L"LPT", 3))) {
        // COM0-9 and LPT0-9, and the superscript digits Windows also takes.
        const wchar_t d = name[3];
        return (d >= L'0' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

bool ValidName(const wchar_t* name, size_t n) {
    if (n == 0 || n > 255) return false;
    if (name[n - 1] == L'.' || name[n - 1] == L' ') return false;  // also "." and ".."
    for (size_t i = 0; i < n; ++i) {
        const wchar_t c = name[i];
        if (c < 0x20 || c == 0x7F || wcschr(L"<>:\"/\\|?*", c)) return false;
    }
    return !IsDeviceName(name, n);
}

}  // namespace

const wchar_t* FilePlaceTag(FilePlace place) {
    return kTags[static_cast<int>(place)];
}

bool ValidOwnFileKey(const wchar_t* key, size_t n) {
    if (!key || n == 0 || n > kLongestOwnFileKey) return false;
    size_t tag = 0;
    while (tag < n && key[tag] != L'\\') ++tag;
    bool known = false;
    for (const wchar_t* t : kTags) known = known || SameText(key, tag, t, wcslen(t));
    if (!known) return false;
    if (tag == n) return true;
    // A doubled or trailing backslash leaves an empty name, which ValidName refuses: "current\"
    // has n = 8 and at = 8, so length 0.
    for (size_t at = tag + 1;;) {
        size_t end = at;
        while (end < n && key[end] != L'\\') ++end;
        if (!ValidName(key + at, end - at)) return false;
        if (end == n) return true;
        at = end + 1;
    }
}
