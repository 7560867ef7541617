/*
 * Walks a list of raw collection pointers once per update, dropping null entries and finished
 * collections, and lets a finished one add new entries while it is being told.
 */
#include "PathManager.h"

#include <algorithm>

bool CPathManager::Update(int)
{
    // Entries added while the finished ones are told go behind the ones kept.
    std::list<CPathManagerTarget*> walking;
    // The swap leaves m_running empty, so an Add made inside a callback cannot lengthen this walk.
    walking.swap(m_running);
    std::list<CPathManagerTarget*> kept;
    while (!walking.empty()) {
        CPathManagerTarget* collection = walking.front();
        walking.pop_front();
        if (!collection)
            continue;
        if (collection->IsRunning()) {
            kept.push_back(collection);
            continue;
        }
        collection->OnPathsFinished();
    }
    m_running.splice(m_running.begin(), kept);
    return true;
}

std::size_t CPathManager::CountListings(const CPathManagerTarget* collection) const
{
    return static_cast<std::size_t>(std::count(m_running.begin(), m_running.end(), collection));
}
