// PtrList.h: an ordered list of untyped pointers (send queues, file requests, the file cache,
// query results). It owns nothing: whoever puts a pointer in frees what it points to.
// Not thread-safe; its users guard it with their own lock.
#ifndef QM_PTRLIST_H
#define QM_PTRLIST_H

#include <cstddef>
#include <deque>

class PtrList
{
public:
    using iterator = std::deque<void*>::iterator;

    void AddTail(void* p) { m_items.push_back(p); }
    void AddHead(void* p) { m_items.push_front(p); }
    void* GetHead() const { return m_items.empty() ? nullptr : m_items.front(); }
    void* RemoveHead()
    {
        if (m_items.empty())
            return nullptr;
        void* p = m_items.front();
        m_items.pop_front();
        return p;
    }
    bool Remove(void* p)
    {
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
            if (*it == p)
            {
                m_items.erase(it);
                return true;
            }
        return false;
    }
    void* GetAt(size_t i) const { return i < m_items.size() ? m_items[i] : nullptr; }
    bool IsEmpty() const { return m_items.empty(); }
    int GetCount() const { return int(m_items.size()); }
    void RemoveAll() { m_items.clear(); }
    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }

private:
    std::deque<void*> m_items;
};

#endif
