// quillon-dsp's probe mode: runs one DSP library the way Quillon runs it, each of its modules
// in turn (load, initialise, a test signal, quit), on the same DSP code as the module (the
// slot, its library instance, the Winamp window, the served settings, the guard and the
// float state), and reports what it finds to the scan that started it (bridge/ProbeReport.h).
//
// It differs from the module in three ways only, none of which a DSP sees in what it gets:
// the Winamp window's unanswered queries, the served searches for it and the INI files the
// DSP names are noted (base/ProbeWatch.h); settings the DSP writes stay in its store instead
// of reaching the user's files and keys; and its APPDATA and TEMP are a folder the scan owns
// and removes. A dialog the DSP shows on its own (a message box in its initialise entry) is
// closed as Cancel would close it, and reported.
//
// Threads: the main thread is the DSP's UI thread, as the host's is in-process: it lists the
// library, loads it and calls the initialise and quit entries, and pumps messages for the
// DSP's windows while the blocks run on an audio thread of their own. A dialog watcher looks
// for the DSP's dialogs; a watch thread ends the probe when the scan's process ends.
#pragma once

// The probe's main, after "--probe": its arguments are those of ProbeReport.h. Does not
// return once the probe has started: the program ends itself when done. [main thread]
int RunProbe(int argc, wchar_t** argv);
// The depth mode's main, after "--depth": the check of one module before it is handed 24-bit
// samples (depth/DepthCheck.h), run with the settings in FOLDER\settings.txt. Its arguments:
// <pipe> <host process> <folder> <module> <library>. Does not return once it has started.
// [main thread]
int RunDepthProbe(int argc, wchar_t** argv);
