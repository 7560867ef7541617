// The reader of QZM style packages: one compressed stream of meshes with their material
// tables, textures with their image files, texture-mask pairs, a logo, a second image and
// further files. Meshes become geometry nodes under a target node; images and files are
// written into the per-user unpack folder. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "EmptyMeshes.h"
#include "SceneReadContext.h"

class CGenTextureManager;
class CGeomMash;
class CMatTable;
class CMGeometry;
class CMNode;
class CMUniverse;
class CQZMPrefetch;
class CUnZip;

// The header and mesh records of an unpacked package, read without a scene, so that the
// prefetch thread can read them while the scene comes up. Used when the header was read and
// the scene version is the load's: the meshes read whole are attached, and a failure among
// them fails the load with its reason, as reading them in the scene would. Anything else is
// read again in the scene, so that failures keep their reasons, messages and order.
struct CQZMMeshRecords {
    struct Mesh {
        // In no instance list until attached. Until then its material table and its
        // transparency flag hold the record's, which take effect when it is attached. Null
        // for a mesh without sections: the next of emptyMeshes.
        std::shared_ptr<CGeomMash> mesh;
    };
    struct Header {
        int32_t version = 0;
        int32_t logoSize = 0;
        int32_t secondImageSize = 0;
        // The flags below are in the header from version 5.
        bool flagsRead = false;
        bool logo = false;
        bool keepBack = false;
        bool keepCorners[4] = {};
        bool second = false;
    };
    bool headerRead = false;
    // Every mesh was read; otherwise failure says why the reading stopped.
    bool complete = false;
    std::string failure;
    float sceneVersion = 0.0f;
    Header header;
    std::vector<Mesh> meshes;
    std::deque<EmptyMeshRecord> emptyMeshes;
    // Where the texture list starts.
    std::size_t end = 0;
};

class CQZMExport {
public:
    // The largest unpacked stream accepted: none of the reader's own. The unpacker stops
    // where memory cannot be had, and the load then fails with UnpackOutOfMemoryReason.
    static constexpr std::size_t kMaxUnpackedBytes = SIZE_MAX;
    // How far the reader passes before the unpacked stream behind it goes back to the system:
    // large steps, so that giving back costs nothing beside the reading.
    static constexpr std::size_t kGiveBackStep = std::size_t{64} << 20;

    CQZMExport() = default;
    CQZMExport(const CQZMExport&) = delete;
    CQZMExport& operator=(const CQZMExport&) = delete;
    virtual ~CQZMExport();

    // False when the file cannot be opened or read, or LoadBuffer fails.
    bool LoadFile(const wchar_t* path, CMNode* target, const SceneReadContext& scene);
    // target must be a node of scene's universe; its meshes are read with scene's version
    // and go into its managers. False, with no message, without a universe, for a stream
    // that does not unpack, a wrong magic or a cut-short stream; a version of 12 or more
    // shows the newer-viewer message first. Running out of memory fails the load too. What
    // was made before a failure stays.
    bool LoadBuffer(const void* bytes, int length, CMNode* target, const SceneReadContext& scene);
    // As LoadFile, with the file read and inflated by prefetch (waited for here); the same
    // failures, reasons and log lines in the same order.
    bool LoadPrefetched(CQZMPrefetch& prefetch, CMNode* target, const SceneReadContext& scene);
    // The records up to the texture list, read as a scene of sceneVersion would read them;
    // touches no scene, so any thread may call it. With owner, the unzipper whose output
    // unpacked is, the part read goes back to the system as the reading passes it, every
    // giveBackStep bytes.
    static void ReadMeshRecords(const unsigned char* unpacked, std::size_t length, float sceneVersion,
                                CQZMMeshRecords& out, CUnZip* owner = nullptr,
                                std::size_t giveBackStep = kGiveBackStep);
    // Why the last LoadFile or LoadBuffer failed, for a person ("the file ends inside a
    // mesh record"); empty after one that succeeded.
    const std::string& GetFailureReason() const { return m_failure; }
    // The reason for a stream that unpacked past the memory to be had: how far it got, and,
    // when the address space that could be reserved stopped it short of what was allowed,
    // both sizes.
    static std::string UnpackOutOfMemoryReason(std::size_t unpackedBytes, std::size_t allowedBytes);
    // The manager's "Logo.jpg" texture is pointed at imagePath; the node is not changed.
    void SetLogoTexture(CGenTextureManager* textures, CMGeometry* logoNode, const wchar_t* imagePath);
    // Scales the node's mesh to the aspect of the manager's "Logo.jpg" in x or z; a texture
    // without a size leaves the scale alone.
    void FitLogoAspect(CGenTextureManager* textures, CMGeometry* logoNode, const wchar_t* imagePath);

    // GetTempFolder(true) + "QZM/", or unpackFolder when it is set; ends in '/'.
    std::wstring UnpackFolder() const;

    bool logoPresent = false;
    bool secondImagePresent = false;
    bool keepBackLogos = false;
    bool keepTopLeft = false;
    bool keepTopRight = false;
    bool keepBottomLeft = false;
    bool keepBottomRight = false;
    // Every mesh read, from every package, for the reader's life; but a mesh without sections
    // is kept as a record (EmptyMeshes.h) by its target, and by its node once made.
    std::vector<std::shared_ptr<CGeomMash>> meshes;
    // The universe of the last load; not owned.
    CMUniverse* universe = nullptr;

    // Where the newer-viewer message sends the user; the viewer sets it.
    std::wstring downloadLocation;
    // Empty: the per-process temporary folder's "QZM/". Tests give a folder of their own.
    std::wstring unpackFolder;
    std::size_t maxUnpackedBytes = kMaxUnpackedBytes;
    // Tests read small packages in small steps.
    std::size_t giveBackStep = kGiveBackStep;

private:
    struct PackageRead;

    bool ReadPackage(const void* bytes, int length, CMNode* target, const SceneReadContext& scene);
    // The records of unpacked's output, which goes back to the system as it is read; those up
    // to the texture list come from records when they are given.
    bool ReadUnpacked(CUnZip& unpacked, CMNode* target, const SceneReadContext& scene,
                      CQZMMeshRecords* records = nullptr);
    // The parts of the stream in their order; each is false when the load is to stop.
    bool ReadHeader(PackageRead& read);
    // Applies what ReadHeader read to the header flags above.
    void ApplyHeader(const CQZMMeshRecords::Header& header);
    bool ReadMeshes(PackageRead& read, CMNode* target);
    // The meshes as records alone, into meshes (those without sections into empty) until one
    // fails; false then.
    bool ReadMeshRecords(PackageRead& read, std::vector<CQZMMeshRecords::Mesh>& meshes,
                         std::deque<EmptyMeshRecord>& empty);
    // The meshes read into the scene: tables, textures and a geometry node under target each;
    // those without sections go to one group of records under target instead.
    void AttachMeshes(PackageRead& read, std::vector<CQZMMeshRecords::Mesh>& meshes,
                      std::deque<EmptyMeshRecord>& empty, CMNode* target);
    bool ReadSectionTables(PackageRead& read, CGeomMash& mesh);
    bool ReadTextures(PackageRead& read);
    bool ReadMaskPairs(PackageRead& read);
    bool ReadLogo(PackageRead& read);
    // The second image and the further files.
    bool ReadExtras(PackageRead& read);
    // Writes the bytes read last under name into the unpack folder; empty when not written.
    std::wstring WriteUnpacked(PackageRead& read, const std::wstring& name);
    // The name a package's file is written under: its own, or a short one when it is longer
    // than a file name can be.
    static std::string UnpackedFileName(PackageRead& read, const std::wstring& name);
    // Fails the load for a block the stream ended in, or that is damaged; always false.
    bool Stop(PackageRead& read, const char* block, const char* damaged = nullptr);
    // Keeps the first reason of a load; always false.
    bool Fail(std::string reason);

    std::string m_failure;
};

