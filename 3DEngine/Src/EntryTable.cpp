/*
 * Moves one material table entry between its fields and an archive. Read and Write share a full
 * form whose layout is the order of their calls, so they must change together. Write stores no
 * version; Read's caller must supply the same one.
 */
#include "EntryTable.h"

#include "ArchiveString.h"

#include <cstdint>

namespace {

// Stored as red, green, blue; held as red, blue, green.
void ReadColour(ArchiveStreams& in, CVect3D& colour)
{
    // Starts from the held colour, so a component the read leaves alone survives the swap.
    float rgb[3] = {colour.x, colour.z, colour.y};
    ReadValue(in, rgb);
    colour = CVect3D{rgb[0], rgb[2], rgb[1]};
}

bool WriteColour(BasicQzStream* out, const CVect3D& colour)
{
    const float rgb[3] = {colour.x, colour.z, colour.y};
    return WriteValue(out, rgb);
}

// The factor is about 1/255: 255 gives 1.0 and 51 gives 0.2.
float ByteColour(uint8_t value) { return static_cast<float>(value) * 0.003921569f; }

} // namespace

void CEntryTable::Read(ArchiveStreams& archive, int version)
{
    ReadColour(archive, diffuse);
    ReadColour(archive, ambient);
    ReadColour(archive, specular);
    ReadColour(archive, emission);
    ReadValue(archive, shininess);
    ReadValue(archive, opacity);
    ReadString(archive, name);
    if (version >= 1) {
        ReadValue(archive, mode);
        ReadValue(archive, normalMapFactor);
    }
}

// The name, mode and normalMapFactor keep their values, as this form lacks them.
void CEntryTable::ReadCompact(ArchiveStreams& archive)
{
    uint8_t bytes[12] = {};
    // A cut-short entry keeps the colours it had.
    if (ReadValue(archive, bytes)) {
        // The bytes are red, blue, green already, as the colours are held.
        CVect3D* colours[4] = {&diffuse, &ambient, &specular, &emission};
        // Specular, at i = 2, takes bytes 6 to 8.
        for (int i = 0; i < 4; ++i)
            *colours[i] =
                CVect3D{ByteColour(bytes[3 * i]), ByteColour(bytes[3 * i + 1]), ByteColour(bytes[3 * i + 2])};
    }
    ReadValue(archive, shininess);
    ReadValue(archive, opacity);
}

bool CEntryTable::Write(BasicQzStream* out, int version) const
{
    bool ok = WriteColour(out, diffuse) && WriteColour(out, ambient) && WriteColour(out, specular) &&
              WriteColour(out, emission) && WriteValue(out, shininess) && WriteValue(out, opacity) &&
              WriteString(out, name);
    if (ok && version >= 1)
        ok = WriteValue(out, mode) && WriteValue(out, normalMapFactor);
    return ok;
}
