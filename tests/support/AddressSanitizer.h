#pragma once

// KV_ADDRESS_SANITIZER is defined when the code is built with AddressSanitizer, by either
// compiler: g++ says so with __SANITIZE_ADDRESS__, clang only through
// __has_feature(address_sanitizer). Tests ask this, never one compiler's macro, so a clang
// sanitizer build keeps what a g++ one does.
#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif
