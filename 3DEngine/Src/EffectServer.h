// The factories of the effect classes, one per class, found by class name.
#pragma once

#include "ObjListMaintainer.h"

#include <string>

class CEffectBase;

class CEffectServer : public CObjListMaintainer<CEffectServer> {
public:
    CEffectServer(const wchar_t* className, const wchar_t* displayName);
    ~CEffectServer() override;

    // A new effect, owned by the caller.
    virtual CEffectBase* Create() = 0;

    // Made by the oldest server whose class name matches exactly; null when none does.
    static CEffectBase* CreateEffect(const wchar_t* className);

    const std::wstring& GetClassName() const { return m_className; }
    const std::wstring& GetDisplayName() const { return m_displayName; }

private:
    std::wstring m_displayName;
    std::wstring m_className;
};
