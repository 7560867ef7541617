// Enumerators over a list of values: the base walks a list it does not own, CListEnum owns
// the list it walks (a copy made when the enumerator was created).
#pragma once

#include <list>
#include <memory>

template <class T>
class CClassesListEnum {
public:
    explicit CClassesListEnum(const std::list<T>* items) : m_items(items), m_current(items->begin()) {}
    virtual ~CClassesListEnum() = default;
    CClassesListEnum(const CClassesListEnum&) = delete;
    CClassesListEnum& operator=(const CClassesListEnum&) = delete;

    // The current value, then one step on; false at the end.
    virtual bool Next(T& out)
    {
        if (m_current == m_items->end())
            return false;
        out = *m_current++;
        return true;
    }
    // One step back, then that value; false at the beginning.
    virtual bool Prev(T& out)
    {
        if (m_current == m_items->begin())
            return false;
        out = *--m_current;
        return true;
    }
    // Null on an empty list.
    virtual const T* MoveFirst()
    {
        m_current = m_items->begin();
        return m_current == m_items->end() ? nullptr : &*m_current;
    }
    virtual const T* MoveLast()
    {
        if (m_items->empty()) {
            m_current = m_items->end();
            return nullptr;
        }
        m_current = std::prev(m_items->end());
        return &*m_current;
    }
    virtual int GetCount() { return static_cast<int>(m_items->size()); }

protected:
    void Reset(const std::list<T>* items)
    {
        m_items = items;
        m_current = items->begin();
    }

private:
    const std::list<T>* m_items;
    typename std::list<T>::const_iterator m_current;
};

template <class T>
class CListEnum : public CClassesListEnum<T> {
public:
    explicit CListEnum(std::list<T> items)
        : CClassesListEnum<T>(&s_empty), m_owned(std::make_unique<std::list<T>>(std::move(items)))
    {
        this->Reset(m_owned.get());
    }

private:
    static inline const std::list<T> s_empty{};
    std::unique_ptr<std::list<T>> m_owned;
};
