// What the per-section and per-patch view tests share: a range of one index per task, split
// in halves so that the splits run in parallel instead of as one chain as long as the list,
// and the test of whether the frustum moved since the visibility was last computed.
#pragma once

#include <tbb/blocked_range.h>

class SeqRange {
public:
    SeqRange(int begin, int end) : m_begin(begin), m_end(end) {}
    SeqRange(SeqRange& other, tbb::split)
        : m_begin(other.m_begin + (other.m_end - other.m_begin) / 2), m_end(other.m_end)
    {
        other.m_end = m_begin;
    }
    bool empty() const { return m_begin >= m_end; }
    bool is_divisible() const { return m_end - m_begin > 1; }
    int begin() const { return m_begin; }
    int end() const { return m_end; }

private:
    int m_begin;
    int m_end;
};

inline bool PlanesDiffer(const float a[6][4], const float b[6][4])
{
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j)
            if (a[i][j] != b[i][j])
                return true;
    return false;
}
