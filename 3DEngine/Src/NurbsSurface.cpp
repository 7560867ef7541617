// A NURBS patch: its file and scene records, its sample tables, basis and rational points,
// and the triangle grid with half-resolution borders in its own section.
#include "NurbsSurface.h"

#include "Environment.h"
#include "GenTextureManager.h"
#include "PolySection.h"

#include "ArchiveString.h"
#include "BusyTurn.h"
#include "GenTextureInfo.h"
#include "IOUtils.h"
#include "RenderDevice.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzMemory.h"
#include "QzUnicode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <limits>

namespace {

// Version thresholds of the patch record.
constexpr float kV15 = 1.5f;
// From 1.8 up to 2.1 a hidden word follows the patch name; older records have none and leave
// visible as it was.
constexpr float kV18 = 1.8f;
// Below 1.9 an empty texture name is replaced by one made from the patch name.
constexpr float kV19 = 1.9f;
// Up to and including 2.0 the visible member decides whether a patch shows, later the kHidden bit
// of the flags.
constexpr float kV20 = 2.0f;
// From 2.1 the record stores the flags word itself.
constexpr float kV21 = 2.1f;
// From 2.2 four border texture coordinates follow the flags.
constexpr float kV22 = 2.2f;
// From 2.3 a second name follows the texture name.
constexpr float kV23 = 2.3f;
constexpr float kV24 = 2.4f;
// From 2.5 the stored edge flags count; older ones are read and dropped.
constexpr float kV25 = 2.5f;
// From 2.6 the flags are taken as stored, without a mask.
constexpr float kV26 = 2.6f;
// The flags a patch starts from when its record has no flags word.
constexpr int32_t kOldFileFlag = 0x2;
// Keeps one bit more than kFlagMask, 0x200, which a 2.5 record may carry.
constexpr int32_t kFlagMask25 = 0x3000021F;
constexpr int32_t kFlagMask = 0x3000001F;
// Bits cleared from the flags of records below 2.4.
constexpr int32_t kFlagsBefore24 = 0x8 | 0x10;
constexpr uint32_t kSectionPatchFlags = 0x2 | 0x4;
// Normals that point this far apart keep their own at a welded vertex.
constexpr float kSharpDot = -0.48f;
constexpr const char* kLogSource = "NurbsSurface";
constexpr int kBudgetLogLevel = 2;

// The sum of the vertices held by the live reservations. Resize, the destructor and the move
// assignment adjust it, and each must add or take exactly what its holder's m_vertices gains or
// loses, or the budget drifts.
std::atomic<int64_t> g_reservedVertices{0};
// 0: from the memory the process may have.
std::atomic<int64_t> g_budgetVertices{0};
// Patches and geometries may take this share of the memory the process may have.
constexpr int64_t kBudgetShareOfMemory = 4;

// Without an input this is 0, so a reader that checks a count against it refuses whatever is not
// empty.
int64_t BytesLeft(ArchiveStreams& in)
{
    return in.input ? in.input->BytesLeft() : 0;
}

bool ReadKnots(ArchiveStreams& in, std::vector<float>& knots)
{
    int32_t count = 0;
    // The count is checked against the bytes left before memory is taken: with 40 bytes left at
    // most 10 knots pass. A damaged count thus fails the stream instead of asking for a huge
    // vector.
    if (!ReadValue(in, count) || count < 0 || count > BytesLeft(in) / 4) {
        in.failed = true;
        return false;
    }
    knots.assign(static_cast<std::size_t>(count), 0.0f);
    // An empty knot vector reads successfully here; IsValid turns the patch down later.
    return count == 0 || ReadBytes(in, knots.data(), knots.size() * sizeof(float));
}

void WriteKnots(BasicQzStream* out, const std::vector<float>& knots)
{
    WriteValue(out, static_cast<int32_t>(knots.size()));
    if (!knots.empty())
        WriteBytes(out, knots.data(), knots.size() * sizeof(float));
}

// The part of a patch name before its first decimal digit.
std::wstring SplitPatchName(const std::wstring& name)
{
    // "brickShape12" gives "brickShape"; a name that starts with a digit gives an empty string.
    const std::size_t digit = name.find_first_of(L"0123456789");
    return digit == std::wstring::npos ? name : name.substr(0, digit);
}

// The non-vanishing basis functions of the given degree at t over span (The NURBS Book A2.2).
// A zero-length span gives zeros rather than a division by zero.
void BasisFunctions(int span, float t, int degree, const std::vector<float>& knots, float* out)
{
    // Degrees up to 15 use the stack, so the usual patch allocates nothing per sample; a higher
    // degree takes the two heap vectors.
    constexpr int kInlineDegree = 15;
    float inlineLeft[kInlineDegree + 1];
    float inlineRight[kInlineDegree + 1];
    std::vector<float> heapLeft;
    std::vector<float> heapRight;
    float* left = inlineLeft;
    float* right = inlineRight;
    if (degree > kInlineDegree) {
        heapLeft.resize(static_cast<std::size_t>(degree) + 1);
        heapRight.resize(static_cast<std::size_t>(degree) + 1);
        left = heapLeft.data();
        right = heapRight.data();
    }
    // Pass j turns the j functions of degree j - 1 in out into the j + 1 of degree j, in place, so
    // out needs degree + 1 floats. With degree 1, knots 0 0 1 1, span 1 and t 0.25, left is 0.25
    // and right 0.75, and out becomes 0.75, 0.25.
    out[0] = 1.0f;
    for (int j = 1; j <= degree; ++j) {
        left[j] = t - knots[static_cast<std::size_t>(span + 1 - j)];
        right[j] = knots[static_cast<std::size_t>(span + j)] - t;
        float saved = 0.0f;
        // saved carries the share of the old function r that belongs to the new function r + 1,
        // because out[r] is overwritten before that one is reached.
        for (int r = 0; r < j; ++r) {
            const float denominator = right[r + 1] + left[j - r];
            const float temp = denominator != 0.0f ? out[r] / denominator : 0.0f;
            out[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        out[j] = saved;
    }
}

bool IsFinite(float v)
{
    return std::isfinite(v);
}

} // namespace

// Gives the vertices back to the shared budget; a moved-from holder has 0 and gives back nothing.
NurbsVertexReservation::~NurbsVertexReservation()
{
    g_reservedVertices -= m_vertices;
}

// The vertices change hands without touching the shared sum, so the source must drop to 0 or they
// would be given back twice.
NurbsVertexReservation::NurbsVertexReservation(NurbsVertexReservation&& other) noexcept
    : m_vertices(other.m_vertices)
{
    other.m_vertices = 0;
}

NurbsVertexReservation& NurbsVertexReservation::operator=(NurbsVertexReservation&& other) noexcept
{
    if (this != &other) {
        // What this holder had is released first; the incoming vertices are already in the sum.
        g_reservedVertices -= m_vertices;
        m_vertices = other.m_vertices;
        other.m_vertices = 0;
    }
    return *this;
}

// A budget set by SetBudgetVertices wins. Otherwise a quarter of the process memory is divided by
// the bytes per vertex, worked out once and kept, and at least 1 so that the budget is not empty.
int64_t NurbsVertexReservation::BudgetVertices()
{
    const int64_t set = g_budgetVertices.load();
    if (set > 0)
        return set;
    static const int64_t fromMemory =
        std::max<int64_t>(1, qz::ProcessMemoryBytes() / kBudgetShareOfMemory / kBytesPerVertex);
    return fromMemory;
}

// 0 or a negative number goes back to the budget taken from memory. Reservations already held stay
// as they are, even above a lowered budget.
void NurbsVertexReservation::SetBudgetVertices(int64_t vertices)
{
    g_budgetVertices = vertices > 0 ? vertices : 0;
}

// Changes this holder's share to vertices, not by vertices, and leaves it as it was on refusal.
// With a budget of 1000, 900 in use and 100 held here, Resize(200) fits exactly, while Resize(250)
// needs 150 more and is refused.
bool NurbsVertexReservation::Resize(int64_t vertices)
{
    const int64_t budget = BudgetVertices();
    if (vertices < 0 || vertices > budget)
        return false;
    const int64_t change = vertices - m_vertices;
    int64_t inUse = g_reservedVertices.load();
    // The test and the update must be one step for holders on other threads.
    do {
        // Only growth is tested, so shrinking succeeds even while the sum is above a lowered
        // budget. Comparing with budget - change rather than adding to inUse keeps the test clear
        // of overflow.
        if (change > 0 && inUse > budget - change)
            return false;
    } while (!g_reservedVertices.compare_exchange_weak(inUse, inUse + change));
    m_vertices = vertices;
    return true;
}

int64_t NurbsVertexReservation::VerticesInUse()
{
    return g_reservedVertices.load();
}

// A momentary figure: another thread may reserve in between, so Resize still decides. It is held
// at 0 because a lowered budget can lie below what is in use.
int64_t NurbsVertexReservation::VerticesAvailable()
{
    return std::max<int64_t>(0, BudgetVertices() - g_reservedVertices.load());
}

// outcome, when given, is appended after a semicolon. The figures in use are read at the time of
// logging and may differ from those that Resize saw.
void NurbsVertexReservation::LogRefusal(const std::string& what, int64_t vertices, const std::string& outcome)
{
    if (qz::GetLogLevel() >= kBudgetLogLevel)
        qz::WriteLogRaw(FormatA("%s of %lld vertices refused: %lld of the budget's %lld vertices are in use",
                                what.c_str(), static_cast<long long>(vertices),
                                static_cast<long long>(VerticesInUse()), static_cast<long long>(BudgetVertices())) +
                            (outcome.empty() ? std::string() : "; " + outcome),
                        kLogSource, __LINE__, kBudgetLogLevel);
}

CNurbsSurface::CNurbsSurface() = default;

CNurbsSurface::~CNurbsSurface() = default;

bool CNurbsSurface::IsVisible() const
{
    if (version <= kV20)
        return visible;
    return (flags & kHidden) == 0;
}

// The conditions that the sampling code indexes and divides by without checking again. The order
// of the tests matters: degrees and counts come before the sizes, and the sizes before the knots
// are indexed by degree.
bool CNurbsSurface::IsValid() const
{
    // A negative degree has no basis function, so no point; degree 0 is a net of flat cells.
    if (degreeU < 0 || degreeV < 0)
        return false;
    // Fewer points than the order leave no knot span.
    if (countU <= degreeU || countV <= degreeV)
        return false;
    // A direction needs points + degree + 1 knots: 4 points of degree 3 need 8. The sums are made
    // in 64 bits so that large stored counts cannot wrap.
    if (static_cast<int64_t>(knotsU.size()) != int64_t{countU} + degreeU + 1 ||
        static_cast<int64_t>(knotsV.size()) != int64_t{countV} + degreeV + 1)
        return false;
    if (static_cast<int64_t>(controlPoints.size()) != int64_t{countU} * countV)
        return false;
    for (const std::vector<float>* knots : {&knotsU, &knotsV}) {
        // Knots may repeat but not fall; the span search in EvaluateBasis walks forward only and
        // relies on this.
        for (std::size_t i = 0; i < knots->size(); ++i) {
            if (!IsFinite((*knots)[i]) || (i > 0 && (*knots)[i] < (*knots)[i - 1]))
                return false;
        }
    }
    // The parameter range must not be empty, or the texture tables divide by zero.
    if (!(knotsU[static_cast<std::size_t>(degreeU)] < knotsU[knotsU.size() - 1 - static_cast<std::size_t>(degreeU)]) ||
        !(knotsV[static_cast<std::size_t>(degreeV)] < knotsV[knotsV.size() - 1 - static_cast<std::size_t>(degreeV)]))
        return false;
    // A weight of zero is a point without a position (the corners of the grid would divide
    // by it); a negative weight is an ordinary rational weight.
    for (const CVect4D& p : controlPoints) {
        if (!IsFinite(p.x) || !IsFinite(p.y) || !IsFinite(p.z) || !IsFinite(p.w) || p.w == 0.0f)
            return false;
    }
    return true;
}

// Takes corner numbers from 1 and stores them from 0 with the last two exchanged: 1, 2, 3 becomes
// 0, 2, 1. Write and ReadRecord undo the same exchange, so all three must change together.
void CNurbsSurface::SetCornerNumbers(int32_t a, int32_t b, int32_t c)
{
    const bool permutation = a >= 1 && a <= 3 && b >= 1 && b <= 3 && c >= 1 && c <= 3 && a != b && b != c && a != c;
    // A repeated or out-of-range number would make Triangulate leave a corner of each triangle
    // unset or write outside it, so the plain order is used instead.
    if (!permutation) {
        cornerOrder[0] = 0;
        cornerOrder[1] = 1;
        cornerOrder[2] = 2;
        return;
    }
    cornerOrder[0] = a - 1;
    cornerOrder[1] = c - 1;
    cornerOrder[2] = b - 1;
}

// Fills the degrees, sizes, knots and points in the order WriteShape puts them out. It checks only
// that the stream can hold them; whether they make a patch is left to IsValid.
bool CNurbsSurface::ReadShape(ArchiveStreams& in, bool withPointCount)
{
    ReadValue(in, degreeU);
    ReadValue(in, degreeV);
    ReadValue(in, countU);
    ReadValue(in, countV);
    if (in.failed || !ReadKnots(in, knotsU) || !ReadKnots(in, knotsV))
        return false;
    // A stored point count is what the record holds, whatever the sizes say; without one
    // the sizes are all there is to read past.
    int64_t points = int64_t{countU} * countV;
    if (withPointCount) {
        int32_t stored = 0;
        if (!ReadValue(in, stored))
            return false;
        // A count that disagrees with countU x countV is still read in full, which leaves the
        // stream at the next field; IsValid refuses the patch afterwards.
        points = stored;
    } else if (countU < 0 || countV < 0) {
        // The signs are tested one by one because two negative sizes give a positive product: -2 x
        // -3 is 6.
        points = -1;
    }
    // A control point is four floats, 16 bytes.
    if (points < 0 || points > BytesLeft(in) / 16) {
        in.failed = true;
        return false;
    }
    // In slices, with a turn between: a net of millions of points takes a good part of a second.
    constexpr std::size_t kPointsPerSlice = std::size_t{1} << 18;
    const auto all = static_cast<std::size_t>(points);
    controlPoints.clear();
    controlPoints.reserve(all);
    while (controlPoints.size() < all) {
        GiveBusyTurn();
        const std::size_t from = controlPoints.size();
        // One slice is 262144 points, 4 MiB. The vector grows inside the reserved room, so earlier
        // slices are not copied again.
        controlPoints.resize(std::min(all, from + kPointsPerSlice));
        if (!ReadBytes(in, controlPoints.data() + from, (controlPoints.size() - from) * sizeof(CVect4D))) {
            controlPoints.resize(all);
            return false;
        }
    }
    return true;
}

// Must keep the field order of ReadShape, and withPointCount must be the same on both sides, since
// nothing in the record tells whether the count is there.
void CNurbsSurface::WriteShape(ArchiveStreams& archive, bool withPointCount) const
{
    BasicQzStream* out = archive.output;
    WriteValue(out, degreeU);
    WriteValue(out, degreeV);
    WriteValue(out, countU);
    WriteValue(out, countV);
    WriteKnots(out, knotsU);
    WriteKnots(out, knotsV);
    if (withPointCount)
        WriteValue(out, static_cast<int32_t>(controlPoints.size()));
    if (!controlPoints.empty())
        WriteBytes(out, controlPoints.data(), controlPoints.size() * sizeof(CVect4D));
}

void CNurbsSurface::LoadTexture(CGenTextureManager* textures, const std::wstring& textureName,
                                const std::wstring& folder)
{
    // The old texture goes first, so an empty name or a failed load leaves the patch without one.
    texture.reset();
    if (!textures || textureName.empty())
        return;
    texture = textures->LoadTexture(textureName.c_str());
    if (!texture)
        return;
    const std::wstring extension = ToLowerW(SplitPath(wide2utf(textureName)).extension);
    // JPEG images carry no alpha; textures of other kinds are marked transparent.
    if (extension != L".jpg" && extension != L".jpeg")
        texture->SetTransparent(true);
    // A name found below the file's folder is taken from there; any other, or one without a
    // folder, is left to the manager, which finds names only below the environment's folder.
    const std::wstring resolved = folder.empty() ? std::wstring() : FindFileBelow(folder, textureName);
    if (resolved.empty())
        return;
    // The path is changed only when it differs, and Update is called only for a texture that
    // already has its image.
    if (!texture->HasResolvedPath() || resolved != texture->GetResolvedPath()) {
        texture->SetResolvedPath(resolved);
        if (texture->HasImage())
            texture->Update();
    }
}

// Reads one patch record of version v and tessellates it. On false, in.failed tells the two cases
// apart: set, the stream is cut short or damaged; clear, the whole record was read but the patch
// cannot be used, and the next record can still be read. For that reason IsValid and PlanSamples
// come after the last field. The fields depend on the version, so their order here is the file
// format.
bool CNurbsSurface::Read(CGenTextureManager* textures, ArchiveStreams& in, bool deriveTexture, float v,
                         const std::wstring& textureFolder, int64_t vertexBudget)
{
    version = v;
    ReadString(in, name);
    if (v >= kV21) {
        ReadValue(in, flags);
    } else {
        flags = kOldFileFlag;
        if (v >= kV18) {
            int32_t hidden = 0;
            ReadValue(in, hidden);
            visible = hidden == 0;
        }
    }
    if (v >= kV22)
        ReadBytes(in, edgeTexCoords, sizeof(edgeTexCoords));
    ReadValue(in, materialId);
    // Strictly above 1.5: a 1.5 record has no texture offsets, scales or edge flags.
    if (v > kV15) {
        ReadValue(in, texOffsetU);
        ReadValue(in, texOffsetV);
        ReadValue(in, texScaleU);
        ReadValue(in, texScaleV);
        // Read before the version is looked at, because the word is in the stream either way;
        // skipping it would shift the fields that follow.
        ReadValue(in, edgeFlags);
        if (v < kV25)
            edgeFlags = 0;
    }
    if (v < kV21)
        flags &= ~0x4;
    // The mask depends on the version: 0x21F stays 0x21F in a 2.5 record and becomes 0x1F in an
    // older one.
    if (v < kV26)
        flags &= v >= kV25 ? kFlagMask25 : kFlagMask;
    if (v < kV24)
        flags &= ~kFlagsBefore24;

    std::wstring textureName;
    ReadString(in, textureName);
    if (v >= kV23)
        ReadString(in, secondName);
    int32_t sides = 0;
    ReadValue(in, sides);
    twoSided = sides != 0;
    if (in.failed || !ReadShape(in, true))
        return false;
    int32_t corners[3] = {1, 2, 3};
    ReadBytes(in, corners, sizeof(corners));
    if (in.failed)
        return false;
    SetCornerNumbers(corners[0], corners[1], corners[2]);

    // With deriveTexture a patch named "brickShape12" is cut to "brickShape", then to "brick", and
    // gets "brick.jpg". Without it the name stays "brickShape".
    if (v < kV19 && textureName.empty()) {
        textureName = SplitPatchName(name);
        if (!textureName.empty() && deriveTexture) {
            std::size_t shape = textureName.find(L"Shape");
            if (shape == std::wstring::npos)
                shape = textureName.find(L"shape");
            if (shape != std::wstring::npos)
                textureName.erase(shape);
            textureName += L".jpg";
        }
    }
    // IsValid must come first: PlanSamples works out spans from the knots, and Tessellate indexes
    // them by degree.
    if (!IsValid() || !PlanSamples(vertexBudget))
        return false;
    LoadTexture(textures, textureName, textureFolder);
    Tessellate();
    return true;
}

// The fields are those Read expects at version 1.5 or below: no flags, border texture coordinates,
// texture scales or second name.
void CNurbsSurface::Write(ArchiveStreams& archive) const
{
    BasicQzStream* out = archive.output;
    WriteString(out, name);
    WriteValue(out, materialId);
    WriteString(out, std::wstring());
    WriteValue(out, int32_t{twoSided ? 1 : 0});
    WriteShape(archive, true);
    // Undoes the exchange of SetCornerNumbers: a stored order of 0, 2, 1 is written as 1, 2, 3.
    const int32_t corners[3] = {cornerOrder[0] + 1, cornerOrder[2] + 1, cornerOrder[1] + 1};
    WriteBytes(out, corners, sizeof(corners));
}

// Reads the scene's own patch layout, which differs from the .nrb one: the side flag is one byte,
// the texture name lies between sizes and knots, no point count is stored and corners count from
// 0. Failure works as in Read: in.failed is clear when the record was complete but unusable.
bool CNurbsSurface::ReadRecord(CGenTextureManager* textures, ArchiveStreams& in, int64_t vertexBudget)
{
    // These two are read to keep the place in the stream; the grid itself is set by PlanSamples
    // from the patch's subdivision counts.
    int32_t samplesU = 0;
    int32_t samplesV = 0;
    ReadValue(in, samplesU);
    ReadValue(in, samplesV);
    uint8_t sides = 0;
    ReadValue(in, sides);
    twoSided = sides != 0;
    ReadValue(in, materialId);
    std::wstring textureName;
    // The texture name sits between the sizes and the knots.
    ReadValue(in, degreeU);
    ReadValue(in, degreeV);
    ReadValue(in, countU);
    ReadValue(in, countV);
    ReadString(in, textureName);
    if (in.failed || !ReadKnots(in, knotsU) || !ReadKnots(in, knotsV))
        return false;
    const int64_t points = int64_t{countU} * countV;
    // The signs are checked separately, as two negative sizes would pass as a positive product.
    if (countU < 0 || countV < 0 || points > BytesLeft(in) / 16) {
        in.failed = true;
        return false;
    }
    controlPoints.assign(static_cast<std::size_t>(points), CVect4D{});
    if (points > 0)
        ReadBytes(in, controlPoints.data(), controlPoints.size() * sizeof(CVect4D));
    int32_t corners[3] = {0, 1, 2};
    ReadBytes(in, corners, sizeof(corners));
    if (in.failed || !IsValid() || !PlanSamples(vertexBudget))
        return false;
    // The record holds cornerOrder itself, so 0, 2, 1 is passed as 1, 2, 3 and comes out of
    // SetCornerNumbers as 0, 2, 1 again.
    SetCornerNumbers(corners[0] + 1, corners[2] + 1, corners[1] + 1);
    LoadTexture(textures, textureName, std::wstring());
    Tessellate();
    return true;
}

// Field for field the counterpart of ReadRecord; a change to one needs the same change to the
// other.
void CNurbsSurface::WriteRecord(ArchiveStreams& archive) const
{
    BasicQzStream* out = archive.output;
    WriteValue(out, int32_t{m_samplesU});
    WriteValue(out, int32_t{m_samplesV});
    WriteValue(out, uint8_t{twoSided ? uint8_t{1} : uint8_t{0}});
    WriteValue(out, materialId);
    WriteValue(out, degreeU);
    WriteValue(out, degreeV);
    WriteValue(out, countU);
    WriteValue(out, countV);
    WriteString(out, texture ? texture->GetFileName() : std::wstring());
    WriteKnots(out, knotsU);
    WriteKnots(out, knotsV);
    if (!controlPoints.empty())
        WriteBytes(out, controlPoints.data(), controlPoints.size() * sizeof(CVect4D));
    WriteBytes(out, cornerOrder, sizeof(cornerOrder));
}

// Turns the wanted subdivisions into sample counts and reserves their vertices. The orders are set
// first because GridLoad uses them. A negative vertexBudget means the full budget; a smaller one
// lets the caller limit this patch further.
bool CNurbsSurface::PlanSamples(int64_t vertexBudget)
{
    orderU = degreeU + 1;
    orderV = degreeV + 1;
    if (!SetTessellationV(m_subdivV) || !SetTessellationU(m_subdivU))
        return false;
    const int64_t limit = vertexBudget < 0 ? NurbsVertexReservation::BudgetVertices() : vertexBudget;
    // Two samples each way are the least that make a cell. The load, not the plain vertex count,
    // is held against the limit, so patches of high degree are limited sooner.
    return m_samplesU >= 2 && m_samplesV >= 2 && Load() <= limit;
}

bool CNurbsSurface::SetTessellationU(int n)
{
    return SetSamples(0, n);
}

bool CNurbsSurface::SetTessellationV(int n)
{
    return SetSamples(1, n);
}

// The samples of the per-span kind: steps per knot span plus the closing end. 8 knots of degree 3
// have 8 - 6 - 1 = 1 span, so n = 4 gives 5 samples, or 9 with the doubling flag. 0 counts as one
// step, and 0 is returned when there is no span.
int64_t CNurbsSurface::SpanSamples(int direction, int n) const
{
    const std::vector<float>& knots = direction == 0 ? knotsU : knotsV;
    const int degree = direction == 0 ? degreeU : degreeV;
    const int64_t spans = static_cast<int64_t>(knots.size()) - 2 * int64_t{degree} - 1;
    if (spans < 1)
        return 0;
    int64_t steps = n == 0 ? 1 : n;
    if (flags & kDoubleTessellation)
        steps *= 2;
    return spans * steps + 1;
}

// The cost of a grid in vertices: its real vertices or its evaluation work converted to vertices,
// whichever is more. Doubles are used because the products may go beyond 64 bits.
int64_t CNurbsSurface::GridLoad(int64_t samplesU, int64_t samplesV) const
{
    const double u = static_cast<double>(samplesU);
    const double v = static_cast<double>(samplesV);
    const double ou = static_cast<double>(orderU);
    const double ov = static_cast<double>(orderV);
    // The terms are the basis tables of u and of v, then the sums over control points. A 33 x 33
    // grid of order 4 gives 528 + 528 + 17424 = 18480 before the division.
    const double work = std::ceil((u * ou * ou + v * ov * ov + u * v * ou * ov) / static_cast<double>(kWorkPerVertex));
    // Far past any budget; also keeps the conversion defined.
    constexpr double kCeiling = 4e18;
    // The work bounds time, which does not grow with memory.
    if (work > static_cast<double>(kMaxWork))
        return static_cast<int64_t>(kCeiling);
    const double load = std::max(u * v, work);
    return load < kCeiling ? static_cast<int64_t>(load) : static_cast<int64_t>(kCeiling);
}

// The samples that n would give one direction while the other keeps its own, or -1 when the limits
// refuse it. Nothing is changed or reserved.
int64_t CNurbsSurface::SamplesAfter(int direction, int n) const
{
    const int64_t other = direction == 0 ? m_samplesV : m_samplesU;
    const auto load = [&](int64_t wanted) {
        // While the other direction has no samples yet, the load is judged as if it had one;
        // PlanSamples checks the finished grid again.
        const int64_t across = std::max<int64_t>(other, 1);
        return direction == 0 ? GridLoad(wanted, across) : GridLoad(across, wanted);
    };
    if (kind == kKindPerSpan) {
        // Only the budget bounds the per-span kind; its grid follows the knot spans.
        const int64_t wanted = SpanSamples(direction, n);
        if (wanted < 2 || load(wanted) > NurbsVertexReservation::BudgetVertices())
            return -1;
        return wanted;
    }
    // Below 2 the uniform kind falls back to one sample per control point.
    const int64_t wanted = n < 2 ? (direction == 0 ? countU : countV) : n;
    if (wanted * other > kMaxSamples || load(wanted) > NurbsVertexReservation::BudgetVertices())
        return -1;
    return wanted;
}

// The same choice of count as in SamplesAfter but without limits, so the result may be larger than
// the patch would accept.
int64_t CNurbsSurface::SamplesAlong(int direction, int n) const
{
    if (kind == kKindPerSpan)
        return SpanSamples(direction, n);
    return n < 2 ? (direction == 0 ? countU : countV) : n;
}

// The same limits as SamplesAfter, for both directions at once.
bool CNurbsSurface::RefusesGrid(int64_t samplesU, int64_t samplesV) const
{
    // The per-span kind is bounded below by two samples, the other by the cap on samples. The cap
    // is tested on each direction before the product, which keeps the product in range.
    if (kind == kKindPerSpan) {
        if (samplesU < 2 || samplesV < 2)
            return true;
    } else if (samplesU > kMaxSamples || samplesV > kMaxSamples || samplesU * samplesV > kMaxSamples) {
        return true;
    }
    return GridLoad(samplesU, samplesV) > NurbsVertexReservation::BudgetVertices();
}

// Works out a change of both directions together without making it; a negative count keeps the
// present samples. vertices is filled in even when the result is -1 for a refused grid.
int64_t CNurbsSurface::LoadFor(int nu, int nv, int64_t& vertices) const
{
    const int64_t u = nu < 0 ? m_samplesU : SamplesAlong(0, nu);
    const int64_t v = nv < 0 ? m_samplesV : SamplesAlong(1, nv);
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    // The division tests for overflow before the multiplication; a product that is too large is
    // reported as the largest number.
    vertices = u > 0 && v > kMost / u ? kMost : u * v;
    return RefusesGrid(u, v) ? -1 : GridLoad(u, v);
}

// Pairs the count with the fewest samples the other direction can have. If even that grid is
// refused, lowering the other direction cannot help.
bool CNurbsSurface::RefusesAlone(int direction, int n) const
{
    if (n < 0)
        return false;
    const int64_t along = SamplesAlong(direction, n);
    const int64_t fewest = kind == kKindPerSpan ? SpanSamples(1 - direction, 1) : 2;
    return direction == 0 ? RefusesGrid(along, fewest) : RefusesGrid(fewest, along);
}

// A negative or refused count gives the present vertices, as the patch would then stay as it is.
int64_t CNurbsSurface::VerticesAfter(int direction, int n) const
{
    const int64_t other = direction == 0 ? m_samplesV : m_samplesU;
    const int64_t wanted = n < 0 ? -1 : SamplesAfter(direction, n);
    if (wanted < 0)
        return int64_t{m_samplesU} * m_samplesV;
    return wanted * other;
}

// The counterpart of VerticesAfter in load rather than vertices; a refused count likewise gives
// the present value.
int64_t CNurbsSurface::LoadAfter(int direction, int n) const
{
    const int64_t wanted = n < 0 ? -1 : SamplesAfter(direction, n);
    if (wanted < 0)
        return Load();
    return direction == 0 ? GridLoad(wanted, m_samplesV) : GridLoad(m_samplesU, wanted);
}

// Changes one direction and marks what depends on it as out of date; the work itself waits for
// Tessellate. A negative count is accepted and does nothing.
bool CNurbsSurface::SetSamples(int direction, int n)
{
    if (n < 0)
        return true;
    int& samples = direction == 0 ? m_samplesU : m_samplesV;
    int& subdiv = direction == 0 ? m_subdivU : m_subdivV;
    const int other = direction == 0 ? m_samplesV : m_samplesU;
    const int64_t wanted = SamplesAfter(direction, n);
    // The vertices are reserved before a member changes, so a refusal leaves the patch and its
    // reservation as they were.
    if (wanted < 0 || !ReserveGrid(wanted, other))
        return false;
    if (kind == kKindPerSpan) {
        // Stored even when the sample count stays the same, as with 0 and 1, which both give one
        // step per span.
        subdiv = n;
        if (wanted != samples) {
            samples = static_cast<int>(wanted);
            // The section goes too, since its vertex and triangle room was allocated for the old
            // grid.
            m_tablesValid = m_basisValid = m_indicesBuilt = m_sectionMade = false;
        }
        return true;
    }
    if (wanted == samples && wanted == subdiv)
        return true;
    samples = subdiv = static_cast<int>(wanted);
    // m_indicesBuilt is not cleared here because CreateSection, which must now run, clears it.
    m_tablesValid = m_basisValid = m_sectionMade = false;
    return true;
}

// The reservation covers the full grid, not the change. While the other direction still has 0
// samples the product is 0, and the second direction then reserves the real number.
bool CNurbsSurface::ReserveGrid(int64_t samples, int64_t otherSamples)
{
    const int64_t vertices = samples * otherSamples;
    if (m_reservation.Resize(vertices))
        return true;
    NurbsVertexReservation::LogRefusal("NURBS patch " + qz::Printable(name), vertices);
    return false;
}

// Spreads the samples evenly inside each knot span, so every knot of the valid range gets a
// sample. Needs at least two samples each way, which also means at least one span to divide by.
void CNurbsSurface::MakeSpanParameters()
{
    auto make = [](const std::vector<float>& knots, int degree, int samples, std::vector<float>& table) {
        table.assign(static_cast<std::size_t>(samples), 0.0f);
        const int kc = static_cast<int>(knots.size());
        const int spans = kc - 2 * degree - 1;
        // Recovers the steps per span from the sample count, so a doubling by the flag is already
        // included.
        const int steps = (samples - 1) / spans;
        if (steps == 1) {
            for (int s = 0; s < samples; ++s)
                table[static_cast<std::size_t>(s)] = knots[static_cast<std::size_t>(degree + s)];
            return;
        }
        // The valid range runs from knot degree to knot kc - degree - 1. With knots 0 0 0 0 1 1 1
        // 1, degree 3 and 5 samples, the one span gives 0, 0.25, 0.5 and 0.75. A span of no length
        // repeats its parameter.
        for (int i = degree; i <= kc - degree - 2; ++i) {
            const float a = knots[static_cast<std::size_t>(i)];
            const float b = knots[static_cast<std::size_t>(i + 1)];
            for (int s = 0; s < steps; ++s)
                table[static_cast<std::size_t>((i - degree) * steps + s)] =
                    a + (b - a) * static_cast<float>(s) / static_cast<float>(steps);
        }
        // The loop stops one step short of the end, so the last sample is taken straight from the
        // knot, free of rounding.
        table[static_cast<std::size_t>(samples - 1)] = knots[static_cast<std::size_t>(kc - degree - 1)];
    };
    make(knotsU, degreeU, m_samplesU, m_paramU);
    make(knotsV, degreeV, m_samplesV, m_paramV);
    m_tablesValid = true;
}

// Spreads the samples evenly from the first knot to the last, whatever knots lie between: 5
// samples over 0 to 2 give 0, 0.5, 1, 1.5 and 2.
void CNurbsSurface::MakeUniformParameters()
{
    auto make = [](const std::vector<float>& knots, int count, std::vector<float>& table) {
        table.assign(static_cast<std::size_t>(count), 0.0f);
        const float first = knots.front();
        const float last = knots.back();
        for (int s = 0; s < count; ++s)
            table[static_cast<std::size_t>(s)] =
                count > 1 ? first + static_cast<float>(s) * (last - first) / static_cast<float>(count - 1) : first;
    };
    make(knotsV, m_samplesV, m_paramV);
    make(knotsU, m_samplesU, m_paramU);
    m_tablesValid = true;
}

void CNurbsSurface::EvaluateBasis()
{
    const std::size_t rowsNeeded = static_cast<std::size_t>(orderU) * static_cast<std::size_t>(m_samplesU);
    const std::size_t columnsNeeded = static_cast<std::size_t>(orderV) * static_cast<std::size_t>(m_samplesV);
    // The tables grow but do not shrink; rows are found by the order as stride, so leftover
    // entries at the end are not read.
    if (m_basisU.size() < rowsNeeded)
        m_basisU.resize(rowsNeeded);
    if (m_basisV.size() < columnsNeeded)
        m_basisV.resize(columnsNeeded);
    auto spans = [](const std::vector<float>& knots, int degree, const std::vector<float>& params,
                    std::vector<int32_t>& out) {
        out.assign(params.size(), 0);
        // The number of the last span. The limit keeps the end parameter in it: at t = 1 the
        // repeated closing knots would otherwise carry i past the control points.
        const int last = static_cast<int>(knots.size()) - 2 * degree - 2;
        int i = 0;
        for (std::size_t s = 0; s < params.size(); ++s) {
            // i is not reset between samples because the parameters rise. A sample on an inner
            // knot belongs to the span after it: with degree 3 and knots 0 0 0 0 0.5 1 1 1 1, t =
            // 0.5 gives span 1. Spans of no length are stepped over.
            while (i < last && knots[static_cast<std::size_t>(i + degree + 1)] <= params[s])
                ++i;
            out[s] = i;
        }
    };
    spans(knotsU, degreeU, m_paramU, m_spanU);
    spans(knotsV, degreeV, m_paramV, m_spanV);
    // m_spanU counts from the first valid span, which is also the first control point involved, so
    // the degree is added to get the knot index.
    for (int r = 0; r < m_samplesU; ++r)
        BasisFunctions(m_spanU[static_cast<std::size_t>(r)] + degreeU, m_paramU[static_cast<std::size_t>(r)], degreeU,
                       knotsU, &m_basisU[static_cast<std::size_t>(r) * static_cast<std::size_t>(orderU)]);
    for (int c = 0; c < m_samplesV; ++c)
        BasisFunctions(m_spanV[static_cast<std::size_t>(c)] + degreeV, m_paramV[static_cast<std::size_t>(c)], degreeV,
                       knotsV, &m_basisV[static_cast<std::size_t>(c) * static_cast<std::size_t>(orderV)]);
    m_basisValid = true;
}

// Sums the orderU x orderV control points that act on the sample, then divides by the summed
// weight. Needs the tables of EvaluateBasis for the present grid.
CVect3D CNurbsSurface::EvaluatePoint(int row, int column) const
{
    const float* basisU = &m_basisU[static_cast<std::size_t>(row) * static_cast<std::size_t>(orderU)];
    const float* basisV = &m_basisV[static_cast<std::size_t>(column) * static_cast<std::size_t>(orderV)];
    const int iu = m_spanU[static_cast<std::size_t>(row)];
    const int iv = m_spanV[static_cast<std::size_t>(column)];
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    for (int a = 0; a < orderU; ++a) {
        // Control points lie in rows of countV, one row per step in u.
        const CVect4D* line = &controlPoints[static_cast<std::size_t>(a + iu) * static_cast<std::size_t>(countV) +
                                             static_cast<std::size_t>(iv)];
        for (int b = 0; b < orderV; ++b) {
            const float n = basisU[a] * basisV[b];
            // x, y and z are stored already multiplied by the weight, so they are added without
            // using w again.
            x += n * line[b].x;
            y += n * line[b].y;
            z += n * line[b].z;
            w += n * line[b].w;
        }
    }
    // Negative weights may cancel positive ones even though no single weight is zero; the origin
    // stands in for the undefined point.
    if (w == 0.0f)
        return CVect3D{0.0f, 0.0f, 0.0f};
    return CVect3D{x / w, y / w, z / w};
}

void CNurbsSurface::MakeTexCoordTables(std::vector<float>& u, std::vector<float>& v) const
{
    auto make = [](const std::vector<float>& params, float scale, float offset, float atStart, float atEnd,
                   std::vector<float>& out) {
        out.assign(params.size(), 0.0f);
        if (params.empty())
            return;
        const float first = params.front();
        const float span = params.back() - first;
        // Maps the parameter range to offset .. offset + scale: over 0 to 2 with scale 3 and
        // offset 0.5, parameter 1 gives 2. Without a range each entry is the offset.
        for (std::size_t s = 0; s < params.size(); ++s)
            out[s] = span != 0.0f ? (params[s] - first) * scale / span + offset : offset;
        // The border values replace an end only when it came out as exactly 0 at the start or 1 at
        // the finish, as with scale 1 and offset 0. A tiled patch that ends at 2 keeps its 2.
        if (out.front() == 0.0f)
            out.front() = atStart;
        if (out.back() == 1.0f)
            out.back() = atEnd;
    };
    make(m_paramU, texScaleU, texOffsetU, edgeTexCoords[0], edgeTexCoords[1], u);
    make(m_paramV, texScaleV, texOffsetV, edgeTexCoords[2], edgeTexCoords[3], v);
}

// Replaces the section by an empty one sized for the present grid; BuildSection fills it. The
// buffers of the old one are released first, as other holders may keep that section alive.
void CNurbsSurface::CreateSection()
{
    if (section)
        section->ReleaseBuffers();
    section = std::make_shared<CPolySection>();
    // Room for the full grid: 5 x 9 samples take 45 + 4 vertices and 64 triangles. The 4 extra
    // vertices are not counted in vertexCount.
    section->Allocate(m_samplesU * m_samplesV + 4, 2 * (m_samplesU - 1) * (m_samplesV - 1));
    section->id = index;
    section->collidable = collidable ? 1 : 0;
    section->auxFlags = flags;
    section->flags |= kSectionPatchFlags;
    MaterialSlot& material = section->GetMaterialSlot(0);
    material.materialIndex = materialId;
    for (int channel = 0; channel < 3; ++channel)
        material.textures[channel].SetWrapMode(1);
    if (texture)
        section->SetTexture(texture, 0);
    m_sectionMade = true;
    // A new section has no content yet, so Tessellate must go on to BuildSection.
    m_indicesBuilt = false;
}

void CNurbsSurface::FillVertices()
{
    std::vector<float> u;
    std::vector<float> v;
    MakeTexCoordTables(u, v);
    AlignedArray<PolyVertex>& vertices = section->EditGeo().vertices;
    for (int r = 0; r < m_samplesU; ++r) {
        // A patch of millions of samples takes seconds; the user keeps a turn between rows.
        GiveBusyTurn();
        for (int c = 0; c < m_samplesV; ++c) {
            // Rows run along u and columns along v; Triangulate, the border walk and the border
            // drawing use the same r x samples v + c.
            PolyVertex& vertex = vertices[static_cast<std::size_t>(r * m_samplesV + c)];
            const CVect3D p = EvaluatePoint(r, c);
            vertex.position[0] = p.x;
            vertex.position[1] = p.y;
            vertex.position[2] = p.z;
            vertex.uv[0] = u[static_cast<std::size_t>(r)];
            vertex.uv[1] = v[static_cast<std::size_t>(c)];
        }
    }
}

// Writes two triangles per cell, except along borders whose flag asks for half resolution: there
// the outer edge joins every second sample and the skipped samples belong to no triangle. Cells at
// such borders are merged in pairs, and corners where two halved borders meet must be covered
// exactly once.
void CNurbsSurface::Triangulate()
{
    const int rows = m_samplesU;
    const int n = m_samplesV;
    const int capacity = section->triangleCapacity;
    int written = 0;
    auto emit = [&](int c1, int c2, int c3) {
        if (written >= capacity)
            return;
        const std::size_t base = static_cast<std::size_t>(written) * 3;
        // cornerOrder decides which slot each corner goes to and so the winding: 0, 2, 1 turns the
        // triangle round compared with 0, 1, 2.
        section->SetIndex(base + static_cast<std::size_t>(cornerOrder[0]), static_cast<uint32_t>(c1));
        section->SetIndex(base + static_cast<std::size_t>(cornerOrder[1]), static_cast<uint32_t>(c2));
        section->SetIndex(base + static_cast<std::size_t>(cornerOrder[2]), static_cast<uint32_t>(c3));
        ++written;
    };
    // Halving reaches two samples on, so it needs an odd sample count across the border.
    int edges = edgeFlags;
    // A halved column is built at odd j from rows j - 1 to j + 1. With 5 rows that is j = 1 and 3;
    // with 4 rows j = 3 would reach for row 4, which does not exist.
    if (rows % 2 == 0 || rows < 3)
        edges &= ~(kHalfFirstColumn | kHalfLastColumn);
    if (n % 2 == 0 || n < 3)
        edges &= ~(kHalfFirstRow | kHalfLastRow);
    const bool firstColumn = (edges & kHalfFirstColumn) != 0;
    const bool lastColumn = (edges & kHalfLastColumn) != 0;
    // Steps per knot span along v: 9 samples over one span give 8.
    const int stepsV = (n - 1) / std::max(1, static_cast<int>(knotsV.size()) - 2 * degreeV - 1);
    // The last row is only halved with two or more steps per span; the column corners must
    // not leave a gap for a halving that does not happen.
    const bool lastRowHalved = (edges & kHalfLastRow) != 0 && stepsV >= 2;

    for (int j = 1; j < rows; ++j) {
        GiveBusyTurn();
        // r is the row that closes this band, p the one before it and q the one after it. q is
        // used only where a halved column joins two bands.
        auto r = [&](int k) { return j * n + k; };
        auto p = [&](int k) { return (j - 1) * n + k; };
        auto q = [&](int k) { return (j + 1) * n + k; };
        // 0 is a plain band, 1 has its first row halved, 2 its last row.
        int mode = 0;
        if (stepsV >= 2) {
            if (j == 1)
                mode = (edges & kHalfFirstRow) ? 1 : 0;
            else if (j == rows - 1 && lastRowHalved)
                mode = 2;
        }
        if (mode == 0) {
            for (int k = 0; k <= n - 2; ++k) {
                if (k == 0 && firstColumn) {
                    // The odd band draws the column for itself and the next one, with a long edge
                    // from p(0) to q(0) that passes over r(0); the even band then draws nothing
                    // here.
                    if (j % 2 == 1) {
                        if (!(j == rows - 1 && lastRowHalved))
                            emit(p(0), p(1), r(1));
                        emit(p(0), r(1), q(0));
                        // Under a halved last row that band's first triangle covers this one.
                        if (!(j + 2 == rows && lastRowHalved))
                            emit(r(1), q(1), q(0));
                    }
                    continue;
                }
                if (k == n - 2 && lastColumn) {
                    if (j % 2 == 1) {
                        // The mirror of the first column: the long edge runs from p(k + 1) to q(k
                        // + 1) and leaves out r(k + 1).
                        emit(r(k), p(k), p(k + 1));
                        emit(p(k + 1), q(k + 1), r(k));
                        if (!(j + 2 == rows && lastRowHalved))
                            emit(r(k), q(k + 1), q(k));
                    }
                    continue;
                }
                // The two halves of the cell, split along the line from r(k) to p(k + 1).
                emit(r(k), p(k), p(k + 1));
                emit(r(k), p(k + 1), r(k + 1));
            }
        } else if (mode == 1) {
            // With three rows the halved columns reach the last row too, whose halving covers
            // their corners as above.
            const bool lastRowBelow = j + 2 == rows && lastRowHalved;
            // Takes two cells at a time as three triangles around r(k + 1), with the edge from
            // p(k) to p(k + 2) passing over p(k + 1). A 9-sample row thus takes 12 triangles
            // instead of 16.
            for (int k = 0; k + 2 <= n - 1; k += 2) {
                if (k == 0 && firstColumn) {
                    // With both borders halved the corner triangle reaches down to q(0), covering
                    // the column's share of the next band as well.
                    emit(q(0), p(0), r(1));
                    if (!lastRowBelow)
                        emit(r(1), q(1), q(0));
                } else {
                    emit(r(k), p(k), r(k + 1));
                }
                emit(p(k), p(k + 2), r(k + 1));
                if (k == n - 3 && lastColumn) {
                    emit(p(k + 2), q(k + 2), r(k + 1));
                    if (!lastRowBelow)
                        emit(r(k + 1), q(k + 2), q(k + 1));
                } else {
                    emit(p(k + 2), r(k + 2), r(k + 1));
                }
            }
        } else {
            // The first-row pattern upside down, around p(k + 1), with r(k + 1) left out. Where a
            // column is halved too, its long triangle from the band above already covers the end
            // triangle, which is therefore skipped.
            for (int k = 0; k + 2 <= n - 1; k += 2) {
                if (!(k == 0 && firstColumn))
                    emit(r(k), p(k), p(k + 1));
                emit(r(k), p(k + 1), r(k + 2));
                if (!(k == n - 3 && lastColumn))
                    emit(p(k + 1), p(k + 2), r(k + 2));
            }
        }
    }
    // Halved borders write fewer triangles than were allocated, so the count comes from what was
    // written.
    section->triangleCount = written;
}

// Fills the section in the order the later steps need: positions and indices first, then the
// counts, then the face normals and bounds, and the vertex normals last.
void CNurbsSurface::BuildSection()
{
    FillVertices();
    Triangulate();
    section->vertexCount = m_samplesU * m_samplesV;
    if (twoSided)
        section->flags |= CPolySection::kTwoSided;
    MaterialSlot& slot = section->GetMaterialSlot(0);
    slot.SetShaderName("basic");
    slot.SetProgramName("regular");
    section->dirty = 1;
    section->InvalidateDrawIndices();
    section->UpdateFaceNormalsAndBounds();
    section->ComputeVertexNormals(section->smoothNormals != 0);
    m_indicesBuilt = true;
}

// Brings the patch up to date from the first stage that is out of date: parameters, basis,
// section, content. Redoing a stage forces the later ones that depend on it. When the flags are
// all set nothing is evaluated, so moved control points reach the section only after
// m_indicesBuilt is cleared.
void CNurbsSurface::Tessellate()
{
    // A patch without a full grid gets no section, which is why other methods test section before
    // use.
    if (m_samplesU < 2 || m_samplesV < 2)
        return;
    if (!m_tablesValid) {
        if (kind == kKindPerSpan)
            MakeSpanParameters();
        else
            MakeUniformParameters();
        m_basisValid = false;
    }
    if (!m_basisValid) {
        EvaluateBasis();
        m_indicesBuilt = false;
    }
    if (!m_sectionMade || !section)
        CreateSection();
    if (!m_indicesBuilt)
        BuildSection();
    if (!m_normalsDone) {
        m_normalsDone = true;
        section->UpdateFaceNormalsAndBounds();
    }
}

void CNurbsSurface::SetTexture(const std::shared_ptr<CGenTextureInfo>& value)
{
    // Kept on the patch as well, because CreateSection takes the texture from there when the grid
    // changes.
    texture = value;
    if (section)
        section->SetTexture(value, 0);
}

namespace {

// Sample indices of one border, in walking order.
void BorderVertices(int edge, int rows, int n, bool full, std::vector<int>& out)
{
    out.clear();
    // Without full, each edge leaves out one corner so that the four together name each border
    // sample once. A 3 x 3 grid gives 0 1, then 7 8, then 3 6, then 2 5.
    const int skip = full ? 0 : 1;
    switch (edge) {
    case 0:
        for (int c = 0; c <= n - 1 - skip; ++c)
            out.push_back(c);
        break;
    case 1:
        for (int c = skip; c <= n - 1; ++c)
            out.push_back((rows - 1) * n + c);
        break;
    case 2:
        for (int r = skip; r <= rows - 1; ++r)
            out.push_back(r * n);
        break;
    default:
        for (int r = 0; r <= rows - 1 - skip; ++r)
            out.push_back(r * n + n - 1);
        break;
    }
}

// Compares each axis by itself, so the match is a cube around the point and not a sphere.
bool Within(const float* a, const CVect3D& b)
{
    const float t = CNurbsSurface::kStitchTolerance;
    return std::fabs(a[0] - b.x) <= t && std::fabs(a[1] - b.y) <= t && std::fabs(a[2] - b.z) <= t;
}

// Far-away coordinates share the outermost cells instead of overflowing the cell number.
int64_t CellOf(float coordinate)
{
    // Cells are as wide as the stitch tolerance, so two points that match lie in the same or in
    // adjoining cells. The negated test below also sends a coordinate that is not a number to the
    // lowest cell.
    constexpr double kLimit = 1e12;
    const double cell = std::floor(static_cast<double>(coordinate) / CNurbsSurface::kStitchTolerance);
    if (!(cell > -kLimit))
        return static_cast<int64_t>(-kLimit);
    return static_cast<int64_t>(std::min(cell, kLimit));
}

} // namespace

// Returns the first match in border order, which need not be the nearest, or -1. NurbsBorderIndex
// looks for the same vertex without walking the whole border.
int CNurbsSurface::FindBorderVertex(const CVect3D& point) const
{
    if (!section)
        return -1;
    std::vector<int> border;
    for (int edge = 0; edge < 4; ++edge) {
        BorderVertices(edge, m_samplesU, m_samplesV, true, border);
        for (int vertex : border) {
            if (Within(section->GetVertex(vertex)->position, point))
                return vertex;
        }
    }
    return -1;
}

// Adds a pair for each sample of one edge that meets the neighbour's border. neighbourBorder must
// have been built from this neighbour with its present section, because the matches are used as
// vertex numbers there.
void CNurbsSurface::CollectEdgePairs(int edge, const CNurbsSurface& neighbour, const NurbsBorderIndex& neighbourBorder,
                                     std::vector<NurbsStitchPair>& out) const
{
    if (!section || !neighbour.section)
        return;
    std::vector<int> border;
    // The edge is taken without one of its corners, so running the four edges does not pair a
    // corner twice.
    BorderVertices(edge, m_samplesU, m_samplesV, false, border);
    for (int vertex : border) {
        const PolyVertex* mine = section->GetVertex(vertex);
        const CVect3D point{mine->position[0], mine->position[1], mine->position[2]};
        const int match = neighbourBorder.Find(point);
        if (match < 0)
            continue;
        const PolyVertex* theirs = neighbour.section->GetVertex(match);
        const float dot = mine->normal[0] * theirs->normal[0] + mine->normal[1] * theirs->normal[1] +
                          mine->normal[2] * theirs->normal[2];
        // The last value is false only when the normals are nearly opposed: perpendicular ones,
        // with a dot of 0, still give true, while -1 gives false.
        out.push_back({index, vertex, neighbour.index, match, !(dot < kSharpDot)});
    }
}

// An FNV-1a style hash taken over whole 64-bit cell numbers instead of bytes.
std::size_t NurbsBorderIndex::CellHash::operator()(const std::array<int64_t, 3>& key) const
{
    uint64_t hash = 14695981039346656037ull;
    for (int64_t part : key) {
        hash ^= static_cast<uint64_t>(part);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

// Sorts the border samples into cells and gives each its place in the walk of FindBorderVertex as
// rank. A surface without a section leaves the index empty, so Find returns -1.
NurbsBorderIndex::NurbsBorderIndex(const CNurbsSurface& surface)
{
    if (!surface.section)
        return;
    std::vector<int> border;
    int rank = 0;
    for (int edge = 0; edge < 4; ++edge) {
        BorderVertices(edge, surface.SamplesU(), surface.SamplesV(), true, border);
        for (int vertex : border) {
            const float* p = surface.section->GetVertex(vertex)->position;
            std::vector<Entry>& cell = m_cells[{CellOf(p[0]), CellOf(p[1]), CellOf(p[2])}];
            // A collapsed border repeats one point; the first of a run answers for all of it.
            const bool repeat = !cell.empty() && std::equal(p, p + 3, cell.back().position);
            if (!repeat)
                cell.push_back({rank, vertex, {p[0], p[1], p[2]}});
            // Counts repeated samples as well, so that ranks keep the positions of the full walk.
            // Corners are visited twice, and the lower rank wins in Find.
            ++rank;
        }
    }
}

// Looks through the 27 cells around the point and returns the match of lowest rank, not the
// nearest one, so the answer does not depend on the order in which cells are visited.
int NurbsBorderIndex::Find(const CVect3D& point) const
{
    const int64_t x = CellOf(point.x);
    const int64_t y = CellOf(point.y);
    const int64_t z = CellOf(point.z);
    int bestRank = -1;
    int bestVertex = -1;
    for (int64_t dx = -1; dx <= 1; ++dx) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
            for (int64_t dz = -1; dz <= 1; ++dz) {
                const auto found = m_cells.find({x + dx, y + dy, z + dz});
                if (found == m_cells.end())
                    continue;
                // Entries are in search order, so the first match of a cell is its best.
                for (const Entry& entry : found->second) {
                    // Ranks rise within a cell, so the rest of it cannot beat the match already
                    // found.
                    if (bestRank >= 0 && entry.rank > bestRank)
                        break;
                    if (Within(entry.position, point)) {
                        bestRank = entry.rank;
                        bestVertex = entry.vertex;
                        break;
                    }
                }
            }
        }
    }
    return bestVertex;
}

namespace {

const CVect4D kNetColour{1.0f, 0.85f, 0.1f, 1.0f};
const CVect4D kSelectedNetColour{1.0f, 0.15f, 0.1f, 1.0f};
const CVect4D kBorderColour{0.1f, 0.6f, 1.0f, 1.0f};

CVect3D Projected(const CVect4D& p)
{
    return {p.x / p.w, p.y / p.w, p.z / p.w};
}

void DrawBox(CRenderDevice* device, const CVect3D& c, float h, const CVect4D& colour)
{
    CVect3D corner[8];
    // The bits of i choose the side on x, y and z: corner 5 lies at +x, -y, +z.
    for (int i = 0; i < 8; ++i)
        corner[i] = {c.x + ((i & 1) ? h : -h), c.y + ((i & 2) ? h : -h), c.z + ((i & 4) ? h : -h)};
    // The twelve edges join corners that differ in one bit.
    for (int i = 0; i < 8; ++i)
        for (int bit = 1; bit < 8; bit <<= 1)
            if (!(i & bit))
                device->DrawLineColored(corner[i], corner[i | bit], colour);
}

} // namespace

// The control net takes the place of the shaded section, while the border lines are drawn in
// addition to either and do not depend on IsVisible.
void CNurbsSurface::DrawPatch(CRenderDevice* device, bool showControlNet, bool selected, float boxHalfSize) const
{
    if (!device)
        return;
    if (section && IsVisible() && !showControlNet)
        section->Draw(device, 0);
    if (showBorder && section && m_samplesU >= 2 && m_samplesV >= 2) {
        const int rows = m_samplesU;
        const int columns = m_samplesV;
        const auto at = [&](int r, int c) {
            const PolyVertex* v = section->GetVertex(r * columns + c);
            return CVect3D{v->position[0], v->position[1], v->position[2]};
        };
        // After a change of tessellation the sample counts are already new while the section may
        // still be the old, smaller one; reading the new grid from it would go past its vertices.
        if (section->vertexCount >= rows * columns) {
            for (int c = 0; c + 1 < columns; ++c) {
                device->DrawLineColored(at(0, c), at(0, c + 1), kBorderColour);
                device->DrawLineColored(at(rows - 1, c), at(rows - 1, c + 1), kBorderColour);
            }
            for (int r = 0; r + 1 < rows; ++r) {
                device->DrawLineColored(at(r, 0), at(r + 1, 0), kBorderColour);
                device->DrawLineColored(at(r, columns - 1), at(r + 1, columns - 1), kBorderColour);
            }
        }
    }
    if (showControlNet)
        DrawControlNet(device, selected, boxHalfSize);
}

void CNurbsSurface::DrawControlNet(CRenderDevice* device, bool selected, float boxHalfSize) const
{
    // The size test protects the indexing below, which trusts countU and countV.
    if (!device || countU <= 0 || countV <= 0 ||
        controlPoints.size() != static_cast<std::size_t>(countU) * static_cast<std::size_t>(countV))
        return;
    const CVect4D& colour = selected ? kSelectedNetColour : kNetColour;
    const auto at = [&](int a, int b) { return Projected(controlPoints[static_cast<std::size_t>(a * countV + b)]); };
    for (int a = 0; a < countU; ++a) {
        for (int b = 0; b < countV; ++b) {
            DrawBox(device, at(a, b), boxHalfSize, colour);
            // Lines go only to the next point in each direction, so none is drawn twice: a 3 x 4
            // net has 12 boxes and 9 + 8 = 17 lines.
            if (b + 1 < countV)
                device->DrawLineColored(at(a, b), at(a, b + 1), colour);
            if (a + 1 < countU)
                device->DrawLineColored(at(a, b), at(a + 1, b), colour);
        }
    }
}
