/*
 * Sizes the soft address-space limit from what the process has mapped now, runs the check under it
 * and ends the process with 0 when the check held, 1 when it failed and 2 when the limit could not
 * be set up.
 */
#include "AddressSpaceLimit.h"

#include "QzAddressSpace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

void RunUnderAddressSpaceLimit(std::uint64_t roomBytes, const std::function<std::string()>& check)
{
    std::ifstream in("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(in)), {});
    std::uint64_t mapped = 0;
    rlimit limit{};
    if (!qz::ReadKilobyteField(status, "VmSize", mapped) || getrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "cannot read the address space\n");
        _exit(2);
    }
    const std::uint64_t reserved = qz::ReadAddressSpaceState().reserved;
    // The subtraction stops at zero, since an unsigned difference would otherwise wrap to a huge
    // figure.
    limit.rlim_cur = mapped + qz::AddressSpaceHeadroom(mapped > reserved ? mapped - reserved : 0) + roomBytes;
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "cannot set RLIMIT_AS\n");
        _exit(2);
    }
    const std::string failure = check();
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        _exit(1);
    }
    _exit(0);
}
