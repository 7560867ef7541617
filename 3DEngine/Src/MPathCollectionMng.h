// The universe's path collections, and the path manager that watches the running ones.
#pragma once

#include "PathManager.h"

#include <list>
#include <memory>

class CMPathCollection;
class CMUniverse;

class CMPathCollectionMng {
public:
    // The path manager joins the universe's manager list here.
    explicit CMPathCollectionMng(CMUniverse* universe);
    ~CMPathCollectionMng();
    CMPathCollectionMng(const CMPathCollectionMng&) = delete;
    CMPathCollectionMng& operator=(const CMPathCollectionMng&) = delete;

    // Owned by the manager, appended to its list.
    CMPathCollection* AddCollection();
    // Deletes that collection (and its paths); nothing when it is not one of ours.
    void RemoveCollection(CMPathCollection* collection);
    void Clear();
    // The first in list order whose name matches in any letter case; null when none.
    CMPathCollection* FindCollection(const wchar_t* name) const;

    const std::list<std::unique_ptr<CMPathCollection>>& GetCollections() const { return m_collections; }
    CPathManager& GetPathManager() { return m_pathManager; }
    CMUniverse* GetUniverse() const { return m_universe; }

private:
    std::list<std::unique_ptr<CMPathCollection>> m_collections;
    CPathManager m_pathManager;
    CMUniverse* m_universe;
};
