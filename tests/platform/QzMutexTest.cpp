/*
 * Checks that a mutex lets its owner in again, refuses other threads until each lock has its
 * unlock, and that the main thread is recognised. The helper threads are joined at once, so the
 * steps run in a fixed order.
 */
#include "QzMutex.h"
#include "QzThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(QzMutexTest, OwnerMayRelockAndOthersMustWait)
{
    QzMutex mutex;
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock()); // re-entered on the owning thread
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    mutex.Unlock();
    std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGotIt); // still held once
    mutex.Unlock();
    std::thread([&] {
        // Whichever thread gets the mutex must also release it.
        otherGotIt = mutex.TryLock();
        if (otherGotIt)
            mutex.Unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(QzMutexTest, MainThreadIsTheOneThatStartedTheProcess)
{
    EXPECT_TRUE(IsMainThread());
    bool onWorker = true;
    std::thread([&] { onWorker = IsMainThread(); }).join();
    EXPECT_FALSE(onWorker);
    EXPECT_EQ(GetMainThreadId(), std::this_thread::get_id());
}

} // namespace
