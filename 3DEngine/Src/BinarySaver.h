// The reader of the environment scene file (.mvr): a 16-byte header, then six
// length-prefixed sections handed in order to their owners' readers.
#pragma once

#include <cstdint>

class CMUniverse;

class CBinarySaver {
public:
    static constexpr int32_t kMagic = 0x4D565249;
    static constexpr int kHeaderBytes = 16;
    static constexpr int kSectionCount = 6;

    virtual ~CBinarySaver() = default;

    // True when the header was accepted and every section frame lay inside the file. A
    // section whose reader fails is logged and the next section is read from where the
    // frame says it starts. A section frame that is cut or whose length is negative or runs
    // past the end of the file ends the reading there (false): that section and the ones
    // after it are left out (no camera paths), and the scene read so far is finished as a
    // whole one is (managers told, show states applied). The universe record and the camera
    // paths are read from copies of their sections, so neither can run on past its own.
    bool Load(const wchar_t* path, CMUniverse* universe);
};
