// The module's only export. Listed as "_GetEffect@4" by Quillon.def.
#include "effect/QuillonPlugin.h"

// [ui thread] Makes one effect and writes its RAudioEffect reference, carrying the
// object's one reference, into *location. Returns `location`. Writes null when memory ran
// out (nothing else can fail).
extern "C" RAudioEffect** QUILLON_STDCALL GetEffect(RAudioEffect** location) {
    QuillonPlugin* effect = QuillonPlugin::Create();
    *location = effect;
    return location;
}
