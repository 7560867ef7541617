#include "FileSZ.h"

#include "IOUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <istream>
#include <ostream>

CFileSZ::CFileSZ() = default;

CFileSZ::~CFileSZ() { Close(); }

bool CFileSZ::Open(const char* utf8Path, uint32_t mode)
{
    m_path = NormalizeFileName(utf8Path ? utf8Path : "");
    uint32_t direction = mode & 3;
    if (direction > kWrite || m_path.empty())
        return false;
    try {
        if (!(mode & kCreate) && !Poco::File(m_path).exists())
            return false;
        if (direction == kRead) {
            auto stream = std::make_unique<Poco::FileInputStream>(m_path, std::ios::in | std::ios::binary);
            m_input = std::move(stream);
            m_in = m_input.get();
        } else {
            // Writing always truncates, so a shorter file never keeps a stale tail.
            auto stream = std::make_unique<Poco::FileOutputStream>(m_path, std::ios::out | std::ios::trunc | std::ios::binary);
            m_output = std::move(stream);
            m_out = m_output.get();
        }
        return true;
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

bool CFileSZ::Close()
{
    bool ok = true;
    if (m_output) {
        try {
            m_output->close();
        } catch (...) {
            ok = false;
        }
        ok = ok && !m_output->fail();
    }
    if (m_input) {
        try {
            m_input->close();
        } catch (...) {
        }
    }
    m_output.reset();
    m_input.reset();
    m_in = nullptr;
    m_out = nullptr;
    return ok;
}

uint32_t CFileSZ::Read(void* buffer, uint32_t count)
{
    if (!m_in || !buffer || count == 0)
        return 0;
    m_in->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<uint32_t>(m_in->gcount());
}

bool CFileSZ::Write(const void* data, uint32_t count)
{
    if (!m_out)
        return false;
    if (count == 0)
        return true;
    if (!data)
        return false;
    m_out->write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
    return !m_out->fail();
}

int64_t CFileSZ::GetPosition()
{
    if (m_in) {
        m_in->clear();
        return static_cast<int64_t>(m_in->tellg());
    }
    if (m_out) {
        m_out->clear();
        return static_cast<int64_t>(m_out->tellp());
    }
    return 0;
}

int64_t CFileSZ::Seek(int64_t offset, int origin)
{
    std::ios::seekdir dir = origin == 1 ? std::ios::cur : origin == 2 ? std::ios::end : std::ios::beg;
    if (m_in) {
        m_in->clear();
        m_in->seekg(offset, dir);
    }
    if (m_out) {
        m_out->clear();
        m_out->seekp(offset, dir);
    }
    return GetPosition();
}

int64_t CFileSZ::SeekToEnd() { return Seek(0, 2); }

void CFileSZ::SeekToBegin() { Seek(0, 0); }

int64_t CFileSZ::GetLength()
{
    int64_t position = GetPosition();
    int64_t length = SeekToEnd();
    Seek(position, 0);
    return length;
}

int64_t CFileSZ::BytesLeft()
{
    if (!m_in)
        return 0;
    int64_t left = GetLength() - GetPosition();
    return left > 0 ? left : 0;
}
