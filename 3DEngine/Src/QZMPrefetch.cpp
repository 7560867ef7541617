/*
 * Reads a whole file into memory and, on a worker thread, turns it into an unpacked stream and
 * mesh records. Run goes through read, unpack and records in that order and leaves the outcome in
 * members. Those members are written without a lock, so a caller must come through Wait, whose
 * join makes them visible, before using the getters. m_doneMutex guards m_done alone, which lets a
 * waiting main thread notice the end between its busy turns.
 */
#include "QZMPrefetch.h"

#include "FileSZ.h"
#include "QZMExport.h"
#include "SceneReadContext.h"

#include "BusyTurn.h"

#include "QzFileIO.h"
#include "QzPhaseTimes.h"
#include "QzThread.h"
#include "QzUnicode.h"
#include "QzZip.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <new>
#include <stdexcept>
#include <utility>

namespace {
constexpr const char* kOutOfMemoryText = "there is not enough memory to read it";
// How often the wait for the thread looks up from it.
constexpr std::chrono::milliseconds kTurnWait(10);
} // namespace

bool ReadStylePackageFile(const wchar_t* path, std::vector<unsigned char>& bytes, std::string& failure)
{
    bytes.clear();
    if (!path) {
        failure = "no file was given";
        return false;
    }
    CFileSZ file;
    if (!file.Open(wide2utf(path).c_str(), CFileSZ::kRead)) {
        failure = qz::DescribeOpenError(file.GetOpenError());
        return false;
    }
    const int64_t length = file.SeekToEnd();
    file.SeekToBegin();
    if (length < 0) {
        failure = "its length cannot be read";
        return false;
    }
    // The unpacker is handed the length as an int, so this bound keeps the cast in Run from
    // overflowing.
    if (length > INT_MAX) {
        failure = "the file is larger than a style package can be";
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        failure = kOutOfMemoryText;
        return false;
    } catch (const std::length_error&) {
        failure = kOutOfMemoryText;
        return false;
    }
    // An empty file succeeds with no bytes and without a read. A short read clears the buffer, so
    // a caller never sees part of a file.
    if (!bytes.empty() && file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) {
        bytes.clear();
        failure = "it cannot be read to its end";
        return false;
    }
    return true;
}

// m_done is set under the mutex, so the signal cannot fall between a waiter's check and its sleep.
CQZMPrefetch::CQZMPrefetch(std::wstring path, std::size_t maxUnpackedBytes, std::size_t giveBackStep)
    : m_path(std::move(path)), m_maxUnpackedBytes(maxUnpackedBytes), m_giveBackStep(giveBackStep), m_thread([this] {
          Run();
          std::lock_guard<std::mutex> guard(m_doneMutex);
          m_done = true;
          m_doneSignal.notify_all();
      })
{
}

std::unique_ptr<CQZMPrefetch> CQZMPrefetch::StartForFile(const wchar_t* path, std::size_t maxUnpackedBytes)
{
    struct stat info {};
    if (!path || stat(wide2utf(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    return std::make_unique<CQZMPrefetch>(path, maxUnpackedBytes);
}

CQZMPrefetch::~CQZMPrefetch()
{
    Wait();
}

void CQZMPrefetch::Wait()
{
    // Reading and unpacking a large package takes seconds; a close meanwhile is answered.
    if (m_thread.joinable() && IsMainThread()) {
        std::unique_lock<std::mutex> lock(m_doneMutex);
        // The lock is released around the busy turn so that the thread can set m_done meanwhile.
        // One turn is given even when the thread has already finished.
        do {
            lock.unlock();
            GiveBusyTurn();
            lock.lock();
        } while (!m_doneSignal.wait_for(lock, kTurnWait, [this] { return m_done; }));
    }
    // After the join the thread is no longer joinable, so a second Wait, such as the destructor's,
    // returns at once.
    if (m_thread.joinable())
        m_thread.join();
}

void CQZMPrefetch::Run()
{
    if (!ReadStylePackageFile(m_path.c_str(), m_fileBytes, m_readFailure))
        return;
    qz::MarkPhase(qz::Phase::Read);
    m_fileLength = m_fileBytes.size();
    // An empty file leaves m_unpack at NotTried with no read failure.
    if (m_fileBytes.empty())
        return;
    // Quiet here: a failure is unpacked again on the caller's thread, which logs it in the
    // order the caller's other lines come.
    try {
        m_unzip = std::make_unique<CUnZip>(false);
        m_unzip->SetOutputLimit(m_maxUnpackedBytes);
        if (!m_unzip->UnZipBuffer(m_fileBytes.data(), static_cast<int>(m_fileBytes.size()))) {
            // Memory that could not be had is not asked for twice.
            const bool outOfMemory = m_unzip->GetFailure() == CUnZip::Failure::OutOfMemory;
            // Copied out first, because the unzipper that holds them is freed next.
            m_unpackedBeforeFailure = m_unzip->GetUnpackedBeforeFailure();
            m_outputAllowed = m_unzip->GetOutputAllowed();
            m_unzip.reset();
            m_unpack = outOfMemory ? Unpack::OutOfMemory : Unpack::Failed;
            return;
        }
    } catch (const std::bad_alloc&) {
        m_unzip.reset();
        m_unpack = Unpack::OutOfMemory;
        return;
    } catch (const std::length_error&) {
        m_unzip.reset();
        m_unpack = Unpack::OutOfMemory;
        return;
    }
    m_unpack = Unpack::Done;
    // Swapping with a temporary frees the storage, which clear() would keep.
    std::vector<unsigned char>().swap(m_fileBytes);
    qz::MarkPhase(qz::Phase::Inflate);
    // Read as the scene will read them once its environment has opened; the reader checks.
    try {
        m_records = std::make_unique<CQZMMeshRecords>();
        CQZMExport::ReadMeshRecords(GetData(), GetLength(), kSceneVersionAfterOpen, *m_records, m_unzip.get(),
                                    m_giveBackStep);
    } catch (const std::bad_alloc&) {
        // Only the records are lost: m_unpack stays Done and the stream is kept.
        m_records.reset();
    }
}

const unsigned char* CQZMPrefetch::GetData() const
{
    return m_unzip ? m_unzip->GetBuffer() : nullptr;
}

std::size_t CQZMPrefetch::GetBytesAfterStream() const
{
    return m_unzip ? m_unzip->GetBytesAfterStream() : 0;
}

CUnZip* CQZMPrefetch::GetUnpacked()
{
    // Null after DropUnpacked too, though m_unpack still says Done.
    return m_unpack == Unpack::Done ? m_unzip.get() : nullptr;
}

void CQZMPrefetch::DropUnpacked()
{
    m_unzip.reset();
}

std::size_t CQZMPrefetch::GetLength() const
{
    return m_unzip ? m_unzip->GetLength() : 0;
}
