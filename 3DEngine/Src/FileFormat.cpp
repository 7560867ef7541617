/*
 * Numbers section names through a list and a map that must change together, and empties an
 * import's results.
 */
#include "FileFormat.h"

int CFileFormat::FindSectionName(const wchar_t* name)
{
    if (!name || !*name)
        return -1;
    auto found = sectionIndex.find(name);
    if (found != sectionIndex.end())
        return found->second;
    // The size before the append: the first name gets 0.
    const int index = static_cast<int>(sectionNames.size());
    sectionNames.emplace_back(name);
    sectionIndex.emplace(name, index);
    return index;
}

void CFileFormat::ClearImport()
{
    path.clear();
    objectName.clear();
    vertices.clear();
    polygons.clear();
    materials.clear();
    sectionNames.clear();
    sectionIndex.clear();
}
