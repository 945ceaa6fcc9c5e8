/*
 * Registers a vectored exception handler that picks the kernel's name out of a debug string and
 * keeps it in gName, where it outlasts the watch.
 */
#include "hostview/KernelName.h"

#include <windows.h>

#include <cstring>

namespace hv {

namespace {

char gName[32] = "unknown";

LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS* p) {
    const EXCEPTION_RECORD* r = p->ExceptionRecord;
    static const char kPrefix[] = "Quillon.ae: conversion kernel: ";
    // DBG_PRINTEXCEPTION_C: the text's length and address.
    if (r->ExceptionCode == 0x40010006u && r->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        if (text && strncmp(text, kPrefix, sizeof kPrefix - 1) == 0) {
            // At most 31 characters are copied, so the last byte stays zero and ends a longer
            // name.
            strncpy(gName, text + sizeof kPrefix - 1, sizeof gName - 1);
            gName[strcspn(gName, "\r\n")] = 0;
        }
    }
    // The exception goes on to the handlers after this one.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

KernelNameWatch::KernelNameWatch() : handler_(AddVectoredExceptionHandler(1, CatchDebugString)) {}

KernelNameWatch::~KernelNameWatch() {
    if (handler_) RemoveVectoredExceptionHandler(handler_);
}

std::string ChosenKernelName() {
    return gName;
}

}  // namespace hv
