#include "RenderState.h"

#include "MGeometry.h"
#include "MNode.h"

#include "RenderDevice.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// Bit for bit; runs once per node tested, so it is kept inline.
bool SameMatrix(const CMatrix4& a, const CMatrix4& b)
{
#if defined(__SSE2__) || defined(_M_X64)
    __m128i equal = _mm_set1_epi32(-1);
    for (int i = 0; i < 16; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.m + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.m + i));
        equal = _mm_and_si128(equal, _mm_cmpeq_epi32(x, y));
    }
    return _mm_movemask_epi8(equal) == 0xFFFF;
#else
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
#endif
}

} // namespace

CRenderState::~CRenderState() = default;

void CRenderState::UpdateFrustum()
{
    const CMatrix4& projection = *device->GetProjectionMatrix();
    const CMatrix4& view = *device->GetViewMatrix();
    const CMatrix4& world = *device->GetWorldMatrix();
    // world · view · projection; the view and projection stay put for a whole frame while
    // the world matrix changes per node, so their product is kept.
    if (!m_viewProjectionValid || !SameMatrix(view, m_cachedView) || !SameMatrix(projection, m_cachedProjection)) {
        m_cachedView = view;
        m_cachedProjection = projection;
        MultiplyMatrix4(m_viewProjection, view, projection);
        m_viewProjectionValid = true;
    }
    CMatrix4 clip;
    MultiplyMatrix4(clip, world, m_viewProjection);

    // A point p maps to the clip coordinates (p, 1) · clip, so clip coordinate i is the dot
    // product with column i: component r of each plane comes from row r.
#if defined(__SSE__) || defined(_M_X64)
    __m128 sum[4], difference[4];
    for (int r = 0; r < 4; ++r) {
        const __m128 row = _mm_loadu_ps(clip.m + 4 * r);
        const __m128 w = _mm_shuffle_ps(row, row, _MM_SHUFFLE(3, 3, 3, 3));
        sum[r] = _mm_add_ps(w, row);         // left, bottom, near
        difference[r] = _mm_sub_ps(w, row);  // right, top, far
    }
    _MM_TRANSPOSE4_PS(sum[0], sum[1], sum[2], sum[3]);
    _MM_TRANSPOSE4_PS(difference[0], difference[1], difference[2], difference[3]);
    _mm_storeu_ps(planes[kLeft], sum[0]);
    _mm_storeu_ps(planes[kBottom], sum[1]);
    _mm_storeu_ps(planes[kNear], sum[2]);
    _mm_storeu_ps(planes[kRight], difference[0]);
    _mm_storeu_ps(planes[kTop], difference[1]);
    _mm_storeu_ps(planes[kFar], difference[2]);
#else
    const float* c = clip.m;
    for (int r = 0; r < 4; ++r) {
        const float x = c[4 * r + 0];
        const float y = c[4 * r + 1];
        const float z = c[4 * r + 2];
        const float w = c[4 * r + 3];
        planes[kLeft][r] = w + x;
        planes[kRight][r] = w - x;
        planes[kBottom][r] = w + y;
        planes[kTop][r] = w - y;
        planes[kNear][r] = w + z;
        planes[kFar][r] = w - z;
    }
#endif
}

bool CRenderState::IsBoxVisible(const CVect3D& min, const CVect3D& max) const
{
    // The corner farthest along a plane's normal has the largest signed distance of the eight.
    // A node holding only lights has an inverted box (min above max), so the farther of the
    // two values is chosen per axis rather than assumed to be max.
    for (const float* p : planes) {
        const float x = p[0] >= 0.0f ? std::max(min.x, max.x) : std::min(min.x, max.x);
        const float y = p[1] >= 0.0f ? std::max(min.y, max.y) : std::min(min.y, max.y);
        const float z = p[2] >= 0.0f ? std::max(min.z, max.z) : std::min(min.z, max.z);
        if (p[0] * x + p[1] * y + p[2] * z + p[3] < 0.0f)
            return false;
    }
    return true;
}

void CRenderState::Enqueue(CMNode* node, bool deferred)
{
    QueueEntry entry;
    entry.node = node;
    entry.deferred = deferred;
    if (!deferred) {
        entry.position = position;
        entry.orientation = orientation;
    }
    queue.push_back(entry);
    if (dynamic_cast<CMGeometry*>(node))
        queueHasGeometry = true;
}

void CRenderState::DrawQueue()
{
    if (queueHasGeometry) {
        const CVect3D savedPosition = position;
        const CVect4D savedOrientation = orientation;
        transparentPass = true;
        // By index: nothing enqueues in this pass, but a copy keeps the entry safe anyway.
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const QueueEntry entry = queue[i];
            if (entry.deferred) {
                entry.node->RenderDeferred(*this);
            } else {
                position = entry.position;
                orientation = entry.orientation;
                entry.node->Render(*this);
            }
        }
        transparentPass = false;
        position = savedPosition;
        orientation = savedOrientation;
    }
    queue.clear();
    queueHasGeometry = false;
}

void CRenderState::Compose(const CVect3D& localPosition, const CVect4D& localRotation)
{
    const CVect3D offset = QuatRotate(orientation, localPosition);
    position.x += offset.x;
    position.y += offset.y;
    position.z += offset.z;
    CVect4D composed = localRotation;
    QuatMultiply(composed, orientation);
    orientation = composed;
}

void MultiplyMatrix4(CMatrix4& out, const CMatrix4& a, const CMatrix4& b)
{
    // Row r of the product is a[r][0] b[0] + a[r][1] b[1] + a[r][2] b[2] + a[r][3] b[3]: the
    // rows of b scaled and summed. b is read whole and each row of a before its row of out
    // is written, so out may be a or b.
#if defined(__SSE__) || defined(_M_X64)
    const __m128 b0 = _mm_loadu_ps(b.m);
    const __m128 b1 = _mm_loadu_ps(b.m + 4);
    const __m128 b2 = _mm_loadu_ps(b.m + 8);
    const __m128 b3 = _mm_loadu_ps(b.m + 12);
    for (int r = 0; r < 4; ++r) {
        const float* ar = a.m + 4 * r;
        __m128 row = _mm_mul_ps(_mm_set1_ps(ar[0]), b0);
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[1]), b1));
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[2]), b2));
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[3]), b3));
        _mm_storeu_ps(out.m + 4 * r, row);
    }
#else
    CMatrix4 product;
    for (int r = 0; r < 4; ++r) {
        const float* ar = a.m + 4 * r;
        for (int c = 0; c < 4; ++c)
            product.m[4 * r + c] = ar[0] * b.m[c] + ar[1] * b.m[4 + c] + ar[2] * b.m[8 + c] + ar[3] * b.m[12 + c];
    }
    out = product;
#endif
}

CVect4D MakeHomogeneous(const CVect3D& v)
{
    return {v.x, v.y, v.z, 1.0f};
}

void ElementMax6(float out[6], const float a[6], const float b[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = a[i] > b[i] ? a[i] : b[i];
}
