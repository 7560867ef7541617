// Counts the GL objects alive in the contexts of devices made while it is installed: every new
// function table wraps the driver's, noting each name made and freed. Header only, for the GL
// tests that link the render library.
#pragma once

#include "GlFunctionTable.h"

#include <map>
#include <memory>
#include <set>

// Installs a factory that copies the driver's table and swaps the entries that make and delete
// objects for wrappers, which call the driver and keep a set of names for each kind. The wrappers
// capture nothing and reach the sets through one static Data, so all contexts and instances share
// it: use one instance at a time, and create it before the devices it is to watch. Equal names
// from contexts that do not share objects count once.
class LiveGlNames {
public:
    enum Kind { kBuffer, kVertexArray, kTexture, kFramebuffer, kRenderbuffer, kProgram };

    LiveGlNames()
    {
        // Drops the names and the count left by an earlier instance before a new table can add to
        // them.
        State() = Data{};
        SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
            auto native = LoadNativeGlFunctionTable();
            if (!native)
                return nullptr;
            Data& d = State();
            // The driver's entries are kept apart from the table handed out, since a wrapper that
            // called through that table would call itself. Each new table overwrites them, and
            // wrappers in older tables then use the latest.
            d.real = *native;
            auto table = std::make_shared<GlFunctionTable>(*native);
            table->GenBuffers = [](GlFunctionTable::Sizei n, GlFunctionTable::Uint* out) {
                // The driver has to fill out first; only then are there names to note.
                State().real.GenBuffers(n, out);
                Made(kBuffer, n, out);
            };
            table->DeleteBuffers = [](GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names) {
                // The names leave the set before the driver frees them; one that it hands out
                // again later is inserted anew by Made.
                Freed(kBuffer, n, names);
                State().real.DeleteBuffers(n, names);
            };
            table->GenVertexArrays = [](GlFunctionTable::Sizei n, GlFunctionTable::Uint* out) {
                State().real.GenVertexArrays(n, out);
                Made(kVertexArray, n, out);
            };
            table->DeleteVertexArrays = [](GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names) {
                Freed(kVertexArray, n, names);
                State().real.DeleteVertexArrays(n, names);
            };
            table->GenTextures = [](GlFunctionTable::Sizei n, GlFunctionTable::Uint* out) {
                State().real.GenTextures(n, out);
                Made(kTexture, n, out);
            };
            table->DeleteTextures = [](GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names) {
                Freed(kTexture, n, names);
                State().real.DeleteTextures(n, names);
            };
            table->GenFramebuffers = [](GlFunctionTable::Sizei n, GlFunctionTable::Uint* out) {
                State().real.GenFramebuffers(n, out);
                Made(kFramebuffer, n, out);
            };
            table->DeleteFramebuffers = [](GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names) {
                Freed(kFramebuffer, n, names);
                State().real.DeleteFramebuffers(n, names);
            };
            table->GenRenderbuffers = [](GlFunctionTable::Sizei n, GlFunctionTable::Uint* out) {
                State().real.GenRenderbuffers(n, out);
                Made(kRenderbuffer, n, out);
            };
            table->DeleteRenderbuffers = [](GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names) {
                Freed(kRenderbuffer, n, names);
                State().real.DeleteRenderbuffers(n, names);
            };
            // Programs are made one at a time and returned by value, so the name is noted as an
            // array of one. A failed creation returns 0, which Made passes over.
            table->CreateProgram = []() {
                const GlFunctionTable::Uint program = State().real.CreateProgram();
                Made(kProgram, 1, &program);
                return program;
            };
            table->DeleteProgram = [](GlFunctionTable::Uint program) {
                Freed(kProgram, 1, &program);
                State().real.DeleteProgram(program);
            };
            return table;
        });
    }
    // Only tables made from now on are free of the wrappers. One already handed out keeps them and
    // can go on counting, as the static Data outlives this object.
    ~LiveGlNames() { SetGlFunctionTableFactory({}); }
    LiveGlNames(const LiveGlNames&) = delete;
    LiveGlNames& operator=(const LiveGlNames&) = delete;

    // Asking for a kind not seen yet adds an empty set to the map, which changes no count.
    bool IsLive(Kind kind, unsigned int name) const { return State().live[kind].count(name) != 0; }
    std::size_t LiveCount(Kind kind) const { return State().live[kind].size(); }
    std::size_t LiveCount() const
    {
        std::size_t count = 0;
        for (const auto& kind : State().live)
            count += kind.second.size();
        return count;
    }
    // Calls that freed a name of any kind, the ones for names never made included.
    int FreeCalls() const { return State().freeCalls; }

private:
    struct Data {
        GlFunctionTable real;
        std::map<int, std::set<unsigned int>> live;
        int freeCalls = 0;
    };
    static Data& State()
    {
        // A static inside an inline function is one object for the whole program, so every source
        // that includes this header sees the same counts.
        static Data data;
        return data;
    }
    static void Made(Kind kind, GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names)
    {
        // 0 is never the name of an object in GL, so it is not counted as live.
        for (GlFunctionTable::Sizei i = 0; i < n; ++i)
            if (names[i])
                State().live[kind].insert(names[i]);
    }
    static void Freed(Kind kind, GlFunctionTable::Sizei n, const GlFunctionTable::Uint* names)
    {
        // Counts calls, not names: freeing three buffers at once adds one. Erasing a name that is
        // not in the set does nothing, so a repeated free shows only here.
        ++State().freeCalls;
        for (GlFunctionTable::Sizei i = 0; i < n; ++i)
            State().live[kind].erase(names[i]);
    }
};
