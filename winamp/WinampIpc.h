// What a Winamp DSP asks of Winamp's main window, as laid out for 32-bit x86.
//
// A DSP sends its parent window WM_USER ("WM_WA_IPC") with a query code in lParam and an
// argument in wParam, and takes the answer from SendMessage. The numbers are Winamp's; the
// names are this module's. Strings handed out are the answering window's, valid and
// unchanged while the DSP is loaded.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr UINT kWinampIpcMessage = WM_USER;
constexpr char kWinampWindowClass[] = "Winamp v1.x";

enum WinampIpc : LPARAM {
    kIpcGetVersion = 0,          // answers the version as 0xMmmm: 0x5666 is 5.666
    kIpcGetVersionString = 1,    // const char*
    kIpcIsPlaying = 104,         // 1 playing, 3 paused, 0 stopped
    kIpcGetOutputTime = 105,     // wParam 0: ms played; 1, 2: the track's length
    kIpcGetListLength = 124,
    kIpcGetListPos = 125,
    kIpcGetPlaylistFile = 211,   // wParam: index; const char*
    kIpcGetPlaylistTitle = 212,  // const char*
    kIpcGetPlaylistTitleW = 213,  // const wchar_t*
    kIpcGetPlaylistFileW = 214,  // const wchar_t*
    kIpcGetIniFile = 334,        // const char*: the full path of winamp.ini
    kIpcGetIniDirectory = 335,   // const char*: where plug-ins keep settings, no trailing '\'
    kIpcGetPluginDirectory = 336,  // const char*: the plug-in's folder, no trailing '\'
    kIpcGetDialogBoxParent = 365,  // HWND: the owner for a plug-in's dialogs
    kIpcGetEmbedInterface = 505,   // wParam 0: the embed function; else embed(wParam)
    kIpcGetIniFileW = 1334,
    kIpcGetIniDirectoryW = 1335,
    kIpcGetPluginDirectoryW = 1336,
};

constexpr LRESULT kWinampVersion = 0x5666;
constexpr char kWinampVersionText[] = "5.666";

// What a DSP hands the embed function: the frame is made at `r` (screen coordinates) and
// stored in `me`.
struct EmbedWindowState {
    HWND me;
    int flags;
    RECT r;
    void* userPtr;
    int extraData[64];
};

static_assert(offsetof(EmbedWindowState, me) == 0, "EmbedWindowState layout");
static_assert(offsetof(EmbedWindowState, flags) == 4, "EmbedWindowState layout");
static_assert(offsetof(EmbedWindowState, r) == 8, "EmbedWindowState layout");
static_assert(offsetof(EmbedWindowState, userPtr) == 24, "EmbedWindowState layout");
static_assert(sizeof(EmbedWindowState) == 28 + 64 * 4, "EmbedWindowState layout");

extern "C" {
// The embed function: the C calling convention, as Winamp's.
typedef HWND(__cdecl* EmbedWindowFunction)(EmbedWindowState* state);
}
