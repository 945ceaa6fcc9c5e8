/*
 * Builds and converts the settings code's text: zero-terminated wide strings, UTF-8 and the
 * system's ANSI code page. Results are appended to a buffer the caller passes in, so several
 * pieces can be gathered in one. A failed allocation marks that buffer bad and later additions do
 * nothing, which is why the loops here need not check each addition to a WideText. When a
 * conversion returns false, whatever it had already appended stays in the output.
 */
#include "base/TextBuffer.h"

#include <cwchar>

// `text` must not point into this object's own units: growing frees the old array before the new
// units are copied.
WideText& WideText::Add(const wchar_t* text, size_t n) {
    if (!units_.ok() || n == 0) return *this;
    // Over the terminator, then a new one.
    units_.Truncate(units_.size() - 1);
    units_.Append(text, n);
    units_.Push(0);
    return *this;
}

// Also makes a text usable again after a failed allocation, since Buffer::Clear resets the bad
// state. The array is kept for reuse.
void WideText::Clear() {
    units_.Clear();
    units_.Push(0);
}

void WideText::Truncate(size_t n) {
    if (n >= size()) return;
    units_.Truncate(n);
    units_.Push(0);
}

wchar_t* CopyText(const wchar_t* text, size_t n) {
    // Keeps n + 1 units, counted in bytes, from overflowing size_t.
    if (n >= static_cast<size_t>(-1) / 2 / sizeof(wchar_t)) return nullptr;
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (!copy) return nullptr;
    if (n) wmemcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// A failed comparison returns 0, not CSTR_EQUAL, and so counts as different.
bool SameText(const wchar_t* a, size_t an, const wchar_t* b, size_t bn) {
    if (an > 0x7FFFFFFF || bn > 0x7FFFFFFF) return false;
    // Settled before the system call, so a null pointer with length 0 is accepted.
    if (an == 0 || bn == 0) return an == bn;
    return CompareStringOrdinal(a, static_cast<int>(an), b, static_cast<int>(bn), TRUE) ==
           CSTR_EQUAL;
}

bool AppendUtf8(Buffer<char>& out, const wchar_t* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For example D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, written below as F0 9F
            // 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char bytes[4];
        size_t k;
        if (c < 0x80) {
            bytes[0] = static_cast<char>(c);
            k = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            k = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            k = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            k = 4;
        }
        if (!out.Append(bytes, k)) return false;
    }
    return out.ok();
}

bool AppendUtf16(WideText& out, const char* text, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n;) {
        const uint32_t lead = p[i];
        uint32_t c;
        size_t k;
        if (lead < 0x80) {
            c = lead;
            k = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads C0 and C1 are refused because they could only begin overlong forms, so
            // two-byte results need no range check later.
            c = lead & 0x1F;
            k = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            c = lead & 0x0F;
            k = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            c = lead & 0x07;
            k = 4;
        } else {
            return false;
        }
        // The sequence is cut off by the end of the input. Comparing with n - i also keeps the
        // reads below inside it.
        if (k > n - i) return false;
        for (size_t j = 1; j < k; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + j] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((k == 3 && c < 0x800) || (k == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        if (c >= 0x10000) {
            // For example 1F600 leaves F600 after the subtraction: the top bits 3D give D83D, the
            // low ten bits 200 give DE00.
            out.Add(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.Add(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.Add(static_cast<wchar_t>(c));
        }
        i += k;
    }
    return out.ok();
}

bool ValidUtf16(const wchar_t* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint16_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Skips the low half, which would otherwise be taken for a lone one.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool AnsiToWide(const char* text, size_t n, WideText& out) {
    // The system call treats a length of 0 as an error, so empty input is answered here.
    if (n == 0) return out.ok();
    if (n > 0x7FFFFFFF) return false;
    const int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0);
    if (units <= 0) return false;
    // Converted into a scratch array first, then added through Add, which keeps the terminator in
    // place.
    Buffer<wchar_t> wide;
    wchar_t* at = wide.Extend(static_cast<size_t>(units));
    if (!at) return false;
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), at, units);
    out.Add(at, static_cast<size_t>(units));
    return out.ok();
}

// Appends exactly the converted bytes without a terminator; a caller that needs one pushes it.
// Characters the code page lacks become its default character without an error.
bool WideToAnsi(const wchar_t* text, size_t n, Buffer<char>& out) {
    if (n == 0) return out.ok();
    if (n > 0x3FFFFFFF) return false;
    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    char* at = out.Extend(static_cast<size_t>(bytes));
    if (!at) return false;
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), at, bytes, nullptr, nullptr);
    return true;
}

WideArgument::WideArgument(const char* ansi) {
    if (!ansi) return;
    // Set before converting, so an empty argument yields an empty string from get(), not null.
    present_ = true;
    AnsiToWide(ansi, strlen(ansi), text_);
}
