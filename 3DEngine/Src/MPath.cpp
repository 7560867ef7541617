/*
 * Moves a target, a scene node or the viewpoint, along a list of keys, one index per Update. Keys
 * come from ReadKeys or AddKey; neither rebuilds the eased table, so SetPlayback has to follow
 * them when that method is used. Update applies the pose at the current index through ApplyPose
 * and then steps. LastIndex tells where the run ends, and the mode flags decide whether it stops,
 * turns back or starts again. The target is not owned and is looked up again before it is moved.
 * Each path also stands in one shared list from construction to destruction.
 */
#include "MPath.h"

#include "MGeometry.h"
#include "MNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "MWindow.h"
#include "SceneReadContext.h"

#include "ArchiveString.h"
#include "TextConv.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Below these fractions of an interval the starting key's rotation is used as it is, without a
// slerp.
constexpr float kPoseSlerpThreshold = 0.004f;
constexpr float kEasedSlerpThreshold = 0.0004f;
// Position takes 12 bytes, rotation 16 and stretch 12, which makes 40, or 28 without the stretch.
constexpr std::size_t kFullKeyBytes = 40;
constexpr std::size_t kKeyBytesWithoutStretch = 28;
// Files up to this version carry no stretch in their keys.
constexpr float kLastVersionWithoutStretch = 1.01f;

// Never destroyed: a path may outlive the statics of its translation unit.
std::list<CMPath*>& PathList()
{
    static auto* paths = new std::list<CMPath*>;
    return *paths;
}

CVect3D Lerp(const CVect3D& a, const CVect3D& b, float t)
{
    return CVect3D{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

// A cubic curve from p1 at t = 0 to p2 at t = 1, whose control points lean on the outer
// neighbours. For 0, 1, 2, 3 both control points are 1.5, and t = 0.5 gives 1.5.
float Bezier(float p0, float p1, float p2, float p3, float t)
{
    const float c1 = p1 + (p2 - p0) / 4.0f;
    const float c2 = p2 - (p3 - p1) / 4.0f;
    const float u = 1.0f - t;
    return u * u * u * p1 + 3.0f * t * u * u * c1 + 3.0f * t * t * u * c2 + t * t * t * p2;
}

// The four weights add up to 6, hence the division. The curve is smooth but need not pass through
// its keys: at t = 0 it gives (p0 + 4 * p1 + p2) / 6, so 0, 6, 0 yields 4.
float BSpline(float p0, float p1, float p2, float p3, float t)
{
    const float u = 1.0f - t;
    const float h0 = u * u * u;
    const float h1 = 3.0f * t * t * t - 6.0f * t * t + 4.0f;
    const float h2 = -3.0f * t * t * t + 3.0f * t * t + 3.0f * t + 1.0f;
    const float h3 = t * t * t;
    return (h0 * p0 + h1 * p1 + h2 * p2 + h3 * p3) / 6.0f;
}

} // namespace

CMPath::CMPath(CMUniverse* universe) : CManagerBase(universe, DeferRegistration{})
{
    PathList().push_back(this);
    // List iterators stay valid while other paths come and go, so the destructor can erase its own
    // entry without a search.
    m_listed = std::prev(PathList().end());
}

CMPath::~CMPath()
{
    PathList().erase(m_listed);
}

const std::list<CMPath*>& CMPath::AllPaths()
{
    return PathList();
}

bool CMPath::ReadKeys(ArchiveStreams& archive, const SceneReadContext& context)
{
    int32_t count = 0;
    if (!ReadValue(archive, count))
        return false;
    const bool withStretch = context.sceneVersion > kLastVersionWithoutStretch;
    const std::size_t keyBytes = withStretch ? kFullKeyBytes : kKeyBytesWithoutStretch;
    // The count is checked against the bytes left before memory is reserved for it: 100 bytes hold
    // at most 2 full keys or 3 without stretch.
    const int64_t left = archive.input ? archive.input->BytesLeft() : 0;
    if (count < 0 || static_cast<int64_t>(count) > left / static_cast<int64_t>(keyBytes)) {
        archive.failed = true;
        return false;
    }
    std::vector<PathKey> keys(static_cast<std::size_t>(count));
    if (withStretch) {
        // Full keys are read straight into memory, so PathKey must stay packed in the order
        // position, rotation, stretch.
        if (count > 0 && !ReadBytes(archive, keys.data(), keys.size() * sizeof(PathKey)))
            return false;
    } else {
        for (PathKey& key : keys) {
            ReadValue(archive, key.position);
            ReadValue(archive, key.rotation);
        }
        if (archive.failed)
            return false;
    }
    // Replaced only after a complete read; a failed one leaves the earlier keys in place.
    m_keys = std::move(keys);
    return true;
}

void CMPath::AddKey(const CVect3D& position, const CVect4D& rotation, const CVect3D& stretch)
{
    m_keys.push_back(PathKey{position, rotation, stretch});
}

void CMPath::ResolveTarget(const std::wstring& targetName)
{
    m_targetName = targetName;
    m_target = nullptr;
    CMUniverse* universe = GetOwner();
    if (!universe)
        return;
    // Nodes come before the viewpoint, so a node of the same name hides it. The name is kept even
    // when nothing is found.
    if (CMNode* node = universe->FindNode(targetName.c_str())) {
        m_target = node;
        return;
    }
    CMWindow* window = universe->GetWindow();
    CMViewpoint* viewpoint = window ? window->GetViewpoint() : nullptr;
    if (!targetName.empty() && viewpoint && ToLowerW(targetName) == ToLowerW(viewpoint->GetName()))
        m_target = viewpoint;
}

CMMovable* CMPath::GetTarget()
{
    if (!m_target)
        return nullptr;
    // Only pointers are compared here: the target may have been destroyed since it was
    // resolved (a scene loaded over it, a style replacing the nodes it was found among).
    if (CMUniverse* universe = GetOwner()) {
        CMWindow* window = universe->GetWindow();
        if (window && static_cast<CMMovable*>(window->GetViewpoint()) == m_target)
            return m_target;
        if (static_cast<CMMovable*>(universe->FindNode(m_targetName.c_str())) == m_target)
            return m_target;
    }
    // Another object may now bear the name, but its pointer differs, so the path lets go instead
    // of moving it. ResolveTarget has to be called to get a target again.
    m_target = nullptr;
    return nullptr;
}

void CMPath::SetPlayback(int32_t steps, int32_t method, bool closed, float factor)
{
    m_steps = std::clamp(steps, 0, kMaxStepsPerInterval);
    m_method = method;
    m_closed = closed;
    // An infinite or NaN factor is ignored and the previous one stays. The table is built last
    // because it depends on the steps, the closed flag and the factor.
    if (std::isfinite(factor))
        m_factor = factor;
    if (m_method == kPathEased)
        BuildEasedTable();
    else
        m_table.clear();
}

int32_t CMPath::LastIndex() const
{
    // Four keys at 10 steps end at 4 * 10 - 1 = 39 when closed and at 3 * 10 = 30 when open.
    // Stepped keys and the eased table end one past their last entry. The products are formed in
    // 64 bits because they may exceed an int32.
    const int64_t keys = static_cast<int64_t>(m_keys.size());
    int64_t last = 0;
    if (stepKeys)
        last = keys;
    else if (m_method == kPathEased)
        last = static_cast<int64_t>(m_table.size());
    else if (m_closed)
        last = keys * m_steps - 1;
    else
        last = (keys - 1) * m_steps;
    // One below the largest int32, so that stepping past the last index cannot overflow.
    const int64_t highest = std::numeric_limits<int32_t>::max() - 1;
    return static_cast<int32_t>(std::clamp<int64_t>(last, std::numeric_limits<int32_t>::min(), highest));
}

bool CMPath::InterpolatedPose(int32_t k, PathKey& pose) const
{
    // Also keeps the divisions by m_steps below from dividing by zero.
    if (m_steps <= 0)
        return false;
    if (k == -1)
        k = 0;
    if (m_method == kPathEased) {
        if (k < 0 || static_cast<std::size_t>(k) >= m_table.size())
            return false;
        pose = m_table[static_cast<std::size_t>(k)];
        return true;
    }
    if (k < 0)
        return false;
    const std::size_t count = m_keys.size();
    // With 10 steps, index 23 lies in the interval after key 2, at t = 0.3.
    const std::size_t c = static_cast<std::size_t>(k / m_steps);
    if (c >= count)
        return false;
    const float t = static_cast<float>(k % m_steps) / static_cast<float>(m_steps);
    // The last key of a closed path leads back to key 0; on an open path no interval starts there,
    // so there is no pose.
    std::size_t second = 0;
    if (c + 1 < count)
        second = c + 1;
    else if (!m_closed)
        return false;
    // Where an outer neighbour is lacking, an end key is repeated: on an open path of 4 keys the
    // last interval uses keys 1, 2, 3 and 3.
    const PathKey& p0 = c == 0 ? m_keys[0] : m_keys[c - 1];
    const PathKey& p1 = m_keys[c];
    const PathKey& p2 = m_keys[second];
    const PathKey& p3 = c + 2 < count ? m_keys[c + 2] : (m_closed ? m_keys[0] : p2);

    pose = PathKey{};
    switch (m_method) {
    case kPathBezier:
        pose.position = CVect3D{Bezier(p0.position.x, p1.position.x, p2.position.x, p3.position.x, t),
                                Bezier(p0.position.y, p1.position.y, p2.position.y, p3.position.y, t),
                                Bezier(p0.position.z, p1.position.z, p2.position.z, p3.position.z, t)};
        break;
    case kPathBSpline:
        pose.position = CVect3D{BSpline(p0.position.x, p1.position.x, p2.position.x, p3.position.x, t),
                                BSpline(p0.position.y, p1.position.y, p2.position.y, p3.position.y, t),
                                BSpline(p0.position.z, p1.position.z, p2.position.z, p3.position.z, t)};
        break;
    case kPathLinear:
        pose.position = Lerp(p1.position, p2.position, t);
        break;
    default:
        // An unknown method still counts as a pose, with the default position and no rotation.
        QuatIdentity(pose.rotation);
        return true;
    }
    // The method shapes only the position; the rotation turns from p1 to p2 in the same way for
    // all three.
    if (t < kPoseSlerpThreshold)
        pose.rotation = p1.rotation;
    else
        QuatSlerp(pose.rotation, p1.rotation, p2.rotation, t, kPoseSlerpThreshold);
    return true;
}

bool CMPath::InterpolatedStretch(int32_t k, CVect3D& stretch) const
{
    const std::size_t count = m_keys.size();
    if (count < 2 || k < 0)
        return false;
    // Spreads the whole index range evenly over the intervals between keys: an open path of 4 keys
    // at 10 steps has 30 / 3 = 10 indices for each. This also works for the eased table, whose
    // entries are not tied to a fixed number per key.
    const int32_t perKey = LastIndex() / static_cast<int32_t>(std::min<std::size_t>(count - 1, INT32_MAX));
    if (perKey <= 0)
        return false;
    const std::size_t key = static_cast<std::size_t>(k / perKey);
    if (key + 1 >= count)
        return false;
    const float t = static_cast<float>(k % perKey) / static_cast<float>(perKey);
    stretch = Lerp(m_keys[key].stretch, m_keys[key + 1].stretch, t);
    return true;
}

bool CMPath::ApplyPose()
{
    CMMovable* target = GetTarget();
    if (!target)
        return false;
    auto* geometry = useStretch ? dynamic_cast<CMGeometry*>(target) : nullptr;
    if (stepKeys) {
        // The index one past the last key lands here, which tells Update that the run is over.
        if (index < 0 || static_cast<std::size_t>(index) >= m_keys.size())
            return false;
        const PathKey& key = m_keys[static_cast<std::size_t>(index)];
        target->SetPosition(key.position);
        target->SetRotation(key.rotation);
        if (geometry)
            geometry->SetGeometryScale(key.stretch);
        return true;
    }
    PathKey pose;
    // An index without a pose leaves the target where it is, yet the result is still true because
    // a target exists.
    if (InterpolatedPose(index, pose)) {
        target->SetPosition(pose.position);
        target->SetRotation(pose.rotation);
    }
    CVect3D stretch;
    if (geometry && InterpolatedStretch(index, stretch))
        geometry->SetGeometryScale(stretch);
    return true;
}

bool CMPath::Update(int)
{
    // The current index is applied before stepping. When nothing could be applied, the code falls
    // through to the end handling even if the index has moved, so a path without a target that
    // does not repeat unregisters at its first update.
    const bool applied = ApplyPose();
    const int32_t last = LastIndex();
    if (forward) {
        if (index < last) {
            ++index;
            if (applied)
                return true;
        }
    } else if (index > 0) {
        --index;
        if (applied)
            return true;
    }
    if (!(mode & kRepeat)) {
        Unregister();
        return true;
    }
    if (mode & kReverse) {
        forward = !forward;
        // Stepping keys ends one past the last key; turning back from there would find no
        // key and turn again at once, so the way back starts at the last key.
        if (!forward && stepKeys && !m_keys.empty() && static_cast<std::size_t>(index) >= m_keys.size())
            index = static_cast<int32_t>(m_keys.size() - 1);
        return true;
    }
    // Starts over at the end from which the current direction sets out.
    index = forward ? 0 : last;
    return true;
}

void CMPath::BuildEasedTable()
{
    m_table.clear();
    const int32_t steps = m_steps;
    if (steps <= 0)
        return;
    std::vector<PathKey> keys = m_keys;
    // Repeating the first key at the end gives a closed path its interval back to the start.
    if (m_closed && !keys.empty())
        keys.push_back(keys.front());
    if (keys.size() < 2)
        return;

    // The whole part is compared in double: a huge factor only means the longest ramps.
    const double whole = std::trunc(static_cast<double>(m_factor));
    // The factor holds two values: its whole part is the ramp length and its fraction is the step
    // size that the ramps tend towards. Thus 3.02 means a ramp of 3 and a fraction of about 0.02.
    const float fraction = static_cast<float>(static_cast<double>(m_factor) - whole);
    int32_t ramp = 0;
    if (whole > static_cast<double>(steps / 2))
        ramp = 2 * steps;
    else if (whole > 0.0)
        ramp = static_cast<int32_t>(whole);

    const float step = 1.0f / static_cast<float>(steps);
    float doubledRamp = 0.0f;
    // Adds up the progress made in one ramp, then doubles it for both. With 10 steps and factor 3
    // this is 0.1 / 3 + 0.1 / 2 = 0.083, doubled 0.167.
    for (int32_t d = ramp; d >= 2; --d)
        doubledRamp += (step - fraction) / static_cast<float>(d) + fraction;
    doubledRamp *= 2.0f;
    const float middleCount = static_cast<float>(steps) * (1.0f - doubledRamp);
    // In that example 10 * (1 - 0.167) = 8.33 leaves 8 full steps for the middle; long ramps may
    // leave none.
    const int32_t middle = middleCount > 0.0f ? static_cast<int32_t>(std::min(middleCount, static_cast<float>(steps))) : 0;
    const int64_t rampDown = ramp > 1 ? ramp - 1 : 0;
    const int64_t rampUp = ramp > 0 ? ramp : 0;
    const int64_t weights = rampDown + middle + rampUp;
    auto weight = [&](int64_t j) {
        // The divisor falls from the ramp length to 2, so the steps grow towards the middle. After
        // the middle it rises from 2 again and they shrink. The example gives 2 + 8 + 3 = 13
        // weights with a sum of about 0.99.
        if (j < rampDown)
            return (step - fraction) / static_cast<float>(ramp - j) + fraction;
        if (j < rampDown + middle)
            return step;
        return (step - fraction) / static_cast<float>(2 + (j - rampDown - middle)) + fraction;
    };

    // Each interval opens with its own key. The size limit may cut the table short, and LastIndex
    // then follows its actual size.
    for (std::size_t i = 0; i + 1 < keys.size() && m_table.size() < kMaxTableEntries; ++i) {
        const PathKey& from = keys[i];
        const PathKey& to = keys[i + 1];
        m_table.push_back(from);
        float sum = 0.0f;
        for (int64_t j = 0; j < weights && m_table.size() < kMaxTableEntries; ++j) {
            sum += weight(j);
            // At 1 the interval is used up; the next one, if there is one, opens with that key
            // itself.
            if (sum >= 1.0f)
                break;
            PathKey entry;
            entry.position = Lerp(from.position, to.position, sum);
            if (sum < kEasedSlerpThreshold)
                entry.rotation = from.rotation;
            else
                QuatSlerp(entry.rotation, from.rotation, to.rotation, sum, kEasedSlerpThreshold);
            // Stretch is not eased here: ApplyPose takes it from the keys through
            // InterpolatedStretch.
            entry.stretch = CVect3D{};
            m_table.push_back(entry);
        }
    }
}
