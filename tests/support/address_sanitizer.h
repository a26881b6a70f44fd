// KORVANE_ADDRESS_SANITIZER is defined in a build under the address sanitizer (GCC names it
// __SANITIZE_ADDRESS__, clang answers __has_feature): for the tests that scan for leaks
// themselves or cannot run under it (an address-space limit).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_ADDRESS_SANITIZER 1
#endif
#endif
