// Runs a check in a death-test child whose address space is capped (RLIMIT_AS) so that, past
// the headroom that qz::ReservableBytes keeps, a given number of bytes can still be reserved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QZ_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_TEST_UNDER_ASAN 1
#endif
#endif

// Why a test under an address-space limit is skipped in a sanitizer build.
constexpr const char* kNoAddressSpaceLimitUnderAsan =
    "the address sanitizer reserves terabytes of shadow memory, more than any RLIMIT_AS allows";

// For EXPECT_EXIT(..., ExitedWithCode(0), ""): check gives an empty string when all held,
// else what failed, which the child writes to standard error before it exits with status 1.
[[noreturn]] void RunUnderAddressSpaceLimit(std::uint64_t roomBytes, const std::function<std::string()>& check);
