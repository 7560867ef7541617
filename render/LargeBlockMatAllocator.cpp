/*
 * Gives OpenCV matrices their memory from LargeBlockPool. OpenCV calls allocate when a matrix
 * needs a buffer and deallocate when its last reference goes; the UMatData record made by the
 * first carries the pointer, the byte count and the ownership flag to the second.
 */
#include "LargeBlockMatAllocator.h"

#include "LargeBlockPool.h"

#include <opencv2/core.hpp>

#include <limits>

namespace {

class LargeBlockMatAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        // Strides are built from the last dimension outwards. A 3 x 5 CV_8UC3 matrix starts with
        // total 3, gets step[1] = 3 and step[0] = 15, and ends with 45 bytes. Strides given with
        // the caller's own data are kept.
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            const size_t extent = static_cast<size_t>(sizes[i]);
            if (extent != 0 && total > std::numeric_limits<size_t>::max() / extent)
                CV_Error(cv::Error::StsNoMem, "matrix size overflows");
            total *= extent;
        }
        uchar* bytes = static_cast<uchar*>(data);
        if (!bytes) {
            // The pool refuses 0 bytes; an empty matrix still needs a distinct block.
            bytes = static_cast<uchar*>(LargeBlockPool::Allocate(total ? total : 1));
            if (!bytes)
                CV_Error(cv::Error::StsNoMem, "out of memory");
        }
        cv::UMatData* u = new cv::UMatData(this);
        u->data = u->origdata = bytes;
        u->size = total;
        if (data)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            // The size passed must repeat the one allocated, including the 1 byte that stands for
            // an empty matrix.
            LargeBlockPool::Free(u->origdata, u->size ? u->size : 1);
            u->origdata = nullptr;
        }
        delete u;
    }
};

} // namespace

void InstallLargeBlockMatAllocator()
{
    // Never destroyed: matrices released by exit-time destructors still find it.
    static LargeBlockMatAllocator* allocator = new LargeBlockMatAllocator;
    cv::Mat::setDefaultAllocator(allocator);
}
