// What a window accepts from a drag and what a drop does: dropped files are sorted by kind,
// dropped text is read as a JSON payload naming a fabric, a colorway fabric by its ids, or a
// colour. A concrete handler supplies the operations; main thread only.
#pragma once

#include "JsonValue.h"
#include "QzDropTarget.h"
#include "QzVariant.h"

#include <cstdint>
#include <map>
#include <string>

enum class DropFileKind : int {
    Unknown = 0,
    Image = 1,
    Model = 2,
    Adf = 3,
    // Dropped as an .adf file with the flag set; no extension maps to it.
    AdfFlagged = 4,
    Ai = 6,
};

struct QzDropFabricRef {
    std::int32_t id = -1;
    bool isGroup = false;
    // Always true for a reference made from a drop.
    bool isSet = true;
};

// Lower-case extension with its dot -> kind. Built on first use, kept until exit.
const std::map<std::wstring, DropFileKind>& DropFileKindTable();
// By the image library's reading of the name first, then by the table.
DropFileKind GetFileKind(const std::wstring& name);

// The value of the first of "qz/fabric", "qz/colorway", "qz/element-style" present in the
// dropped text; a null node when the text is too long, not JSON, or has none of them.
JsonValue GetDropPayloadMember(const std::wstring& text);
// That member's string parsed as JSON; a null node when anything fails. Never throws.
JsonValue ParseDropPayload(const std::wstring& text);
// The payload's "source" as UTF-8, or fallback when it has none (or payload is empty).
std::string GetPayloadSource(const QzVariantPtr& payload, const std::string& fallback);

class QzDropHandler : public QzDropTargetHandler {
public:
    ~QzDropHandler() override = default;

    // x and y are client coordinates of the drop.
    virtual void OnDropImageFile(const std::wstring& path, int x, int y) = 0;
    virtual void OnDropModelFile(const std::wstring& path) = 0;
    virtual void OnDropAdfFile(const std::wstring& path, bool flagged) = 0;
    virtual void OnDropFabric(QzDropFabricRef fabric, int x, int y) = 0;
    virtual void OnDropCollectionFabric(int collectionId, int fabricId, int x, int y) = 0;
    // color packs red, green, blue in bits 0-7, 8-15, 16-23; alpha 0..255; width is -1 when
    // the payload gives none; kind 1 fill, 2 stroke, 0 other. Drop passes -1 for reserved1
    // and reserved2.
    virtual void OnDropColor(int x, int y, std::int32_t color, int alpha, float width, int reserved1,
                             int reserved2, int kind) = 0;
    virtual bool CanAcceptFabric(QzDropFabricRef fabric, int x, int y) = 0;
    virtual bool CanAcceptColor(int x, int y, bool transparentBlack) = 0;
    virtual bool CanAcceptCollectionFabric(int collectionId, int fabricId, int x, int y) = 0;

    // Text is tried before files. A text payload of a known source answers on its own; one
    // that is not JSON or of another source leaves the decision to the first dropped file.
    bool CanDrop(QzDropDataObject& data, int x, int y) override;
    // Asks CanDrop first, then hands the drop to one of the operations above. Members the
    // payload lacks read as CanDrop reads them: id -1, isGroup false, channels 0, alpha 1.
    bool Drop(QzDropDataObject& data, int x, int y) override;
};
