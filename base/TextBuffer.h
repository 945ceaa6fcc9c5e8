// Growable arrays and the text helpers of the settings code (the store, its file and record
// format, and the INI and registry functions served to DSPs).
//
// Allocation is with new (std::nothrow) and never throws: a buffer whose growth failed turns
// bad for good and drops what is added after, so a caller builds everything and tests ok()
// once at the end. Sizes are checked against overflow in a 32-bit process. [any thread]
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

template <class T>
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { delete[] data_; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool ok() const { return ok_; }

    // Room for `n` elements in all; false (and bad) when it cannot be had.
    bool Reserve(size_t n) {
        if (!ok_) return false;
        if (n <= capacity_) return true;
        if (n > static_cast<size_t>(-1) / 2 / sizeof(T)) return Fail();
        size_t grown = capacity_ < 16 ? 16 : capacity_;
        while (grown < n) grown *= 2;
        T* bigger = new (std::nothrow) T[grown];
        if (!bigger) return Fail();
        if (size_) memcpy(bigger, data_, size_ * sizeof(T));
        delete[] data_;
        data_ = bigger;
        capacity_ = grown;
        return true;
    }
    bool Append(const T* items, size_t n) {
        if (n > static_cast<size_t>(-1) / 2 / sizeof(T) - size_) return Fail();
        if (!Reserve(size_ + n)) return false;
        if (n) memcpy(data_ + size_, items, n * sizeof(T));
        size_ += n;
        return true;
    }
    bool Push(T item) { return Append(&item, 1); }
    // `n` more elements, unset, at the end; null when they cannot be had.
    T* Extend(size_t n) {
        if (n > static_cast<size_t>(-1) / 2 / sizeof(T) - size_) {
            Fail();
            return nullptr;
        }
        if (!Reserve(size_ + n)) return nullptr;
        T* at = data_ + size_;
        size_ += n;
        return at;
    }
    // Cuts back to `n` elements (never grows).
    void Truncate(size_t n) {
        if (n < size_) size_ = n;
    }
    void Clear() {
        size_ = 0;
        ok_ = true;
    }

private:
    bool Fail() {
        ok_ = false;
        return false;
    }

    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    bool ok_ = true;
};

// Wide text with a terminator kept after its last unit (size() counts the units only).
class WideText {
public:
    WideText() { units_.Push(0); }
    const wchar_t* c_str() const { return units_.data() ? units_.data() : L""; }
    size_t size() const { return units_.size() ? units_.size() - 1 : 0; }
    bool ok() const { return units_.ok(); }
    WideText& Add(const wchar_t* text, size_t n);
    WideText& Add(const wchar_t* text) { return Add(text, text ? wcslen(text) : 0); }
    WideText& Add(wchar_t unit) { return Add(&unit, 1); }
    void Clear();
    void Truncate(size_t n);

private:
    Buffer<wchar_t> units_;
};

// A new array holding `n` units of `text` and a terminator; null when memory ran out.
wchar_t* CopyText(const wchar_t* text, size_t n);
inline wchar_t* CopyText(const wchar_t* text) {
    return CopyText(text, text ? wcslen(text) : 0);
}

// Ordinal comparisons, ignoring case as the INI files and the registry do.
bool SameText(const wchar_t* a, size_t an, const wchar_t* b, size_t bn);
inline bool SameText(const wchar_t* a, const wchar_t* b) {
    return SameText(a, wcslen(a), b, wcslen(b));
}

// UTF-16 to UTF-8 and back. Lone surrogates become U+FFFD on the way out; the way in
// refuses malformed UTF-8 (overlong forms, surrogates, beyond U+10FFFF) with false.
bool AppendUtf8(Buffer<char>& out, const wchar_t* text, size_t n);
bool AppendUtf16(WideText& out, const char* text, size_t n);
// Whether `n` units are UTF-16 with no lone surrogate.
bool ValidUtf16(const wchar_t* text, size_t n);

// Text in the system's ANSI code page and back, as the A functions of Windows take it.
// `n` counts the input's units (bytes), embedded zeros included; -1 is not accepted.
bool AnsiToWide(const char* text, size_t n, WideText& out);
bool WideToAnsi(const wchar_t* text, size_t n, Buffer<char>& out);
// A zero-terminated ANSI argument as wide text; a null argument gives false in `present`.
class WideArgument {
public:
    explicit WideArgument(const char* ansi);
    // Null when the argument was null (or memory ran out: ok() tells).
    const wchar_t* get() const { return present_ ? text_.c_str() : nullptr; }
    bool ok() const { return text_.ok(); }

private:
    WideText text_;
    bool present_ = false;
};
