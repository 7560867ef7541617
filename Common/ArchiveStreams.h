// The record every binary Save/Load receives: where to read from and where to write to.
#pragma once

class BasicQzStream;

struct ArchiveStreams {
    int tag = -1;
    BasicQzStream* input = nullptr;
    BasicQzStream* output = nullptr;
    // Set by the archive readers when the input ended early or announced more than it
    // holds; it stays set, so a loader can test once after reading a whole record.
    bool failed = false;

    ArchiveStreams() = default;
    ArchiveStreams(BasicQzStream* in, BasicQzStream* out) : input(in), output(out) {}
};
