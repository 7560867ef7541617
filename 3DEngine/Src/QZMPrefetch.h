// The part of opening a style package that needs neither GL nor a scene: reading the file,
// inflating its stream and reading its mesh records, done on a thread of its own while the
// caller brings up the rest. CQZMExport::LoadPrefetched reads the rest once the scene is
// ready.
#pragma once

#include "QZMExport.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CUnZip;

class CQZMPrefetch {
public:
    // Starts at once; maxUnpackedBytes is the reader's limit on the unpacked stream, and
    // giveBackStep how often the part of it the records were read from goes back to the
    // system (CQZMExport::kGiveBackStep; tests give small steps).
    CQZMPrefetch(std::wstring path, std::size_t maxUnpackedBytes,
                 std::size_t giveBackStep = CQZMExport::kGiveBackStep);
    CQZMPrefetch(const CQZMPrefetch&) = delete;
    CQZMPrefetch& operator=(const CQZMPrefetch&) = delete;
    // Waits for the thread.
    ~CQZMPrefetch();

    // Null unless path names a regular file: a FIFO would keep the thread waiting for a writer
    // even when the caller never comes to read it.
    static std::unique_ptr<CQZMPrefetch> StartForFile(const wchar_t* path, std::size_t maxUnpackedBytes);

    const std::wstring& GetPath() const { return m_path; }
    std::size_t GetMaxUnpackedBytes() const { return m_maxUnpackedBytes; }
    // Waits for the thread; the results below are read after it. On the main thread the
    // application gets its busy turns meanwhile.
    void Wait();

    enum class Unpack { NotTried, Done, Failed, OutOfMemory };
    // Why the file could not be read; empty when it was.
    const std::string& GetReadFailure() const { return m_readFailure; }
    std::size_t GetFileLength() const { return m_fileLength; }
    Unpack GetUnpack() const { return m_unpack; }
    // After Unpack::OutOfMemory: how many bytes had been unpacked when more was needed, and
    // the most output that was allowed (CUnZip's).
    std::size_t GetUnpackedBeforeFailure() const { return m_unpackedBeforeFailure; }
    std::size_t GetOutputAllowed() const { return m_outputAllowed; }
    // After Unpack::Done: the bytes after the compressed stream, not yet logged.
    std::size_t GetBytesAfterStream() const;
    // The unpacked stream, after Unpack::Done; the part the mesh records were read from may
    // have gone back to the system already (CUnZip::GetGivenBack).
    const unsigned char* GetData() const;
    std::size_t GetLength() const;
    CUnZip* GetUnpacked();
    // Frees the unpacked stream; GetUnpack stays.
    void DropUnpacked();
    // The file's bytes, kept only when they did not unpack.
    const std::vector<unsigned char>& GetFileBytes() const { return m_fileBytes; }
    // The mesh records read from the unpacked stream as a scene just opened reads them; null
    // when the stream did not unpack. Taken by the reader.
    CQZMMeshRecords* GetMeshRecords() { return m_records.get(); }

private:
    void Run();

    std::wstring m_path;
    std::size_t m_maxUnpackedBytes;
    std::size_t m_giveBackStep;
    std::string m_readFailure;
    std::size_t m_fileLength = 0;
    Unpack m_unpack = Unpack::NotTried;
    std::size_t m_unpackedBeforeFailure = 0;
    std::size_t m_outputAllowed = 0;
    std::vector<unsigned char> m_fileBytes;
    std::unique_ptr<CUnZip> m_unzip;
    std::unique_ptr<CQZMMeshRecords> m_records;
    std::mutex m_doneMutex;
    std::condition_variable m_doneSignal;
    bool m_done = false;
    // Last: it starts once the rest is made.
    std::thread m_thread;
};

// The whole file at path into bytes; false with the reason for a person when it cannot be
// opened, is too large for a style package, cannot be read to its end or does not fit in
// memory.
bool ReadStylePackageFile(const wchar_t* path, std::vector<unsigned char>& bytes, std::string& failure);
