// Whether the mapping holding an address is advised for transparent huge pages, read from
// /proc/self/smaps (its "hg" flag).
#pragma once

bool HugePagesAdvised(const void* address);
// False where the kernel has no transparent huge pages: the advice then means nothing.
bool HugePagesAvailable();
