// Membership of every live instance of T in one process-wide list, newest at the head.
// Not locked: instances join and leave on the main thread. One made on another thread is
// made outside the list and joins it later, on the main thread.
#pragma once

#include <cstdint>

template <class T>
class CObjListMaintainer {
public:
    // For an instance made where the list must not be touched; it joins with JoinList.
    struct Unlisted {};

    CObjListMaintainer() { Link(); }
    explicit CObjListMaintainer(Unlisted) {}

    virtual ~CObjListMaintainer()
    {
        if (!IsListed())
            return;
        if (s_head == this)
            s_head = m_older;
        if (s_first == this)
            s_first = m_newer;
        if (m_older)
            m_older->m_newer = m_newer;
        if (m_newer)
            m_newer->m_older = m_older;
        --s_count;
    }

    // A copy would be a second instance sharing the links of the first.
    CObjListMaintainer(const CObjListMaintainer&) = delete;
    CObjListMaintainer& operator=(const CObjListMaintainer&) = delete;

    // Joins as the newest instance; nothing for one already listed.
    void JoinList()
    {
        if (!IsListed())
            Link();
    }

    // The casts are made only on walks, when every listed instance is a finished T.
    static T* GetHead() { return AsT(s_head); }
    static T* GetFirst() { return AsT(s_first); }
    static int32_t GetCount() { return s_count; }
    T* GetNewer() const { return AsT(m_newer); }
    T* GetOlder() const { return AsT(m_older); }

private:
    static T* AsT(CObjListMaintainer* link) { return link ? static_cast<T*>(link) : nullptr; }

    // A listed instance is the newest or has a newer one; an unlisted one has no links.
    bool IsListed() const { return s_head == this || m_newer; }

    void Link()
    {
        m_older = s_head;
        if (s_head)
            s_head->m_newer = this;
        s_head = this;
        if (!s_first)
            s_first = this;
        ++s_count;
    }

    CObjListMaintainer* m_newer = nullptr;
    CObjListMaintainer* m_older = nullptr;

    static inline CObjListMaintainer* s_head = nullptr;
    static inline CObjListMaintainer* s_first = nullptr;
    static inline int32_t s_count = 0;
};
