/*
 * Reads a text mesh file line by line into vertex and polygon lists and, on request, a companion
 * material file into a material list. Import resets the earlier result, then runs ReadGeometry
 * and, if wanted, ReadMaterials. Geometry must come first because it supplies the material table's
 * name, and within it the vertices must precede the polygons, whose indices are checked against
 * them. Each vertex or polygon line is cut into tokens and parsed by a free function, while the
 * member functions hold the file position and fill the lists.
 */
#include "NffManager.h"

#include "Environment.h"
#include "MatTable.h"

#include "QzFileIO.h"
#include "QzUnicode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A declared count reserves no more than this; the lists grow as lines arrive.
constexpr int32_t kMaxReserve = 4096;

// unique_ptr calls this only for a non-null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using TextFile = std::unique_ptr<FILE, FileCloser>;

bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Any other byte, such as a space, comma, colon or bracket, separates tokens and is dropped.
bool IsTokenChar(unsigned char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so the keyword must be given in lower case.
bool BeginsNoCase(const std::string& text, const char* keyword)
{
    const std::size_t n = std::strlen(keyword);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (LowerAscii(text[i]) != keyword[i])
            return false;
    }
    return true;
}

// Case-sensitive prefix test; a text shorter than the keyword, including an empty one, does not
// match.
bool Begins(const std::string& text, const char* keyword) { return text.compare(0, std::strlen(keyword), keyword) == 0; }

std::vector<std::string> Tokens(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && !IsTokenChar(static_cast<unsigned char>(line[i])))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && IsTokenChar(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// An optional sign and decimal digits from the start, saturating at the int32 range.
int32_t ReadInt(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping after each digit keeps the 64-bit value from overflowing however long the number
        // is. The cap is one above INT32_MAX so that -2147483648 survives exactly, while a
        // positive 2147483648 becomes 2147483647 on return.
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// Files write numbers in the C notation; the process locale may use a decimal comma.
float ReadFloat(const std::string& text)
{
    // Created once, on the first call, and reused for every later number.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtof_l(text.c_str(), nullptr, cLocale);
}

// Hexadecimal digits from the start, saturating at 32 bits.
int32_t ReadHex(const std::string& text)
{
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // The value stays within 32 bits before each step, so multiplying by 16 cannot overflow 64
        // bits.
        value = std::min<uint64_t>(value * 16 + static_cast<uint64_t>(digit), UINT32_MAX);
    }
    // The bit pattern is kept, so ffffffff comes back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// At returns a reference into the reader, so the result must not outlive it.
class TokenReader {
public:
    explicit TokenReader(const std::string& line) : m_tokens(Tokens(line)) {}
    // Missing tokens read as empty, so a short line gives zeros.
    const std::string& At(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_empty; }
    std::size_t Count() const { return m_tokens.size(); }

private:
    std::vector<std::string> m_tokens;
    std::string m_empty;
};

// The three coordinates come first, then the optional groups norm, rgb and uv in that order. An
// absent group leaves the position i where it is, so the next test looks at the same token.
ImportedVertex ParseVertex(const std::string& line)
{
    const TokenReader t(line);
    ImportedVertex v;
    v.x = ReadFloat(t.At(0));
    // Y is negated here and in the normal, which mirrors the mesh; ParsePolygon reverses the
    // corner order to match.
    v.y = -ReadFloat(t.At(1));
    v.z = ReadFloat(t.At(2));
    std::size_t i = 3;
    if (Begins(t.At(i), "norm")) {
        v.normalX = ReadFloat(t.At(i + 1));
        v.normalY = ReadFloat(t.At(i + 2));
        v.normalZ = ReadFloat(t.At(i + 3));
        v.hasNormal = 1;
        i += 4;
    }
    v.normalY = -v.normalY;
    if (Begins(t.At(i), "rgb")) {
        const std::string& value = t.At(i + 1);
        // The first two characters are a prefix and are skipped: 0xff8000 is read as ff8000. A
        // value of two characters or fewer gives zero.
        v.colour = ReadHex(value.size() > 2 ? value.substr(2) : std::string());
        i += 2;
    }
    if (Begins(t.At(i), "uv")) {
        v.u = ReadFloat(t.At(i + 1));
        v.v = ReadFloat(t.At(i + 2));
        v.hasUv = 1;
    }
    return v;
}

// False for a polygon that cannot be used: more indices than the line holds, or an index
// outside the vertex list.
bool ParsePolygon(const std::string& line, std::size_t vertexTotal, ImportedPolygon& polygon, std::string& section,
                  bool& hasSection)
{
    const TokenReader t(line);
    const int32_t count = std::max<int32_t>(ReadInt(t.At(0)), 0);
    // The count itself takes one token, so "3 0 1 2" passes with four tokens and "3 0 1" is
    // refused with three. Testing before the resize also stops a huge count from allocating
    // memory.
    if (count > 0 && static_cast<std::size_t>(count) >= t.Count())
        return false;
    polygon.indices.resize(static_cast<std::size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        const int32_t index = ReadInt(t.At(static_cast<std::size_t>(k) + 1));
        if (index < 0 || static_cast<std::size_t>(index) >= vertexTotal)
            return false;
        // Corners are stored back to front, so "3 0 1 2" gives 2, 1, 0. Mirroring Y turns the
        // winding round, and this turns it back.
        polygon.indices[static_cast<std::size_t>(count - 1 - k)] = index;
    }
    std::size_t i = static_cast<std::size_t>(count) + 1;
    if (Begins(t.At(i), "matid")) {
        polygon.materialId = ReadInt(t.At(i + 1));
        i += 2;
    }
    if (Begins(t.At(i), "both")) {
        polygon.twoSided = true;
        ++i;
    }
    const std::string& tag = t.At(i);
    hasSection = !tag.empty() && tag[0] == '_';
    if (hasSection) {
        const char letter = tag.size() > 1 ? tag[1] : '\0';
        // The tag is an underscore, a letter, one skipped character and then the section name:
        // "_F_Trim" gives the letter S and the name Trim. Other letters are kept as they are, and
        // a lone underscore gives letter zero with an empty name.
        polygon.sectionLetter = letter == 'F' ? u'S' : static_cast<char16_t>(static_cast<unsigned char>(letter));
        section = tag.size() > 3 ? tag.substr(3) : std::string();
    }
    return true;
}

} // namespace

// A false result can still leave the vertices, polygons or materials read before the failure in
// the lists.
bool CNffManager::Import(const wchar_t* filePath, bool withMaterials)
{
    ClearImport();
    materialTableName.clear();
    vertexCount = polygonCount = 0;
    path = filePath ? filePath : L"";
    if (path.empty())
        return false;
    {
        // The inner block closes the geometry file before the material file is opened.
        TextFile file(fopen_utf8(wide2utf(path).c_str(), "rt"));
        if (!file || !ReadGeometry(file.get()))
            return false;
    }
    if (!withMaterials)
        return true;
    // No table named: there is no material file to read.
    if (materialTableName.empty())
        return false;
    // The table name is used as the file read it, with only the extension added; no folder is
    // taken from path.
    TextFile file(fopen_utf8(wide2utf(materialTableName + L".mat").c_str(), "rt"));
    return file && ReadMaterials(file.get());
}

bool CNffManager::ReadGeometry(FILE* file)
{
    std::string line;
    if (!ReadMatLine(file, line) || line.size() != 3 || !BeginsNoCase(line, "nff"))
        return false;
    // The version line says nothing this reader needs.
    if (!ReadMatLine(file, line))
        return false;
    if (!ReadMatLine(file, line))
        return false;
    // The viewpos and viewdir lines are optional. A further line is read only when the current one
    // is such a line, so afterwards line holds the object name either way.
    if (BeginsNoCase(line, "viewpos") && !ReadMatLine(file, line))
        return false;
    if (BeginsNoCase(line, "viewdir") && !ReadMatLine(file, line))
        return false;
    objectName = utf2Wide(line);
    if (!ReadMatLine(file, line))
        return false;
    materialTableName = MatLineName(line, "mtable");

    if (!ReadMatLine(file, line))
        return false;
    const int32_t declaredVertices = ReadInt(line);
    vertices.reserve(vertices.size() + static_cast<std::size_t>(std::clamp(declaredVertices, 0, kMaxReserve)));
    // A negative count reserves nothing and skips the loop.
    for (int32_t k = 0; k < declaredVertices; ++k) {
        if (!ReadMatLine(file, line))
            break;
        vertices.push_back(ParseVertex(line));
    }
    // Set before the shortage test, so the count matches the list even when the import fails.
    vertexCount = static_cast<int32_t>(vertices.size());
    if (vertexCount < declaredVertices)
        return false;

    if (!ReadMatLine(file, line))
        return false;
    const int32_t declaredPolygons = ReadInt(line);
    polygons.reserve(polygons.size() + static_cast<std::size_t>(std::clamp(declaredPolygons, 0, kMaxReserve)));
    bool complete = true;
    for (int32_t k = 0; k < declaredPolygons; ++k) {
        if (!ReadMatLine(file, line)) {
            complete = false;
            break;
        }
        ImportedPolygon polygon;
        std::string section;
        bool hasSection = false;
        // An unusable polygon is dropped but still uses up one declared line, so polygonCount can
        // be lower than the declared number without the import failing.
        if (!ParsePolygon(line, vertices.size(), polygon, section, hasSection))
            continue;
        if (hasSection)
            polygon.sectionIndex = FindSectionName(utf2Wide(section).c_str());
        polygons.push_back(std::move(polygon));
    }
    polygonCount = static_cast<int32_t>(polygons.size());
    return complete;
}

bool CNffManager::ReadMaterials(FILE* file)
{
    std::string line;
    if (!ReadMatLine(file, line) || line.size() != 3 || !BeginsNoCase(line, "mat"))
        return false;
    // The version line and the line after it say nothing this reader needs.
    if (!ReadMatLine(file, line) || !ReadMatLine(file, line))
        return false;
    // The loop ends only when the lines run out. Each material takes seven lines in fixed order,
    // and one cut off partway is discarded and makes the result false.
    for (;;) {
        ImportedMaterial material;
        for (int k = 0; k < 7; ++k) {
            if (!ReadMatLine(file, line))
                return k == 0; // the end between materials is the normal end
            switch (k) {
            case 0:
                material.name = MatLineName(line, "matdef");
                break;
            case 1:
                ReadMatValues(line, "ambient", material.ambient, 3);
                break;
            case 2:
                ReadMatValues(line, "diffuse", material.diffuse, 3);
                break;
            case 3:
                ReadMatValues(line, "specular", material.specular, 3);
                break;
            case 4:
                ReadMatValues(line, "emission", material.emission, 3);
                break;
            case 5:
                ReadMatValues(line, "shininess", &material.shininess, 1);
                break;
            case 6:
                ReadMatValues(line, "opacity", &material.opacity, 1);
                break;
            }
        }
        // The number is the material's own index, since it has not been appended yet.
        if (material.name.empty())
            material.name = MakeMatName(static_cast<int>(materials.size()));
        materials.push_back(std::move(material));
    }
}
