/*
 * Works out how many more bytes of address space may be reserved, from the soft RLIMIT_AS and,
 * under strict overcommit, the system's commit limit. ReadAddressSpaceState gathers the numbers,
 * ReservableBytes takes the headroom off them, and ReservableNow puts a floor under the result for
 * small reservations. The state shared between calls is one atomic total that NoteReservation
 * moves, so a caller has to report what it gives back as well as what it makes. Results are not
 * cached or locked in: another thread may reserve between the answer and its use.
 */
#include "QzAddressSpace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qz {

namespace {

// A few kilobytes at most; a cut-short read loses only the fields past the buffer.
std::string ReadSmallFile(const char* path)
{
    std::string text;
    FILE* file = std::fopen(path, "re");
    if (!file)
        return text;
    char buffer[8192];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, got);
    return text;
}

// Driver libraries and what else loads after the first reservations, and per thread an 8 MB
// stack and a 64 MB allocator arena. Measured: the viewer grows from 43 MB when its package
// starts to unpack to 320 MB with the driver loaded and 1.52 GB once 18 threads run on 8
// cores, where this gives 1.64 GB.
constexpr std::uint64_t kLibraryBytes = std::uint64_t{384} << 20;
constexpr std::uint64_t kThreadBytes = std::uint64_t{72} << 20;

std::atomic<std::int64_t> g_reserved{0};

} // namespace

std::uint64_t ExpectedFootprint()
{
    // sysconf gives -1 when it cannot tell; the clamp turns that into 1 core, so 4 threads.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // A rasteriser thread and an image decoder per core, the package reader and the main one.
    const std::uint64_t threads = 2 * static_cast<std::uint64_t>(std::clamp(cores, 1L, 256L)) + 2;
    return kLibraryBytes + threads * kThreadBytes;
}

std::uint64_t AddressSpaceHeadroom(std::uint64_t unreserved)
{
    const std::uint64_t footprint = ExpectedFootprint();
    // The comparison comes before the subtraction because the difference is unsigned and would
    // wrap. With a footprint of 1680 MB, 320 MB unreserved gives a headroom of 1360 MB; 1520 MB
    // would leave 160 MB, so the 256 MB minimum applies.
    return std::max(kLateAddressSpaceHeadroom, unreserved < footprint ? footprint - unreserved : 0);
}

void NoteReservation(std::int64_t bytes)
{
    g_reserved += bytes;
}

bool ReadKilobyteField(const std::string& text, const char* name, std::uint64_t& bytes)
{
    const std::size_t nameLength = std::strlen(name);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // The length test keeps the index of the colon inside the line, and the colon itself stops
        // a name from matching a longer field that begins with it.
        if (end - at > nameLength && text.compare(at, nameLength, name) == 0 && text[at + nameLength] == ':') {
            const std::string value = text.substr(at + nameLength + 1, end - at - nameLength - 1);
            const char* digits = value.c_str();
            while (*digits == ' ' || *digits == '\t')
                ++digits;
            // strtoull would accept a minus sign and wrap the value, so the first character must
            // be a digit.
            if (*digits < '0' || *digits > '9')
                return false;
            errno = 0;
            char* rest = nullptr;
            const unsigned long long kilobytes = std::strtoull(digits, &rest, 10);
            if (errno == ERANGE || kilobytes > UINT64_MAX / 1024)
                return false;
            bytes = kilobytes * 1024;
            return true;
        }
        at = end + 1;
    }
    return false;
}

AddressSpaceState ReadAddressSpaceState()
{
    AddressSpaceState state{kNoAddressSpaceLimit, 0, 0, false, 0, 0};
    // A negative total would become a huge unsigned number, so it counts as 0.
    state.reserved = static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_reserved.load()));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        state.limit = static_cast<std::uint64_t>(limit.rlim_cur);
    // An unreadable file gives an empty string, which differs from "2" and so counts as no strict
    // overcommit.
    state.strictCommit = ReadSmallFile("/proc/sys/vm/overcommit_memory").compare(0, 1, "2") == 0;
    // Both limits are judged with VmSize, so without it both are dropped.
    if ((state.limit != kNoAddressSpaceLimit || state.strictCommit) &&
        !ReadKilobyteField(ReadSmallFile("/proc/self/status"), "VmSize", state.mapped)) {
        state.limit = kNoAddressSpaceLimit;
        state.strictCommit = false;
    }
    if (state.strictCommit) {
        const std::string meminfo = ReadSmallFile("/proc/meminfo");
        if (!ReadKilobyteField(meminfo, "CommitLimit", state.commitLimit) ||
            !ReadKilobyteField(meminfo, "Committed_AS", state.committed))
            state.strictCommit = false;
    }
    return state;
}

std::uint64_t ReservableBytes(const AddressSpaceState& state)
{
    const std::uint64_t headroom =
        AddressSpaceHeadroom(state.mapped > state.reserved ? state.mapped - state.reserved : 0);
    // Example with a 4096 MB limit, 1000 MB mapped and 680 MB headroom: 2416 MB are left. Both
    // tests are needed to keep the unsigned subtractions from wrapping.
    const auto left = [headroom](std::uint64_t total, std::uint64_t used) {
        return total > used && total - used > headroom ? total - used - headroom : 0;
    };
    std::uint64_t reservable = UINT64_MAX;
    if (state.limit != kNoAddressSpaceLimit)
        reservable = left(state.limit, state.mapped);
    if (state.strictCommit)
        reservable = std::min(reservable, left(state.commitLimit, state.committed));
    return reservable;
}

std::uint64_t ReservableBytes()
{
    return ReservableBytes(ReadAddressSpaceState());
}

std::uint64_t ReservableNow()
{
    const std::uint64_t reserved = static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_reserved.load()));
    // With 40 MB already reserved, 24 MB more pass even when ReservableBytes says 0.
    const std::uint64_t allowance = reserved < kSmallReservationAllowance ? kSmallReservationAllowance - reserved : 0;
    return std::max(ReservableBytes(), allowance);
}

} // namespace qz
