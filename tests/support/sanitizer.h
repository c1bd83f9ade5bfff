// Whether this test program is built with AddressSanitizer: its allocator keeps freed memory
// (the quarantine) and makes large documents several times slower, so figures of memory and
// time mean nothing there.
#pragma once

namespace zelvor::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zelvor::test
