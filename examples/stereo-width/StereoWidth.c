/* Stereo Width: a Winamp DSP plug-in that ships with Quillon as an example.
 *
 * Splits each frame into mid (L+R)/2 and side (L-R)/2, scales the side by the width
 * (0% mono, 100% unchanged, up to 200% wider) and applies an output gain, then limits the
 * result to the samples' range: 16 bits, or packed 24-bit samples (3 bytes each, little-endian,
 * as Winamp 5's "Allow 24-bit" handed them), which it takes as they come, with the 8 bits more
 * that they carry. Its configuration dialog sets both, and they are kept in
 * stereo_width.ini beside the library, as many DSPs keep theirs. Under Quillon each effect
 * keeps its own of them (Quillon serves the INI functions this library calls), so two tracks
 * set differently, and a project reloaded later, sound as they were set.
 *
 * Written from the Winamp DSP records as Quillon uses them: the header's module getter at
 * offset 8, and the module record's description, parent window, library instance and four
 * entries (configure, initialise, samples, quit), all with the C calling convention. */
#include <math.h>
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

typedef struct Module Module;
struct Module {
    const char* description;
    HWND parent;
    HINSTANCE instance;
    void(__cdecl* configure)(Module*);
    int(__cdecl* initialise)(Module*);
    int(__cdecl* samples)(Module*, short* data, int frames, int bits, int channels, int rate);
    void(__cdecl* quit)(Module*);
};

typedef struct Header {
    int version;
    const char* description;
    Module*(__cdecl* getModule)(int index);
} Header;

/* Settings, read by the audio thread once per block. */
static volatile LONG width_percent = 150;
static volatile LONG gain_tenths_db = 0;

static short limit16(float x) {
    if (x >= 32767.0f) return 32767;
    if (x <= -32768.0f) return -32768;
    return (short)lrintf(x);
}

static int limit24(float x) {
    if (x >= 8388607.0f) return 8388607;
    if (x <= -8388608.0f) return -8388608;
    return (int)lrintf(x);
}

static float get24(const unsigned char* at) {
    const unsigned u = (unsigned)at[0] << 8 | (unsigned)at[1] << 16 | (unsigned)at[2] << 24;
    return (float)((int)u >> 8);
}

static void put24(unsigned char* at, int v) {
    at[0] = (unsigned char)v;
    at[1] = (unsigned char)(v >> 8);
    at[2] = (unsigned char)(v >> 16);
}

static int __cdecl samples(Module* m, short* data, int frames, int bits, int channels, int rate) {
    const float width = width_percent / 100.0f;
    const float gain = powf(10.0f, gain_tenths_db / 200.0f);
    int i;
    (void)m;
    (void)rate;
    if (!data || channels != 2 || (bits != 16 && bits != 24)) return frames;
    if (bits == 24) {
        unsigned char* bytes = (unsigned char*)data;
        for (i = 0; i < frames; ++i) {
            const float l = get24(bytes + 6 * i), r = get24(bytes + 6 * i + 3);
            const float mid = 0.5f * (l + r), side = 0.5f * (l - r) * width;
            put24(bytes + 6 * i, limit24((mid + side) * gain));
            put24(bytes + 6 * i + 3, limit24((mid - side) * gain));
        }
        return frames;
    }
    for (i = 0; i < frames; ++i) {
        const float l = data[2 * i], r = data[2 * i + 1];
        const float mid = 0.5f * (l + r), side = 0.5f * (l - r) * width;
        data[2 * i] = limit16((mid + side) * gain);
        data[2 * i + 1] = limit16((mid - side) * gain);
    }
    return frames;
}

/* ---- settings file beside the library ---- */

static wchar_t ini_path[MAX_PATH + 32];

static void find_ini(HINSTANCE instance) {
    DWORD n = GetModuleFileNameW(instance, ini_path, MAX_PATH);
    wchar_t* slash;
    if (n == 0 || n >= MAX_PATH) {
        ini_path[0] = 0;
        return;
    }
    slash = wcsrchr(ini_path, L'\\');
    wcscpy(slash ? slash + 1 : ini_path, L"stereo_width.ini");
}

static LONG clamp_long(LONG v, LONG lo, LONG hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

static void load_settings(void) {
    if (!ini_path[0]) return;
    InterlockedExchange(
        &width_percent,
        clamp_long((LONG)GetPrivateProfileIntW(L"StereoWidth", L"WidthPercent", 150, ini_path), 0,
                   200));
    InterlockedExchange(
        &gain_tenths_db,
        clamp_long((LONG)GetPrivateProfileIntW(L"StereoWidth", L"GainTenthsDb", 0, ini_path), -240,
                   120));
}

static void save_settings(void) {
    wchar_t text[16];
    if (!ini_path[0]) return;
    swprintf(text, 16, L"%ld", (long)width_percent);
    WritePrivateProfileStringW(L"StereoWidth", L"WidthPercent", text, ini_path);
    swprintf(text, 16, L"%ld", (long)gain_tenths_db);
    WritePrivateProfileStringW(L"StereoWidth", L"GainTenthsDb", text, ini_path);
}

/* ---- configuration dialog, built from an in-memory template ---- */

enum { kWidthEdit = 101, kGainEdit = 102 };

static INT_PTR CALLBACK dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    (void)lp;
    switch (msg) {
        case WM_INITDIALOG:
            SetDlgItemInt(dlg, kWidthEdit, (UINT)width_percent, FALSE);
            SetDlgItemInt(dlg, kGainEdit, (UINT)gain_tenths_db, TRUE);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wp) == IDOK) {
                BOOL ok1 = FALSE, ok2 = FALSE;
                UINT w = GetDlgItemInt(dlg, kWidthEdit, &ok1, FALSE);
                INT g = (INT)GetDlgItemInt(dlg, kGainEdit, &ok2, TRUE);
                if (ok1) InterlockedExchange(&width_percent, w > 200 ? 200 : (LONG)w);
                if (ok2) InterlockedExchange(&gain_tenths_db, clamp_long(g, -240, 120));
                save_settings();
                EndDialog(dlg, IDOK);
                return TRUE;
            }
            if (LOWORD(wp) == IDCANCEL) {
                EndDialog(dlg, IDCANCEL);
                return TRUE;
            }
            break;
        case WM_CLOSE:
            EndDialog(dlg, IDCANCEL);
            return TRUE;
    }
    return FALSE;
}

/* Appends one control to a dialog template at *p (DWORD aligned). */
static WORD* add_item(WORD* p, DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls,
                      const wchar_t* text) {
    DLGITEMTEMPLATE* it;
    p = (WORD*)(((ULONG_PTR)p + 3) & ~(ULONG_PTR)3);
    it = (DLGITEMTEMPLATE*)p;
    it->style = style | WS_CHILD | WS_VISIBLE;
    it->dwExtendedStyle = 0;
    it->x = x;
    it->y = y;
    it->cx = cx;
    it->cy = cy;
    it->id = id;
    p = (WORD*)(it + 1);
    *p++ = 0xFFFF;
    *p++ = cls;
    while ((*p++ = (WORD)*text++) != 0) {
    }
    *p++ = 0; /* no creation data */
    return p;
}

static void __cdecl configure(Module* m) {
    static WORD buffer[1024];
    DLGTEMPLATE* t;
    WORD* p;
    const wchar_t* title = L"Stereo Width settings";
    ZeroMemory(buffer, sizeof buffer);
    t = (DLGTEMPLATE*)buffer;
    t->style = DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    t->cdit = 6;
    t->cx = 180;
    t->cy = 70;
    p = (WORD*)(t + 1);
    *p++ = 0; /* no menu */
    *p++ = 0; /* default class */
    while ((*p++ = (WORD)*title++) != 0) {
    }
    *p++ = 8; /* font size, then name */
    {
        const wchar_t* font = L"MS Shell Dlg";
        while ((*p++ = (WORD)*font++) != 0) {
        }
    }
    p = add_item(p, SS_LEFT, 8, 10, 80, 10, 0xFFFF, 0x0082, L"Width (0 to 200 %):");
    p = add_item(p, ES_NUMBER | WS_BORDER | WS_TABSTOP, 100, 8, 60, 12, kWidthEdit, 0x0081, L"");
    p = add_item(p, SS_LEFT, 8, 28, 90, 10, 0xFFFF, 0x0082, L"Gain (tenths of a dB):");
    p = add_item(p, WS_BORDER | WS_TABSTOP, 100, 26, 60, 12, kGainEdit, 0x0081, L"");
    p = add_item(p, BS_DEFPUSHBUTTON | WS_TABSTOP, 40, 48, 50, 14, IDOK, 0x0080, L"OK");
    add_item(p, BS_PUSHBUTTON | WS_TABSTOP, 100, 48, 50, 14, IDCANCEL, 0x0080, L"Cancel");
    DialogBoxIndirectParamW(m->instance, t, m->parent, dialog_proc, 0);
}

static int __cdecl initialise(Module* m) {
    find_ini(m->instance);
    load_settings();
    return 0;
}

static void __cdecl quit(Module* m) {
    (void)m;
}

/* UTF-8: "Stereo Width — Quillon example" with an em dash. */
static Module module = {
    "Stereo Width \xe2\x80\x94 Quillon example", NULL, NULL, configure, initialise, samples, quit};

static Module* __cdecl get_module(int index) {
    return index == 0 ? &module : NULL;
}

static Header header = {0x20, "Stereo Width \xe2\x80\x94 Quillon example", get_module};

__declspec(dllexport) Header* __cdecl winampDSPGetHeader2(void) {
    return &header;
}
