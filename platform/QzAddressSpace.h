// How much address space the process can still reserve for blocks whose pages are mostly
// never touched (LargeBlockPool::AllocateZeroed). Such a block costs no memory, but it does
// count against the process's RLIMIT_AS and, under strict overcommit, against the system's
// commit limit in full: reserving up to either would leave nothing for the GL driver to load
// into or for the next thread's stack.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

struct AddressSpaceState {
    // The soft RLIMIT_AS; kNoAddressSpaceLimit when there is none.
    std::uint64_t limit;
    // What the process has mapped (VmSize); read only under one of the limits.
    std::uint64_t mapped;
    // How much of that is fresh-page reservations (NoteReservation), not the driver's.
    std::uint64_t reserved;
    // vm.overcommit_memory is 2: every private writable mapping is charged, MAP_NORESERVE or not.
    bool strictCommit;
    // CommitLimit and Committed_AS, system-wide; read only under strict overcommit.
    std::uint64_t commitLimit;
    std::uint64_t committed;
};

constexpr std::uint64_t kNoAddressSpaceLimit = UINT64_MAX;

// Kept free of reservations under either limit, for what maps after them. Besides its
// reservations the viewer grows to about ExpectedFootprint once the GL driver's libraries
// and its threads (one per core, and as many image decoders) are up, whatever the package:
// until then the headroom is what is still to come of it, after that a margin for the
// allocator and later threads. unreserved: what is mapped besides the reservations.
std::uint64_t ExpectedFootprint();
constexpr std::uint64_t kLateAddressSpaceHeadroom = std::uint64_t{256} << 20;
std::uint64_t AddressSpaceHeadroom(std::uint64_t unreserved);

// Fresh-page blocks made (positive) and given back (negative), so that they are not taken
// for the driver's share of what is mapped.
void NoteReservation(std::int64_t bytes);

// The state of this process and system now. A value that cannot be read counts as no limit.
AddressSpaceState ReadAddressSpaceState();

// The bytes one more reservation may take: UINT64_MAX with neither limit in force, else what
// the tighter one leaves after the headroom (0 when nothing is left).
std::uint64_t ReservableBytes(const AddressSpaceState& state);
std::uint64_t ReservableBytes();

// Reservations up to this much in all pass whatever the headroom says: no more than the heap
// would take for the same bytes, and refusing them would turn away the smallest packages
// under a limit the viewer itself still runs within.
constexpr std::uint64_t kSmallReservationAllowance = std::uint64_t{64} << 20;
// The most one more reservation may take now: ReservableBytes, or what is left of the
// allowance when that is more.
std::uint64_t ReservableNow();

// The value of a "Name:   1234 kB" line of /proc/self/status or /proc/meminfo, in bytes;
// false when the field is missing or not a number.
bool ReadKilobyteField(const std::string& text, const char* name, std::uint64_t& bytes);

} // namespace qz
