// The program's mutex: recursive, so a thread that holds it may take it again
// (window handlers send messages that re-enter the window procedure).
#pragma once

#include <mutex>

class QzMutex {
public:
    QzMutex() = default;
    QzMutex(const QzMutex&) = delete;
    QzMutex& operator=(const QzMutex&) = delete;

    void Lock() { m_mutex.lock(); }
    bool TryLock() { return m_mutex.try_lock(); }
    void Unlock() { m_mutex.unlock(); }

    // Lockable, so std::lock_guard / std::unique_lock can hold it.
    void lock() { Lock(); }
    bool try_lock() { return TryLock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_mutex;
};

using QzMutexLock = std::lock_guard<QzMutex>;
