// Which conversion kernel the module chose, as a host learns it: the module names it in a
// debug string ("Quillon.ae: conversion kernel: NAME") when its first effect is made, and a
// vectored handler of the host's catches that string as it is raised.
#pragma once

#include <string>

namespace hv {

// Watches for the string while it lives; make one around the first GetEffect.
class KernelNameWatch {
public:
    KernelNameWatch();
    ~KernelNameWatch();
    KernelNameWatch(const KernelNameWatch&) = delete;
    KernelNameWatch& operator=(const KernelNameWatch&) = delete;

private:
    void* handler_;
};

// The name caught so far ("sse2", "avx2", "avx512"), or "unknown".
std::string ChosenKernelName();

}  // namespace hv
