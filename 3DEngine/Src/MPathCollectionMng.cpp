/*
 * Owns the path collections of a universe and finds them by name, so that one collection can hand
 * over to the next.
 */
#include "MPathCollectionMng.h"

#include "MPathCollection.h"

#include "TextConv.h"

#include <string>

CMPathCollectionMng::CMPathCollectionMng(CMUniverse* universe) : m_pathManager(universe), m_universe(universe) {}

CMPathCollectionMng::~CMPathCollectionMng()
{
    // Each collection's destructor calls back into m_pathManager, which as a later member would be
    // destroyed before the list; clearing here keeps it alive for those calls.
    Clear();
}

CMPathCollection* CMPathCollectionMng::AddCollection()
{
    m_collections.push_back(std::make_unique<CMPathCollection>(this));
    return m_collections.back().get();
}

void CMPathCollectionMng::RemoveCollection(CMPathCollection* collection)
{
    m_collections.remove_if([collection](const std::unique_ptr<CMPathCollection>& c) { return c.get() == collection; });
}

void CMPathCollectionMng::Clear()
{
    m_collections.clear();
}

CMPathCollection* CMPathCollectionMng::FindCollection(const wchar_t* name) const
{
    // A null name is searched as an empty one, so it finds the first unnamed collection.
    const std::wstring wanted = ToLowerW(name ? name : L"");
    for (const auto& collection : m_collections) {
        if (ToLowerW(collection->GetName()) == wanted)
            return collection.get();
    }
    return nullptr;
}
