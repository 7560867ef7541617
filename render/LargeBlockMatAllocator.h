// OpenCV's allocator for every matrix of the program: blocks of LargeBlockPool::kMinBlockBytes
// or more come from and go back to the large-block pool, smaller ones from the C heap.
#pragma once

// Makes it the default for matrices allocated from now on (matrices made before keep theirs
// and are freed by it). Call once at start-up, before other threads make matrices.
void InstallLargeBlockMatAllocator();
