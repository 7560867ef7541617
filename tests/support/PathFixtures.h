// Camera-path section bodies written field by field with the tests' own byte writer.
#pragma once

#include "RecordBytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Assembles a camera-path section from plain structs: keys nest in paths and paths in collections,
// and each level appends the bytes of the one below without padding or lengths. A key is ten
// floats, 40 bytes. The counts come from the vectors unless an announced value replaces them,
// which lets a test write a count that disagrees with the data.
struct PathKeyRecord {
    float position[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};
    float stretch[3] = {1, 1, 1};
};

struct PathRecord {
    std::vector<PathKeyRecord> keys;
    std::string target;
    // Written in place of the real count when set.
    std::optional<int32_t> announcedKeys;

    // Keys along x, no rotation, unit stretch.
    static PathRecord AlongX(const std::vector<float>& xs, std::string targetName)
    {
        PathRecord path;
        for (float x : xs) {
            PathKeyRecord key;
            key.position[0] = x;
            path.keys.push_back(key);
        }
        path.target = std::move(targetName);
        return path;
    }

    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        // With two keys and announcedKeys set to 5, this writes 5 and the loop below still writes
        // only 80 bytes of keys.
        r.Int32(announcedKeys.value_or(static_cast<int32_t>(keys.size())));
        for (const PathKeyRecord& key : keys) {
            for (float v : key.position)
                r.Float(v);
            for (float v : key.rotation)
                r.Float(v);
            for (float v : key.stretch)
                r.Float(v);
        }
        return r.String(target).Data();
    }
};

struct CollectionRecord {
    std::string name = "Paths";
    int32_t mode = 0;
    float factor = 3.0f;
    uint8_t closed = 0;
    int32_t steps = 4;
    int32_t method = 3;
    std::string next;
    uint8_t useStretch = 0;
    uint8_t stepKeys = 0;
    uint8_t running = 1;
    std::vector<PathRecord> paths;
    std::optional<int32_t> announcedPaths;

    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        // The path count stands before the settings, while the paths themselves come after them.
        r.String(name).Int32(announcedPaths.value_or(static_cast<int32_t>(paths.size())));
        r.Int32(mode).Float(factor).Raw8(closed).Int32(steps).Int32(method).String(next);
        r.Raw8(useStretch).Raw8(stepKeys).Raw8(running);
        for (const PathRecord& path : paths)
            r.Append(path.Bytes());
        return r.Data();
    }
};

// An empty list gives just a zero count, four zero bytes.
inline RecordBytes::Bytes PathSection(const std::vector<CollectionRecord>& collections,
                                      std::optional<int32_t> announced = std::nullopt)
{
    RecordBytes r;
    r.Int32(announced.value_or(static_cast<int32_t>(collections.size())));
    for (const CollectionRecord& collection : collections)
        r.Append(collection.Bytes());
    return r.Data();
}
