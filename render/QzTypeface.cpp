/*
 * Turns a family name, a style or a character into a typeface and renders its glyphs as coverage
 * bitmaps. A lookup builds a fontconfig pattern, lets fontconfig choose a font and opens its file
 * through a process-wide cache, so requests that end at the same file and index share one face.
 * Glyphs are rasterised on first request and kept in that shared face. FreeType and fontconfig are
 * set up on first use, and if either cannot start, the lookups return null.
 */
#include "QzTypeface.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace {

// Sizes beyond this are drawn at it: a bigger glyph fits no atlas and costs memory for nothing.
constexpr float kMaxGlyphSize = 512.0f;

struct FontContext {
    FT_Library library = nullptr;
    FcConfig* config = nullptr;
    // Weak, so a face is freed with its last typeface. The expired entry stays under its key and
    // is overwritten when the file is opened again.
    std::map<std::pair<std::string, int>, std::weak_ptr<QzTypeface::Face>> faces;
};

// Lives to the end of the process, so that no face outlives the library it came from.
FontContext& Context()
{
    static FontContext* context = [] {
        auto* c = new FontContext;
        if (FT_Init_FreeType(&c->library) != 0)
            c->library = nullptr;
        if (FcInit()) {
            c->config = FcConfigGetCurrent();
            // Fontconfig keeps its caches until told to let go; nothing matches fonts at exit.
            std::atexit([] {
                // Cleared before the configuration goes, so a lookup made later during exit
                // returns null instead of using it.
                Context().config = nullptr;
                FcFini();
            });
        }
        return c;
    }();
    return *context;
}

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter
    // for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The caller must destroy the pattern. An empty family adds no name, which leaves the choice to
// the configuration's defaults.
FcPattern* MakePattern(const std::string& family, QzFontStyle style)
{
    FcPattern* pattern = FcPatternCreate();
    if (!family.empty())
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Only two weights are ever requested: 699 asks for regular, 700 for bold.
    FcPatternAddInteger(pattern, FC_WEIGHT, style.weight >= 700 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, style.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // The configuration's rules run before the defaults fill what is still unset; both must be
    // done before the pattern is matched or sorted.
    FcConfigSubstitute(Context().config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

std::string PatternString(FcPattern* pattern, const char* object)
{
    // The string belongs to the pattern, so it is copied out and may outlive it.
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value)
        return {};
    return reinterpret_cast<const char*>(value);
}

// The families the request names itself or through the configuration's strong aliases; the
// weak ones are fontconfig's generic fallbacks, which do not count as having the family.
std::set<std::string> StrongFamilies(FcPattern* pattern)
{
    std::set<std::string> families;
    FcValue value;
    FcValueBinding binding;
    // Substitution has appended aliases to the family list, each with its own binding; the loop
    // ends at the first index that has no value.
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
        if (value.type == FcTypeString && binding != FcValueBindingWeak)
            families.insert(Lower(reinterpret_cast<const char*>(value.u.s)));
    return families;
}

std::shared_ptr<QzTypeface::Face> OpenFace(FcPattern* font);

QzTypefacePtr FromFont(FcPattern* font)
{
    auto face = OpenFace(font);
    return face ? std::make_shared<QzTypeface>(std::move(face)) : nullptr;
}

} // namespace

struct QzTypeface::Face {
    FT_Face face = nullptr;
    std::string family;
    // By character, size and stroke width in 1/64 pixel.
    std::map<std::tuple<char32_t, long, long>, QzGlyph> glyphs;

    ~Face()
    {
        if (face)
            FT_Done_Face(face);
    }
};

namespace {

std::shared_ptr<QzTypeface::Face> OpenFace(FcPattern* font)
{
    FontContext& context = Context();
    const std::string file = PatternString(font, FC_FILE);
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    if (file.empty() || !context.library)
        return nullptr;
    const auto key = std::make_pair(file, index);
    // Returning the live face is what makes SameFace work, since it compares pointers. A new or
    // expired entry locks to null and falls through to opening the file.
    if (auto existing = context.faces[key].lock())
        return existing;
    auto face = std::make_shared<QzTypeface::Face>();
    if (FT_New_Face(context.library, file.c_str(), index, &face->face) != 0) {
        // Keeps the destructor from releasing a face that was never opened. The cache entry stays
        // empty, so the next request tries the file again.
        face->face = nullptr;
        return nullptr;
    }
    FT_Select_Charmap(face->face, FT_ENCODING_UNICODE);
    face->family = PatternString(font, FC_FAMILY);
    if (face->family.empty() && face->face->family_name)
        face->family = face->face->family_name;
    context.faces[key] = face;
    return face;
}

// Expects one byte per pixel, as FT_RENDER_MODE_NORMAL produces. The result is tightly packed with
// the top row first, without FreeType's row padding.
void CopyBitmap(const FT_Bitmap& bitmap, QzGlyph& glyph)
{
    glyph.width = static_cast<int>(bitmap.width);
    glyph.rows = static_cast<int>(bitmap.rows);
    glyph.coverage.assign(static_cast<std::size_t>(glyph.width) * static_cast<std::size_t>(glyph.rows), 0);
    const int pitch = std::abs(bitmap.pitch);
    for (int y = 0; y < glyph.rows; ++y) {
        // A negative pitch means the bottom row comes first in memory. With 3 rows and a pitch of
        // -4, the top row is read from offset 8.
        const int row = bitmap.pitch < 0 ? glyph.rows - 1 - y : y;
        const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * pitch;
        std::memcpy(&glyph.coverage[static_cast<std::size_t>(y) * static_cast<std::size_t>(glyph.width)], src,
                    static_cast<std::size_t>(glyph.width));
    }
}

} // namespace

QzTypeface::QzTypeface(std::shared_ptr<Face> face) : m_face(std::move(face)) {}

QzTypeface::~QzTypeface() = default;

const std::string& QzTypeface::GetFamilyName() const
{
    return m_face->family;
}

bool QzTypeface::HasCharacter(char32_t c) const
{
    return FT_Get_Char_Index(m_face->face, static_cast<FT_ULong>(c)) != 0;
}

const QzGlyph& QzTypeface::GetGlyph(char32_t c, float size, float strokeWidth) const
{
    // The negated test also turns a NaN into 0.
    if (!(size > 0.0f))
        size = 0.0f;
    size = std::min(size, kMaxGlyphSize);
    if (!(strokeWidth > 0.0f))
        strokeWidth = 0.0f;
    strokeWidth = std::min(strokeWidth, kMaxGlyphSize);
    // Rounding to 1/64 pixel lets nearly equal sizes share an entry: 12.3 becomes 787, and so does
    // 12.301.
    const long size64 = std::lround(size * 64.0f);
    const long stroke64 = std::lround(strokeWidth * 64.0f);
    // The empty glyph is stored before any rendering, so a failure below is remembered and not
    // retried. Map nodes do not move, which keeps references handed out earlier valid as the cache
    // grows.
    auto [it, added] = m_face->glyphs.try_emplace(std::make_tuple(c, size64, stroke64));
    QzGlyph& glyph = it->second;
    if (!added || size64 == 0)
        return glyph;

    FT_Face face = m_face->face;
    // The size is state of the shared face, so it is set before each load. At 72 dpi a point
    // equals a pixel, and a width of 0 means the same as the height.
    if (FT_Set_Char_Size(face, 0, size64, 72, 72) != 0)
        return glyph;
    // A character the font lacks gives index 0, the font's missing-glyph shape, which is then
    // rendered like any other.
    const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
    // Embedded bitmaps are refused because the stroker needs an outline.
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0)
        return glyph;
    // Taken before the stroke branch, so stroking does not widen the spacing. Hinting may already
    // have rounded it.
    glyph.advance = static_cast<float>(face->glyph->advance.x) / 64.0f;
    if (stroke64 == 0) {
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            return glyph;
        CopyBitmap(face->glyph->bitmap, glyph);
        glyph.left = face->glyph->bitmap_left;
        glyph.top = face->glyph->bitmap_top;
        return glyph;
    }
    FT_Glyph outline = nullptr;
    if (FT_Get_Glyph(face->glyph, &outline) != 0)
        return glyph;
    FT_Stroker stroker = nullptr;
    if (FT_Stroker_New(Context().library, &stroker) == 0) {
        // The stroke is centred on the outline, half of it on either side.
        FT_Stroker_Set(stroker, stroke64 / 2, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
        // Both calls replace the glyph and free the old one when they succeed, and leave it in
        // place when they fail. Either way the single release at the end frees what remains, after
        // the bitmap has been copied.
        if (FT_Glyph_Stroke(&outline, stroker, 1) == 0 &&
            FT_Glyph_To_Bitmap(&outline, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0) {
            const auto* bitmap = reinterpret_cast<FT_BitmapGlyph>(outline);
            CopyBitmap(bitmap->bitmap, glyph);
            glyph.left = bitmap->left;
            glyph.top = bitmap->top;
        }
        FT_Stroker_Done(stroker);
    }
    FT_Done_Glyph(outline);
    return glyph;
}

QzTypefacePtr MatchFamilyStyle(const std::string& family, QzFontStyle style)
{
    FontContext& context = Context();
    if (!context.config || family.empty())
        return nullptr;
    FcPattern* pattern = MakePattern(family, style);
    // Collected after substitution, so aliases count. If B is a strong alias of A, a request for A
    // accepts B, while a font reached only through a weak fallback gives null.
    const std::set<std::string> strong = StrongFamilies(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(context.config, pattern, &result);
    QzTypefacePtr typeface;
    if (font) {
        bool named = false;
        FcChar8* value = nullptr;
        // A font can carry several family names, for instance localised ones; one match is enough.
        for (int i = 0; !named && FcPatternGetString(font, FC_FAMILY, i, &value) == FcResultMatch; ++i)
            named = strong.count(Lower(reinterpret_cast<const char*>(value))) != 0;
        if (named)
            typeface = FromFont(font);
        FcPatternDestroy(font);
    }
    FcPatternDestroy(pattern);
    return typeface;
}

QzTypefacePtr MatchFamilyStyleCharacter(const std::string& family, QzFontStyle style, char32_t c)
{
    FontContext& context = Context();
    if (!context.config)
        return nullptr;
    FcPattern* pattern = MakePattern(family, style);
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
    // The pattern keeps its own hold on the set, so the local one can be released at once. It only
    // influences the ranking, which is why coverage is tested again below.
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcResult result = FcResultNoMatch;
    // Untrimmed, so fonts that add no new characters are listed too; the order is closest first.
    FcFontSet* fonts = FcFontSort(context.config, pattern, FcFalse, nullptr, &result);
    QzTypefacePtr typeface;
    for (int i = 0; fonts && !typeface && i < fonts->nfont; ++i) {
        FcCharSet* charset = nullptr;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
            !FcCharSetHasChar(charset, static_cast<FcChar32>(c)))
            continue;
        // Merges the request into the candidate as a new pattern to be destroyed here. If its file
        // does not open, the loop goes on to the next candidate.
        FcPattern* font = FcFontRenderPrepare(context.config, pattern, fonts->fonts[i]);
        if (font) {
            typeface = FromFont(font);
            FcPatternDestroy(font);
        }
    }
    if (fonts)
        FcFontSetDestroy(fonts);
    FcPatternDestroy(pattern);
    return typeface;
}

// Accepts whatever fontconfig ranks first, with no check of the name, so an empty family works
// too. A chosen file that FreeType cannot open still gives null.
QzTypefacePtr MakeTypefaceFromName(const std::string& family, QzFontStyle style)
{
    FontContext& context = Context();
    if (!context.config)
        return nullptr;
    FcPattern* pattern = MakePattern(family, style);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(context.config, pattern, &result);
    QzTypefacePtr typeface;
    if (font) {
        typeface = FromFont(font);
        FcPatternDestroy(font);
    }
    FcPatternDestroy(pattern);
    return typeface;
}
