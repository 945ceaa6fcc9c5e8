// Widths shared by every interface of the module: all arguments and results are 32 bits.
#pragma once

#include <cstdint>

#ifndef QUILLON_STDCALL
#define QUILLON_STDCALL __stdcall
#endif

// Opaque 32-bit interface identifier; the module never examines it.
typedef uint32_t QuillonIID;

// Answer of every QueryInterface in the module.
constexpr int32_t kQuillonNoInterface = static_cast<int32_t>(0x80004002u);  // E_NOINTERFACE

static_assert(sizeof(void*) == 4, "the host is a 32-bit process");
static_assert(sizeof(wchar_t) == 2, "host text is UTF-16");
static_assert(sizeof(float) == 4 && sizeof(int) == 4, "host arguments are 32 bits wide");
