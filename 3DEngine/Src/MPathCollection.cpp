/*
 * Reads groups of keyframed paths from a scene archive, gives them one set of playback values, and
 * starts or rewinds them as a unit. Start lists the collection with the path manager and registers
 * the paths that have a target; the collection counts as running while its first path is
 * registered. OnPathsFinished then rewinds and starts the collection named next. Targets must be
 * resolved before Start, because a path without one is not registered.
 */
#include "MPathCollection.h"

#include "MPath.h"
#include "MPathCollectionMng.h"
#include "MViewpoint.h"

#include "ArchiveString.h"

#include <algorithm>
#include <cmath>

CMPathCollection::CMPathCollection(CMPathCollectionMng* manager) : m_manager(manager) {}

CMPathCollection::~CMPathCollection()
{
    if (m_manager)
        m_manager->GetPathManager().Remove(this);
}

CMPath* CMPathCollection::AddPath()
{
    m_paths.push_back(std::make_unique<CMPath>(m_manager ? m_manager->GetUniverse() : nullptr));
    return m_paths.back().get();
}

bool CMPathCollection::Read(ArchiveStreams& archive, const SceneReadContext& context)
{
    std::wstring name;
    ReadString(archive, name);
    int32_t pathCount = 0;
    ReadValue(archive, pathCount);
    ReadValue(archive, mode);
    ReadValue(archive, factor);
    uint8_t closed = 0;
    ReadValue(archive, closed);
    ReadValue(archive, interElements);
    ReadValue(archive, interMethod);
    ReadString(archive, nextPathToPlay);
    uint8_t stretch = 0;
    uint8_t stepping = 0;
    uint8_t runAtOnce = 0;
    ReadValue(archive, stretch);
    ReadValue(archive, stepping);
    ReadValue(archive, runAtOnce);
    SetName(name.c_str());
    interLastToFirst = closed != 0;
    useStretch = stretch != 0;
    stepKeys = stepping != 0;
    running = runAtOnce != 0;
    if (archive.failed)
        return false;
    const int64_t left = archive.input ? archive.input->BytesLeft() : 0;
    // Dividing the bytes left avoids an overflowing product: with 12 bytes left, 12 / 5 allows two
    // paths, so a count of 3 fails the record before a path is made.
    if (pathCount < 0 || pathCount > left / kMinPathRecordBytes) {
        archive.failed = true;
        return false;
    }

    for (int32_t i = 0; i < pathCount; ++i) {
        CMPath* path = AddPath();
        path->useStretch = useStretch;
        if (!path->ReadKeys(archive, context))
            return false;
        path->mode = mode;
        std::wstring targetName;
        ReadString(archive, targetName);
        if (archive.failed)
            return false;
        path->ResolveTarget(targetName);
    }
    // Comes after the loop because the settings reach only paths already in the list, and before
    // Start so that the first step uses them.
    SetPlayback(interElements, interMethod, interLastToFirst, factor);
    if (running)
        Start(stepKeys);
    return true;
}

void CMPathCollection::SetPlayback(int32_t steps, int32_t method, bool closed, float newFactor)
{
    interElements = std::clamp(steps, 0, CMPath::kMaxStepsPerInterval);
    interMethod = method;
    interLastToFirst = closed;
    // Read fills the field straight from the record, so the factor held may itself be NaN or
    // infinite. It falls back to 3 first, and stays 3 when newFactor is not finite either.
    if (!std::isfinite(factor))
        factor = kDefaultFactor;
    if (std::isfinite(newFactor))
        factor = newFactor;
    for (const auto& path : m_paths)
        path->SetPlayback(interElements, interMethod, interLastToFirst, factor);
}

void CMPathCollection::Start(bool newStepKeys)
{
    stepKeys = newStepKeys;
    if (m_manager)
        m_manager->GetPathManager().Add(this);
    for (const auto& path : m_paths) {
        path->stepKeys = newStepKeys;
        path->forward = true;
        if (path->GetTarget())
            path->Register();
    }
}

void CMPathCollection::Rewind(bool newStepKeys)
{
    for (const auto& path : m_paths) {
        path->stepKeys = newStepKeys;
        path->index = 0;
        path->ApplyPose();
    }
}

bool CMPathCollection::IsRunning()
{
    return !m_paths.empty() && m_paths.front()->IsRegistered();
}

void CMPathCollection::OnPathsFinished()
{
    if (nextPathToPlay.empty() || !m_manager)
        return;
    // The lookup may return this same collection, which then plays again from index 0.
    if (CMPathCollection* next = m_manager->FindCollection(nextPathToPlay.c_str())) {
        next->Rewind(stepKeys);
        next->Start(stepKeys);
    }
}

bool CMPathCollection::DrivesViewpoint()
{
    for (const auto& path : m_paths) {
        if (dynamic_cast<CMViewpoint*>(path->GetTarget()))
            return true;
    }
    return false;
}

void CMPathCollection::OnMoveDone(CMMovable* mover)
{
    // Only the call that takes the count from 1 to 0 reaches the listener: starting at 2, the
    // first call is silent, the second reports, and a third sees 0 and is silent.
    const int32_t before = pendingMoves--;
    if (before == 1 && moveListener)
        moveListener->OnMoveDone(mover);
}
