// Factories of the creatable classes, found by class name through one process-wide map
// that is built from the live creators on first use. Main thread only.
#pragma once

#include "ArchiveString.h"
#include "MObject.h"
#include "ObjListMaintainer.h"

#include <memory>
#include <string>

class CFileSZ;

class CBaseObjectCreator : public CObjListMaintainer<CBaseObjectCreator>, public CMObject {
public:
    // baseClassName may be null.
    CBaseObjectCreator(const wchar_t* className, const wchar_t* baseClassName);

    // The virtual operations keep the order of the interface.
    ~CBaseObjectCreator() override;
    // A new default-constructed object, owned by the caller.
    virtual CMObject* Create() = 0;
    // A new creator of the same class, owned by the caller.
    virtual CBaseObjectCreator* Clone() = 0;

    // The class name.
    const wchar_t* GetName() const override;
    // A creator's name is its class name, which is not renamed.
    void SetName(const wchar_t* name) override;
    // Deletes only alias copies; the start-up creators live until the process ends.
    void Release() override;

    std::wstring GetBaseClassName() const;
    bool IsAlias() const { return m_alias; }
    bool DeletesOnRelease() const { return m_deleteOnRelease; }
    // Turns a fresh copy into the creator found under the alias name.
    void MakeAlias(const wchar_t* alias, const wchar_t* className);

private:
    std::wstring m_className;
    // Never looked up, and an environment may alias a great many names: UTF-8.
    std::string m_baseClassName;
    bool m_deleteOnRelease = false;
    bool m_alias = false;
};

template <class T>
class CObjectCreatorMapper : public CBaseObjectCreator {
public:
    CObjectCreatorMapper(const wchar_t* className, const wchar_t* baseClassName)
        : CBaseObjectCreator(className, baseClassName)
    {
    }

    CMObject* Create() override { return new T(); }
    CBaseObjectCreator* Clone() override
    {
        const std::wstring baseClassName = GetBaseClassName();
        return new CObjectCreatorMapper<T>(GetName(), baseClassName.c_str());
    }
};

void BuildObjectCreatorMap();
// Forgets every entry (no creator is deleted); the next lookup builds the map again.
void ClearObjectCreatorMap();
// Builds the map when it is not built yet.
CBaseObjectCreator* FindObjectCreator(const wchar_t* className);
// A name "CX" that is unknown is tried again as "CMX". The object belongs to the caller.
CMObject* CreateObjectByName(const wchar_t* className);
// A name that already has a creator is never redirected (the answer is still true).
bool RegisterClassAlias(const wchar_t* alias, const wchar_t* className);
// Reads the class-alias table at the file's position, within the bytes before end (the end
// of its section; the file's end when negative). An alias may name one that comes later in
// the table. False when the table is cut short or announces more pairs than those bytes
// hold, or when it does not fit in memory (with a line); aliases that resolve to no class
// are given up silently. The pairs are read once and held about as stored, and resolving
// them takes time in proportion to their number (times its log).
bool ReadClassAliasTable(CFileSZ& file, int64_t end = -1);

// Creates the object and keeps it only when it is a T; anything else is deleted.
template <class T>
std::unique_ptr<T> CreateObjectAs(const wchar_t* className)
{
    std::unique_ptr<CMObject> object(CreateObjectByName(className));
    if (auto* typed = dynamic_cast<T*>(object.get())) {
        object.release();
        return std::unique_ptr<T>(typed);
    }
    return nullptr;
}

// Reads a class-name archive string and creates that object as a T. A name that makes
// nothing, or something other than a T, marks the record failed: records carry no length,
// so the rest of one cannot be skipped.
template <class T>
std::unique_ptr<T> ReadObjectOfClass(ArchiveStreams& archive)
{
    std::wstring className;
    ReadString(archive, className);
    if (archive.failed)
        return nullptr;
    std::unique_ptr<T> object = CreateObjectAs<T>(className.c_str());
    if (!object)
        archive.failed = true;
    return object;
}
