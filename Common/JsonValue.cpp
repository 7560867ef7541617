/*
 * Implements a JSON tree that is split one level at a time. Parsing copies the cleaned text and
 * its bracket positions into one reference-counted document and makes only a root node over the
 * whole text. The first access to a container splits that level and places its children in the
 * document's arena, still holding raw text where they need further reading. Handles share nodes by
 * count, and a handle that is about to change a shared node clones it first. The counts are plain
 * integers and even const reads may fetch, so values that share nodes or a document must not be
 * used from two threads at once.
 */
#include "JsonValue.h"

#include "internal/JsonDocument.h"

#include "LargeBlockPool.h"
#include "QzHugePages.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

const std::wstring JsonTrueText = L"true";
const std::wstring JsonFalseText = L"false";
const std::wstring JsonNullText = L"null";

namespace {

// Every block of the model comes from the C heap through these three.
void* JsonAlloc(std::size_t size)
{
    void* block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

// A document's text and the chunks of its arena come from the shared pool of large blocks:
// a large document's blocks then come back warm for the next one, where fresh ones would
// be zeroed and faulted in page by page.
void* JsonAllocLarge(std::size_t size)
{
    void* block = LargeBlockPool::Allocate(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

// The pool is told the size again on freeing, so owners must keep it: a chunk in its header, a
// document in textBytes.
void JsonFreeLarge(void* block, std::size_t size) { LargeBlockPool::Free(block, size); }

// On failure realloc leaves the old block alive, so callers store the new pointer only after this
// returns and still own the old one if it throws. A null block acts as a fresh allocation.
void* JsonResize(void* block, std::size_t size)
{
    void* grown = std::realloc(block, size);
    if (!grown)
        throw std::bad_alloc();
    return grown;
}

void JsonFree(void* block) { std::free(block); }

// Reading a document makes and drops nodes and child handles by the thousand; a few of their
// blocks are kept per thread for the next ones, which keeps small documents off the heap's
// slow paths. The blocks still come from and go back to the three above.
template <std::size_t Size>
class BlockCache {
public:
    ~BlockCache()
    {
        // Once closed, Give sends blocks straight to the heap instead of adding them to a list
        // that nobody will empty again.
        m_closed = true;
        while (m_top) {
            FreeBlock* next = m_top->next;
            JsonFree(m_top);
            m_top = next;
        }
        m_count = 0;
    }

    // The block comes back raw, perhaps with an old link in its first bytes, so the caller has to
    // construct an object in it.
    void* Take()
    {
        if (!m_top)
            return JsonAlloc(Size);
        FreeBlock* block = m_top;
        m_top = block->next;
        --m_count;
        return block;
    }

    void Give(void* block)
    {
        if (m_closed || m_count >= kMaxBlocks) {
            JsonFree(block);
            return;
        }
        FreeBlock* freed = static_cast<FreeBlock*>(block);
        // The link is written over the block's own first bytes, so the object in it must already
        // be destroyed.
        freed->next = m_top;
        m_top = freed;
        ++m_count;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static_assert(Size >= sizeof(FreeBlock), "a cached block holds the link to the next");
    // With nodes of 96 bytes this keeps at most 4096 * 96 = 393216 bytes, or 384 KiB, in a
    // thread's node cache.
    static constexpr std::size_t kMaxBlocks = 4096;

    FreeBlock* m_top = nullptr;
    std::size_t m_count = 0;
    bool m_closed = false;
};

thread_local BlockCache<sizeof(JsonValueData)> t_nodeBlocks;
thread_local BlockCache<sizeof(JsonValue)> t_handleBlocks;

// The new node starts with a count of 1, which belongs to the caller.
JsonValueData* NewNode()
{
    void* block = t_nodeBlocks.Take();
    return new (block) JsonValueData;
}

void DeleteNode(JsonValueData* node)
{
    node->~JsonValueData();
    t_nodeBlocks.Give(node);
}

JsonValue* NewHandle(JsonValueData* adopted)
{
    return new (t_handleBlocks.Take()) JsonValue(adopted);
}

// Unlike NewHandle, which takes over the caller's count, this copies a handle and so raises the
// count of the shared node.
JsonValue* NewSharingHandle(const JsonValue& shared)
{
    return new (t_handleBlocks.Take()) JsonValue(shared);
}

void DeleteHandle(JsonValue* handle)
{
    handle->~JsonValue();
    t_handleBlocks.Give(handle);
}

static_assert(sizeof(JsonValueData) == 96, "nodes are laid out to take 96 bytes");

constexpr wchar_t kNullLiteral[] = L"null";
constexpr wchar_t kTrueLiteral[] = L"true";
constexpr wchar_t kFalseLiteral[] = L"false";

// The literals have static storage, so the text can point at them without a copy and without an
// owner.
void ReferLiteral(JsonText& text, const wchar_t* literal) { text.Refer(literal, std::wcslen(literal)); }

} // namespace

namespace {

// Header at the start of each arena block. The size covers the whole block, header included, as
// the pool needs it back on freeing.
struct JsonChunk {
    JsonChunk* next;
    std::size_t size;
};

// The last small arena chunk freed on this thread, for the next document: small documents
// come and go often, and a chunk taken back is already warm.
class SpareChunk {
public:
    static constexpr std::size_t kMaxBytes = 256u << 10;

    ~SpareChunk()
    {
        m_closed = true;
        if (m_chunk)
            JsonFreeLarge(m_chunk, m_chunk->size);
        m_chunk = nullptr;
    }

    JsonChunk* Take(std::size_t bytes)
    {
        // A spare that is too small stays for a later, smaller request. One that is returned may
        // be larger than asked for, so the caller must go by its size field, and its next link is
        // stale.
        if (!m_chunk || m_chunk->size < bytes)
            return nullptr;
        return std::exchange(m_chunk, nullptr);
    }

    void Give(JsonChunk* chunk)
    {
        // Of two chunks the larger is kept: with 16 KiB in store, an 8 KiB chunk goes back to the
        // pool, while a 32 KiB chunk takes the place of the stored one. Nothing above 256 KiB is
        // held.
        if (m_closed || chunk->size > kMaxBytes || (m_chunk && m_chunk->size >= chunk->size)) {
            JsonFreeLarge(chunk, chunk->size);
            return;
        }
        if (m_chunk)
            JsonFreeLarge(m_chunk, m_chunk->size);
        m_chunk = chunk;
    }

private:
    JsonChunk* m_chunk = nullptr;
    bool m_closed = false;
};

thread_local SpareChunk t_spareChunk;

} // namespace

// A parsed document: its cleaned text, the brackets in it, and an arena for the nodes, child
// handles and unescaped texts made while reading it. Every node that refers to it holds one
// count, so it goes when the last of them does, whichever subtree outlives the root.
struct JsonDocument {
    std::uint64_t refs = 0;
    wchar_t* text = nullptr;
    // Set only when the text has a block of its own; it is the size that block was allocated with,
    // not the length of the cleaned text.
    std::size_t textBytes = 0;
    std::size_t length = 0;
    // A small document's text sits in its arena.
    bool textInArena = false;
    JsonBracketTable brackets;
    JsonChunk* chunks = nullptr;
    // Free space of the newest chunk runs from top to limit. Both start as null, so the first
    // request finds no room and takes a chunk.
    char* top = nullptr;
    char* limit = nullptr;
    std::size_t nextChunkBytes = kMinChunkBytes;

    static constexpr std::size_t kMinChunkBytes = 8u << 10;
    static constexpr std::size_t kMaxChunkBytes = 4 * qz::kHugePageBytes;
    // Rounded up to 8 so that the first block after the header keeps the arena's alignment.
    static constexpr std::size_t kChunkHeader = (sizeof(JsonChunk) + 7) & ~std::size_t(7);

    JsonDocument() = default;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    ~JsonDocument()
    {
        while (chunks) {
            JsonChunk* next = chunks->next;
            // Arena nodes are not destroyed here. Each holds a count on the document, so none can
            // be alive by the time this runs.
            t_spareChunk.Give(chunks);
            chunks = next;
        }
        if (!textInArena)
            JsonFreeLarge(text, textBytes);
    }

    static void Release(JsonDocument* document)
    {
        if (document && --document->refs == 0) {
            // Parse constructs the document in a block from JsonAlloc, so it is destroyed by hand
            // and freed the same way.
            document->~JsonDocument();
            JsonFree(document);
        }
    }

    // Blocks are 8-aligned and live until the document goes.
    void* Allocate(std::size_t bytes)
    {
        // Rounds up to a multiple of 8: 13 becomes 20, and clearing the low three bits gives 16.
        bytes = (bytes + 7) & ~std::size_t(7);
        if (static_cast<std::size_t>(limit - top) < bytes) {
            JsonChunk* chunk = t_spareChunk.Take(bytes + kChunkHeader);
            if (!chunk) {
                const std::size_t size = std::max(nextChunkBytes, bytes + kChunkHeader);
                chunk = static_cast<JsonChunk*>(JsonAllocLarge(size));
                chunk->size = size;
            }
            // Older chunks stay in the list because nodes and texts still point into them.
            // Whatever room was left in the previous chunk is not used again.
            chunk->next = chunks;
            chunks = chunk;
            top = reinterpret_cast<char*>(chunk) + kChunkHeader;
            limit = reinterpret_cast<char*>(chunk) + chunk->size;
            // Chunk sizes double, for example 8, 16, 32 KiB, so a large document needs few of
            // them, up to the cap.
            nextChunkBytes = std::min(nextChunkBytes * 2, kMaxChunkBytes);
        }
        void* block = top;
        top += bytes;
        return block;
    }

    // Hands back the end of the block just allocated.
    void Shrink(void* block, std::size_t bytes, std::size_t used)
    {
        bytes = (bytes + 7) & ~std::size_t(7);
        used = (used + 7) & ~std::size_t(7);
        // Works only while the block is still the newest one; otherwise nothing changes. The byte
        // count must be the one passed to Allocate. With 20 bytes asked and 6 used, the sizes
        // round to 24 and 8, and top moves back by 16.
        if (static_cast<char*>(block) + bytes == top)
            top -= bytes - used;
    }
};

std::size_t JsonDocumentLength(const JsonDocument* document) { return document->length; }

namespace {

// One piece of a container's text, by positions in the document's text.
struct Piece {
    std::size_t nameFrom;
    std::size_t nameSize;
    std::size_t valueFrom;
    std::size_t valueSize;
    // The bracket table index at which the search through this value began. It is used only if the
    // value is itself a container, as the index of its opening bracket.
    std::size_t bracket;
};

// The pieces of the level being split; kept per thread, since splitting one level never
// splits another.
class PieceList {
public:
    ~PieceList() { JsonFree(m_items); }
    // Keeps the memory, so later splits on this thread seldom need to allocate.
    void Clear() { m_count = 0; }
    std::size_t Size() const { return m_count; }
    const Piece& operator[](std::size_t index) const { return m_items[index]; }
    void Push(const Piece& piece)
    {
        if (m_count == m_capacity)
            Grow();
        m_items[m_count++] = piece;
    }

private:
    void Grow()
    {
        const std::size_t capacity = m_capacity ? m_capacity * 2 : 64;
        // Pointer and capacity change only after the resize has succeeded, so a failure leaves the
        // list intact.
        m_items = static_cast<Piece*>(JsonResize(m_items, capacity * sizeof(Piece)));
        m_capacity = capacity;
    }

    Piece* m_items = nullptr;
    std::size_t m_count = 0;
    std::size_t m_capacity = 0;
};

thread_local PieceList t_pieces;

bool HoldsBackslash(const wchar_t* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == L'\\')
            return true;
    }
    return false;
}

// A string in the document's text as it stands, or unescaped into its arena.
void SetDocumentText(JsonDocument* document, const wchar_t* raw, std::size_t size, JsonText& text, bool& escaped)
{
    // Most of the cost is avoided here: text without a backslash needs no unescaping and stays a
    // view into the document.
    if (!HoldsBackslash(raw, size)) {
        text.Refer(raw, size);
        return;
    }
    // Reserves room for as many characters as the raw text has, then returns the unused tail. That
    // works because nothing else is allocated from the arena in between.
    const std::size_t bytes = size * sizeof(wchar_t);
    wchar_t* out = static_cast<wchar_t*>(document->Allocate(bytes));
    const std::size_t written = JsonUnescapeInto(std::wstring_view(raw, size), out, escaped);
    document->Shrink(out, bytes, written * sizeof(wchar_t));
    text.Refer(out, written);
}

// Adds an adopted child handle, growing the array from 8 by doubling. An array in a
// document's arena moves to the heap when it grows.
void AppendHandle(JsonValueData& node, JsonValue* handle)
{
    // Takes ownership of the handle at once: each failure below deletes it before throwing, so the
    // caller has nothing to clean up.
    JsonChildren& children = node.children;
    if (children.count == children.capacity) {
        // Keeps the doubled capacity within 32 bits.
        if (children.capacity >= (std::numeric_limits<std::uint32_t>::max() >> 1)) {
            DeleteHandle(handle);
            throw std::length_error("JSON container too large");
        }
        const std::uint32_t capacity = children.capacity ? children.capacity * 2 : 8;
        try {
            if (node.itemsInArena) {
                // An arena array cannot be passed to realloc, so the pointers are copied to a heap
                // array. The handles stay where they are and parsedHandles still counts the arena
                // ones. A parsed array starts with capacity equal to its count, so 3 children grow
                // to 6.
                auto* items = static_cast<JsonValue**>(JsonAlloc(capacity * sizeof(JsonValue*)));
                std::copy(children.items, children.items + children.count, items);
                children.items = items;
                node.itemsInArena = false;
            } else {
                children.items = static_cast<JsonValue**>(JsonResize(children.items, capacity * sizeof(JsonValue*)));
            }
        } catch (...) {
            DeleteHandle(handle);
            throw;
        }
        children.capacity = capacity;
    }
    children.items[children.count++] = handle;
}

bool MatchingBrackets(std::wstring_view text, wchar_t open, wchar_t close)
{
    // The size test stops a lone quote from counting as both ends, and lets callers strip one
    // character from each side.
    return text.size() >= 2 && text.front() == open && text.back() == close;
}

} // namespace

// ---- Text

JsonText& JsonText::operator=(std::wstring_view text)
{
    // The top bit of the size marks ownership, so a length that uses it cannot be stored.
    if (text.size() & kOwnedBit)
        throw std::length_error("JSON text too large");
    // The copy is made before Reset because the source may be a view into this very text, as when
    // FetchString strips the quotes from an owned value. It also leaves the old text in place if
    // allocation fails.
    wchar_t* copy = nullptr;
    if (!text.empty()) {
        copy = static_cast<wchar_t*>(JsonAlloc(text.size() * sizeof(wchar_t)));
        std::copy(text.begin(), text.end(), copy);
    }
    Reset();
    if (copy) {
        m_data = copy;
        m_size = text.size() | kOwnedBit;
    }
    return *this;
}

void JsonText::FreeCopy() { JsonFree(const_cast<wchar_t*>(m_data)); }

// ---- Node

JsonValueData* JsonValueData::New(JsonType type)
{
    JsonValueData* node = NewNode();
    node->type = type;
    return node;
}

// The copy's node, handles and array come from the heap even when the source's are in the arena,
// so the arena flags and parsedHandles keep their defaults.
JsonValueData* JsonValueData::Clone() const
{
    JsonValueData* copy = NewNode();
    copy->type = type;
    copy->nameEscaped = nameEscaped;
    copy->valueEscaped = valueEscaped;
    copy->number = number;
    copy->fetched = fetched;
    // An unfetched container needs this index and the document to split its raw text later,
    // independently of the original.
    copy->bracket = bracket;
    // Views into the document stay views; the copy holds its own count on it.
    copy->document = document;
    // Counted before anything below can fail, since releasing the copy gives this count back.
    if (document)
        ++document->refs;
    try {
        if (name.owned())
            copy->name = std::wstring_view(name);
        else
            copy->name.Refer(name.data(), name.size());
        if (value.owned())
            copy->value = std::wstring_view(value);
        else
            copy->value.Refer(value.data(), value.size());
        if (children.count) {
            copy->children.items = static_cast<JsonValue**>(JsonAlloc(children.count * sizeof(JsonValue*)));
            copy->children.capacity = children.count;
            for (std::uint32_t i = 0; i < children.count; ++i) {
                JsonValueData* child = children.items[i]->Node()->Clone();
                // The count rises with each child built, so releasing a half-made copy touches
                // only finished entries.
                copy->children.items[copy->children.count++] = NewHandle(child);
            }
        }
    } catch (...) {
        Release(copy);
        throw;
    }
    return copy;
}

void JsonValueData::Release(JsonValueData* node)
{
    if (!node || --node->refs != 0)
        return;
    node->ReleaseChildren();
    // Read before the node is destroyed and released last: the node itself and the texts it views
    // may lie in the document's memory, which this may free.
    JsonDocument* document = node->document;
    // An arena node gets only its destructor, which frees texts it owns; its memory goes with the
    // document.
    if (node->inArena)
        node->~JsonValueData();
    else
        DeleteNode(node);
    JsonDocument::Release(document);
}

void JsonValueData::ReleaseChildren()
{
    if (!children.items)
        return;
    for (std::uint32_t i = 0; i < children.count; ++i) {
        // An arena handle has no block to give back, so only its node is released. The node is
        // read from the handle now, because the handle may have been pointed at another node since
        // parsing.
        if (i < parsedHandles)
            Release(children.items[i]->Node());
        else
            DeleteHandle(children.items[i]);
    }
    if (!itemsInArena)
        JsonFree(children.items);
    // Leaves an empty list that can be filled again, since the setters use this on nodes that live
    // on.
    children = JsonChildren();
    parsedHandles = 0;
    itemsInArena = false;
}

// Serves both as the setter for null and as the result of malformed text. The name is left alone,
// so a bad member still appears under its name.
void JsonValueData::Nullify()
{
    ReleaseChildren();
    type = JsonType::Null;
    ReferLiteral(value, kNullLiteral);
    valueEscaped = false;
    number = 0.0;
    fetched = true;
}

void JsonValueData::FetchRaw()
{
    switch (type) {
    case JsonType::String:
        FetchString();
        break;
    case JsonType::Number:
        // The value text is kept, so AsWString returns the number as it was written and not a
        // reformatted one.
        number = JsonReadNumber(value);
        break;
    case JsonType::Array:
        FetchArray();
        break;
    case JsonType::Object:
        FetchObject();
        break;
    default:
        Nullify();
        break;
    }
    fetched = true;
}

void JsonValueData::FetchString()
{
    if (!MatchingBrackets(value, L'"', L'"')) {
        Nullify();
        return;
    }
    bool escaped = false;
    const std::wstring_view inner = std::wstring_view(value).substr(1, value.size() - 2);
    // A view points into the document, so the result can stay a view or go into the arena. An
    // owned text is replaced by another owned copy.
    if (!value.owned()) {
        SetDocumentText(document, inner.data(), inner.size(), value, escaped);
    } else if (inner.find(L'\\') == std::wstring_view::npos) {
        value = inner;
    } else {
        std::wstring unescaped(inner.size(), L'\0');
        unescaped.resize(JsonUnescapeInto(inner, unescaped.data(), escaped));
        value = unescaped;
    }
    valueEscaped = escaped;
}

void JsonValueData::FetchArray()
{
    if (!MatchingBrackets(value, L'[', L']')) {
        Nullify();
        return;
    }
    const wchar_t* text = document->text;
    // The bracket table works with positions in the whole document, so the view is turned back
    // into such positions before it is dropped. A fetched container therefore has an empty value
    // text.
    const std::size_t begin = static_cast<std::size_t>(value.data() - text);
    const std::size_t end = begin + value.size();
    value.Reset();
    // Only the two brackets are there, so the node stays an array with no children.
    if (end - begin < 3)
        return;
    PieceList& pieces = t_pieces;
    pieces.Clear();
    // Starts just past this array's own opening bracket in the table.
    std::size_t cursor = bracket + 1;
    std::size_t from = begin + 1;
    for (;;) {
        // Saved before the search moves the cursor on, so that it still marks where this element's
        // brackets begin.
        const std::size_t at = cursor;
        // A ':' at the top level of an element, before its ',', makes no array.
        const std::size_t comma = JsonFindEitherIndexed(text, from, end, L',', L':', document->brackets.data(), cursor);
        if (comma != std::wstring::npos && text[comma] == L':') {
            Nullify();
            return;
        }
        const std::size_t stop = comma == std::wstring::npos ? end - 1 : comma;
        // For [1,[2],3] from position 0 the pieces start at 1, 3 and 7 with sizes 1, 3 and 1; the
        // last one ends at the closing bracket, since no comma follows.
        pieces.Push(Piece{0, 0, from, stop - from, at});
        if (comma == std::wstring::npos)
            break;
        from = comma + 1;
    }
    AdoptParsedChildren();
}

void JsonValueData::FetchObject()
{
    if (!MatchingBrackets(value, L'{', L'}')) {
        Nullify();
        return;
    }
    const wchar_t* text = document->text;
    const JsonBracket* brackets = document->brackets.data();
    const std::size_t begin = static_cast<std::size_t>(value.data() - text);
    const std::size_t end = begin + value.size();
    value.Reset();
    if (end - begin < 3)
        return;
    PieceList& pieces = t_pieces;
    pieces.Clear();
    std::size_t cursor = bracket + 1;
    std::size_t from = begin + 1;
    for (;;) {
        const std::size_t colon = JsonFindEitherIndexed(text, from, end, L':', L':', brackets, cursor);
        // One member without a colon makes the whole object null. No child exists yet, because
        // nodes are made only after the whole level has been split.
        if (colon == std::wstring::npos) {
            Nullify();
            return;
        }
        // The name lies between the quotes that open at from and close just before the ':'.
        const std::size_t nameSize = colon >= from + 2 ? colon - from - 2 : 0;
        // Taken after the name and before the value is searched, so it points at the value's
        // brackets.
        const std::size_t at = cursor;
        const std::size_t comma = JsonFindEitherIndexed(text, colon + 1, end, L',', L',', brackets, cursor);
        const std::size_t stop = comma == std::wstring::npos ? end - 1 : comma;
        // For {"a":1,"b":[2]} from position 0, the first colon is at 4: the name is at 2 with size
        // 1, the value at 5 with size 1. The second colon is at 10: the name is at 8 with size 1,
        // the value at 11 with size 3.
        pieces.Push(Piece{from + 1, nameSize, colon + 1, stop - colon - 1, at});
        if (comma == std::wstring::npos)
            break;
        from = comma + 1;
    }
    AdoptParsedChildren();
}

// Makes the children of the pieces just split, in one block of the document's arena: the
// array of handles, the handles and the nodes.
void JsonValueData::AdoptParsedChildren()
{
    const PieceList& pieces = t_pieces;
    if (pieces.Size() > (std::numeric_limits<std::uint32_t>::max() >> 1))
        throw std::length_error("JSON container too large");
    const auto count = static_cast<std::uint32_t>(pieces.Size());
    // With 8-byte pointers, 3 children take 3 * (8 + 8 + 96) = 336 bytes: the array at 0, the
    // handles at 24 and the nodes at 48.
    char* block = static_cast<char*>(
        document->Allocate(count * (sizeof(JsonValue*) + sizeof(JsonValue) + sizeof(JsonValueData))));
    auto* items = reinterpret_cast<JsonValue**>(block);
    char* handles = block + count * sizeof(JsonValue*);
    char* nodes = handles + count * sizeof(JsonValue);
    const wchar_t* text = document->text;
    // Each child is counted in as soon as it exists, so that a failure below releases it.
    children.items = items;
    children.capacity = count;
    itemsInArena = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Piece& piece = pieces[i];
        auto* child = new (nodes + i * sizeof(JsonValueData)) JsonValueData;
        // Set before any step that can throw, so that a release neither gives arena memory to the
        // heap cache nor misses the document's count.
        child->inArena = true;
        child->document = document;
        ++document->refs;
        items[i] = new (handles + i * sizeof(JsonValue)) JsonValue(child);
        children.count = i + 1;
        parsedHandles = i + 1;
        if (piece.nameSize)
            SetDocumentText(document, text + piece.nameFrom, piece.nameSize, child->name, child->nameEscaped);
        const std::wstring_view raw(text + piece.valueFrom, piece.valueSize);
        const wchar_t first = raw.empty() ? 0 : raw.front();
        const wchar_t last = raw.empty() ? 0 : raw.back();
        // An empty piece, such as the middle one in [1,,2], becomes a null child and keeps its
        // place in the order.
        if (raw.empty()) {
            ReferLiteral(child->value, kNullLiteral);
        } else if (first == L'"' && last == L'"') {
            child->type = JsonType::String;
            child->value.Refer(raw.data(), raw.size());
            child->fetched = false;
        } else if (first == L'f' || first == L'F') {
            // Only the exact lower-case word counts; False or falsey becomes null.
            if (raw == kFalseLiteral)
                child->SetBool(false);
            else
                child->Nullify();
        } else if (first == L'n' || first == L'N') {
            child->Nullify();
        } else if (first == L't' || first == L'T') {
            if (raw == kTrueLiteral)
                child->SetBool(true);
            else
                child->Nullify();
        } else if (first == L'[' || first == L'{') {
            // Only the outer brackets are checked here. A fault inside shows when the child is
            // fetched, which is why GetType fetches before it answers.
            if ((first == L'[' && last == L']') || (first == L'{' && last == L'}')) {
                child->type = first == L'[' ? JsonType::Array : JsonType::Object;
                child->value.Refer(raw.data(), raw.size());
                child->bracket = piece.bracket;
                child->fetched = false;
            } else {
                child->Nullify();
            }
        } else if (JsonIsNumberText(raw)) {
            child->type = JsonType::Number;
            child->value.Refer(raw.data(), raw.size());
            // The text is known to be a number, but its conversion waits until the value is asked
            // for.
            child->fetched = false;
        } else {
            child->Nullify();
        }
    }
}

void JsonValueData::SetName(const std::wstring& text)
{
    name = text;
    // Set without looking at the text, whereas a parsed name gets the flag from unescaping.
    nameEscaped = true;
}

void JsonValueData::SetNumber(double numberValue)
{
    ReleaseChildren();
    type = JsonType::Number;
    number = numberValue;
    // The text is made from the number so that AsWString and AsDouble agree.
    value = JsonNumberText(numberValue);
    valueEscaped = false;
    fetched = true;
}

void JsonValueData::SetBool(bool truth)
{
    ReleaseChildren();
    type = JsonType::Bool;
    // Lets AsBool and AsDouble treat a truth value the same way as a number.
    number = truth ? 1.0 : 0.0;
    ReferLiteral(value, truth ? kTrueLiteral : kFalseLiteral);
    valueEscaped = false;
    fetched = true;
}

void JsonValueData::SetString(const std::wstring& text)
{
    ReleaseChildren();
    type = JsonType::String;
    number = 0.0;
    value = text;
    valueEscaped = true;
    fetched = true;
}

void JsonValueData::PushChild(const JsonValue& child)
{
    if (!IsContainer())
        return;
    // Raw text and built children must not mix.
    Fetch();
    if (!IsContainer())
        return;
    // The new entry shares the child's node and makes no copy. On anything but an array or object
    // the call does nothing, and that includes a container that fetching has just turned to null.
    AppendHandle(*this, NewSharingHandle(child));
}

JsonValue* JsonValueData::FindChild(const std::wstring& childName)
{
    if (!IsContainer())
        return nullptr;
    Fetch();
    // Scans in order and compares exactly, so the first of several equal names wins. The returned
    // handle belongs to this node; growing the array moves only pointers, so it stays valid when
    // children are added.
    for (std::uint32_t i = 0; i < children.count; ++i) {
        if (children.items[i]->Node()->name == childName)
            return children.items[i];
    }
    return nullptr;
}

// ---- Handle

JsonValue::JsonValue() : m_data(JsonValueData::New(JsonType::Null))
{
    ReferLiteral(m_data->value, kNullLiteral);
}

JsonValue::JsonValue(JsonValueData* adopted) : m_data(adopted) {}

JsonValue::JsonValue(const JsonValue& other) : m_data(other.m_data) { ++m_data->refs; }

JsonValue& JsonValue::operator=(const JsonValue& other)
{
    Assign(other);
    return *this;
}

JsonValue::~JsonValue() { JsonValueData::Release(m_data); }

void JsonValue::Assign(const JsonValue& other)
{
    // Covers self-assignment and two handles that already share a node.
    if (other.m_data == m_data)
        return;
    ++other.m_data->refs;
    JsonValueData::Release(m_data);
    m_data = other.m_data;
}

void JsonValue::DetachShared()
{
    // Cloning comes first, so a failure leaves the handle as it was. Detach calls this only at a
    // count of 2 or more, so the decrement cannot reach zero and drop the node.
    JsonValueData* copy = m_data->Clone();
    --m_data->refs;
    m_data = copy;
}

JsonValue JsonValue::Parse(const std::wstring& text)
{
    constexpr std::size_t kMaxTextInArenaBytes = 64u << 10;
    auto* document = new (JsonAlloc(sizeof(JsonDocument))) JsonDocument();
    document->refs = 1;
    JsonValueData* root = nullptr;
    try {
        // At least one character, so that empty input still gets a block; it is then refused for
        // lack of brackets.
        const std::size_t textBytes = std::max<std::size_t>(text.size(), 1) * sizeof(wchar_t);
        // Reading a whole document takes a few node bytes per character of it.
        document->nextChunkBytes =
            std::clamp<std::size_t>(text.size() * 16, JsonDocument::kMinChunkBytes, qz::kHugePageBytes);
        // With a 2-byte wchar_t, texts of up to 32768 characters share the arena. The first chunk
        // is enlarged by the text's size, so the room planned for nodes remains: 100 characters
        // plan for 1600 bytes, raised to the 8 KiB minimum.
        if (textBytes <= kMaxTextInArenaBytes) {
            document->nextChunkBytes += textBytes;
            document->text = static_cast<wchar_t*>(document->Allocate(textBytes));
            document->textInArena = true;
        } else {
            document->text = static_cast<wchar_t*>(JsonAllocLarge(textBytes));
            document->textBytes = textBytes;
        }
        bool tooDeep = false;
        document->length = JsonCleanForParseInto(text, document->text, document->brackets, tooDeep);
        // Must come before the root is allocated, while the text is still the newest block.
        if (document->textInArena)
            document->Shrink(document->text, textBytes, document->length * sizeof(wchar_t));
        const std::wstring_view cleaned(document->text, document->length);
        const bool array = MatchingBrackets(cleaned, L'[', L']');
        if ((!array && !MatchingBrackets(cleaned, L'{', L'}')) || tooDeep)
            throw std::invalid_argument("");
        root = new (document->Allocate(sizeof(JsonValueData))) JsonValueData;
    } catch (...) {
        // Drops the count set at the start, which is the only one so far, and so frees the text
        // and arena.
        JsonDocument::Release(document);
        throw;
    }
    // The document's first count passes to the root.
    root->inArena = true;
    root->document = document;
    root->type = document->text[0] == L'[' ? JsonType::Array : JsonType::Object;
    // The root covers the whole text and is not split until first use, so a fault inside it does
    // not make Parse throw unless the nesting is too deep.
    root->value.Refer(document->text, document->length);
    root->bracket = 0;
    root->fetched = false;
    return JsonValue(root);
}

bool JsonValue::IsValid(const std::wstring& text) { return JsonIsValidRoot(JsonCleanText(text)); }

bool JsonValue::IsValidLimited(const std::wstring& text)
{
    // The length is tested first, so an overlong text is refused without being cleaned. Parse
    // applies no such limit.
    return text.size() <= kJsonMaxTextLength && IsValid(text);
}

void JsonValue::SetNull()
{
    // Gives this handle its own node first, so that others sharing the old one keep their value.
    Detach();
    m_data->Nullify();
}

std::wstring JsonValue::AsWString() const
{
    m_data->Fetch();
    return m_data->value.str();
}

bool JsonValue::AsBool() const
{
    m_data->Fetch();
    switch (m_data->type) {
    case JsonType::Number:
    case JsonType::Bool:
        // NaN counts as false and any other non-zero number as true. Strings are always false
        // here, even though AsDouble does read them as numbers.
        return m_data->number != 0.0 && !std::isnan(m_data->number);
    default:
        return false;
    }
}

double JsonValue::AsDouble() const
{
    m_data->Fetch();
    switch (m_data->type) {
    case JsonType::Number:
    case JsonType::Bool:
        return m_data->number;
    case JsonType::String:
        return JsonReadNumber(m_data->value);
    default:
        return 0.0;
    }
}

std::int64_t JsonValue::AsInt() const
{
    const double x = AsDouble();
    if (std::isnan(x))
        return 0;
    // The limit is 2 to the power 63, which a double holds exactly while the largest int64 is not
    // representable. Out-of-range values are clamped because casting them is undefined; the rest
    // are cut towards zero, so -2.7 gives -2.
    if (x >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Needs no fetch, because names are already unescaped when a child is made.
std::wstring JsonValue::GetName() const { return m_data->name.str(); }


