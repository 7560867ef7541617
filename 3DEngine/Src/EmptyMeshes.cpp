/*
 * Keeps meshes that have no sections as small records under one group node, and turns them into
 * real geometry nodes when asked. From fills a record, Add stores it and enters its name in the
 * universe's registry, and Make or MakeAll later builds the mesh, table and node through MakeAt.
 * New nodes become siblings just after the group, in record order. A record counts as waiting
 * until its node is in the tree, and m_waiting must match the records not yet made.
 */
#include "EmptyMeshes.h"

#include "GeomMash.h"
#include "MGeometry.h"
#include "MatTable.h"
#include "SceneHost.h"

#include "QzUnicode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// UTF-8 that gives back wide exactly, without a NUL, which a node's name would end at.
bool PlainUtf8(const std::wstring& wide, std::string& utf8)
{
    if (wide.find(L'\0') != std::wstring::npos)
        return false;
    utf8 = wide2utf(wide);
    return utf2Wide(utf8) == wide;
}

} // namespace

bool EmptyMeshRecord::From(CGeomMash& mesh, const std::shared_ptr<CMatTable>& table, EmptyMeshRecord& out)
{
    // Every refusal comes before out is touched, so on false the caller's record is unchanged and
    // the mesh has to be kept as a real one.
    if (!mesh.sections.empty() || !table || mesh.ReadRanOutOfMemory())
        return false;
    std::string name, tableName;
    if (!PlainUtf8(mesh.WideName(), name))
        return false;
    out.table.reset();
    // A table with entries is shared as it is. An empty one is reduced to its name, unless that
    // name does not survive the trip through UTF-8, in which case the table itself is kept.
    if (table->GetEntryCount() > 0) {
        out.table = table;
    } else {
        const wchar_t* tableText = table->GetName();
        if (!PlainUtf8(tableText ? tableText : L"", tableName))
            out.table = table;
    }
    out.name = name;
    out.tableName = tableName;
    out.scale = mesh.scale;
    out.userValue = mesh.userValue;
    out.drawFlags = mesh.drawFlags;
    out.texturedColorMode = mesh.texturedColorMode;
    out.pickMode = mesh.pickMode;
    out.autoTransparency = mesh.autoTransparency;
    out.made = false;
    out.group = nullptr;
    return true;
}

std::shared_ptr<CGeomMash> EmptyMeshRecord::MakeMesh(CMUniverse* universe) const
{
    auto mesh = std::make_shared<CGeomMash>(universe);
    const std::string_view utf8 = name.View();
    mesh->SetWideName(utf2Wide(utf8.data(), utf8.size()));
    mesh->scale = scale;
    mesh->userValue = userValue;
    mesh->drawFlags = drawFlags;
    mesh->texturedColorMode = texturedColorMode;
    mesh->pickMode = pickMode;
    mesh->autoTransparency = autoTransparency;
    mesh->UpdateBounds();
    return mesh;
}

std::shared_ptr<CMatTable> EmptyMeshRecord::MakeTable(CMatTableManager* tables) const
{
    // A kept table is handed on, not copied, so the new owner is set on the same object that other
    // holders share.
    if (this->table) {
        this->table->SetOwner(tables);
        return this->table;
    }
    auto table = std::make_shared<CMatTable>(tables);
    const std::string_view utf8 = tableName.View();
    table->SetName(utf2Wide(utf8.data(), utf8.size()).c_str());
    return table;
}

CMEmptyMeshes::~CMEmptyMeshes()
{
    // Looked up while the way to the root is still there.
    if (CSceneHost* universe = GetRootUniverse())
        LeaveRegistry(*universe);
}

EmptyMeshRecord& CMEmptyMeshes::Add(EmptyMeshRecord&& record)
{
    m_records.push_back(std::move(record));
    // The registry is given the address of the stored record, not of the argument, which was moved
    // from. Without a root universe nothing is registered here; EnterRegistry can do it later.
    EmptyMeshRecord& kept = m_records.back();
    kept.group = this;
    kept.made = false;
    ++m_waiting;
    if (CSceneHost* universe = GetRootUniverse(); universe && !kept.name.empty())
        universe->RegisterEmptyMesh(&kept);
    return kept;
}

CMGeometry* CMEmptyMeshes::Make(EmptyMeshRecord& record)
{
    CMNode* parent = GetParent();
    if (record.made || record.group != this || !parent)
        return nullptr;
    const std::size_t groupIndex = IndexInParent();
    std::size_t madeBefore = 0;
    // Counts the nodes already made from earlier records, which gives this one its place. With the
    // group at child 4 and records A, B, C of which A is made, making C puts it at 4 + 1 + 1 = 6;
    // making B afterwards also gives 6 and pushes C to 7.
    for (const EmptyMeshRecord& earlier : m_records) {
        if (&earlier == &record)
            break;
        madeBefore += earlier.made ? 1 : 0;
    }
    return MakeAt(record, groupIndex, madeBefore);
}

std::size_t CMEmptyMeshes::IndexInParent() const
{
    // The group must have a parent here; both callers check that first.
    const std::vector<CMNode*>& siblings = GetParent()->GetChildren();
    return static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), this) - siblings.begin());
}

CMGeometry* CMEmptyMeshes::MakeAt(EmptyMeshRecord& record, std::size_t groupIndex, std::size_t madeBefore)
{
    CMNode* parent = GetParent();
    CSceneHost* universe = GetRootUniverse();
    // Made before the tree or the registry changes, so that running out of memory leaves the
    // record waiting.
    std::shared_ptr<CGeomMash> mesh = record.MakeMesh(m_universe);
    mesh->SetMaterialTable(record.MakeTable(m_tables));
    // The name is copied now because the mesh pointer is moved into the node two lines further on.
    const std::wstring wide = mesh->WideName();
    auto node = std::make_unique<CMGeometry>();
    node->SetGeometry(std::move(mesh));
    // Without a name it enters the tree unregistered, and is named past the registry.
    if (!parent->AddChildAt(node.get(), groupIndex + 1 + madeBefore))
        return nullptr;
    // Ownership is let go only once the parent has accepted the node; on the early return above,
    // the unique_ptr deletes it and the record stays waiting.
    CMGeometry* made = node.release();
    made->CMObject::SetName(wide.c_str());
    // Only a record that holds its name's entry passes it on: a later node or record of the
    // name keeps it, as it did over this mesh's node when the package was read.
    const bool heldName = universe && universe->IsEmptyMeshRegistered(&record);
    if (heldName)
        universe->RegisterNode(made);
    else if (universe)
        universe->UnregisterEmptyMesh(&record);
    // The record's texts and table are dropped last, as the steps above still use the record; from
    // here on Make refuses it.
    record.made = true;
    --m_waiting;
    record.name = std::string_view();
    record.tableName = std::string_view();
    record.table.reset();
    return made;
}

void CMEmptyMeshes::MakeAll()
{
    CMNode* parent = GetParent();
    if (!parent || m_waiting == 0)
        return;
    // The index is looked up once for the whole pass: each node goes in behind the group, so the
    // group itself does not shift. Calling Make for each record would search the siblings and
    // recount the earlier records every time.
    const std::size_t groupIndex = IndexInParent();
    std::size_t madeBefore = 0;
    for (EmptyMeshRecord& record : m_records) {
        if (m_waiting == 0)
            break;
        if (!record.made)
            MakeAt(record, groupIndex, madeBefore);
        ++madeBefore;
    }
}

void CMEmptyMeshes::EnterRegistry(CSceneHost& universe)
{
    for (EmptyMeshRecord& record : m_records) {
        if (!record.made && !record.name.empty())
            universe.RegisterEmptyMesh(&record);
    }
}

void CMEmptyMeshes::LeaveRegistry(CSceneHost& universe)
{
    // Made records are passed over, since MakeAt has already handed on or removed their entries.
    // The registry holds record addresses, so this has to run before the records are destroyed.
    for (EmptyMeshRecord& record : m_records) {
        if (!record.made)
            universe.UnregisterEmptyMesh(&record);
    }
}
