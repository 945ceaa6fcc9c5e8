/*
 * Builds immutable, reference-counted UTF-16 strings. Both factories prepare a text buffer first
 * and then hand it to the new object, whose destructor frees it; a failed text allocation still
 * yields an object, with null text and length 0.
 */
#include "framework/CRString.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace {

wchar_t* NewEmptyText() {
    wchar_t* text = new (std::nothrow) wchar_t[1];
    if (text) text[0] = 0;
    return text;
}

}  // namespace

CRString::~CRString() {
    delete[] text_;
}

RString* CRString::FromUtf8(const char* utf8) {
    wchar_t* text = nullptr;
    int32_t length = 0;
    if (utf8 && utf8[0] == 0) {
        text = NewEmptyText();
    } else if (utf8) {
        // Passing -1 includes the terminator in the count: "abc" gives 4 units, hence the length
        // of 3 stored below.
        const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
        if (units > 0) {
            text = new (std::nothrow) wchar_t[units];
            if (text && MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text, units) == 0) {
                delete[] text;
                text = nullptr;
            }
            if (text) length = units - 1;
        }
    }
    CRString* s = new (std::nothrow) CRString(text, length);
    if (!s) {
        // No object took ownership of the buffer, so it is freed here.
        delete[] text;
        return nullptr;
    }
    return s;
}

RString* CRString::FromWide(const wchar_t* source) {
    wchar_t* text = nullptr;
    int32_t length = 0;
    if (source) {
        const size_t units = wcslen(source);
        // A host text never comes near this; refuse rather than wrap the size.
        if (units < 0x3FFFFFFFu) {
            text = new (std::nothrow) wchar_t[units + 1];
            if (text) {
                memcpy(text, source, (units + 1) * sizeof(wchar_t));
                length = static_cast<int32_t>(units);
            }
        }
    }
    CRString* s = new (std::nothrow) CRString(text, length);
    if (!s) {
        delete[] text;
        return nullptr;
    }
    return s;
}

// Lends the string's own buffer, which lasts only until the final Release; callers must not free
// it.
const wchar_t** QUILLON_STDCALL CRString::GetText(const wchar_t** out) {
    *out = text_;
    return out;
}

int32_t QUILLON_STDCALL CRString::GetLength() {
    return length_;
}
