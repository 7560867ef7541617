/*
 * Finds an effect's factory by exact, case-sensitive class name, walking the server list until the
 * first match, which creates the effect; a null or unknown name gives null.
 */
#include "EffectServer.h"

#include "TextConv.h"

CEffectServer::CEffectServer(const wchar_t* className, const wchar_t* displayName)
    : m_displayName(SafeWString(displayName)), m_className(SafeWString(className))
{
}

CEffectServer::~CEffectServer() = default;

CEffectBase* CEffectServer::CreateEffect(const wchar_t* className)
{
    if (!className)
        return nullptr;
    using List = CObjListMaintainer<CEffectServer>;
    for (CEffectServer* server = List::GetFirst(); server; server = server->GetNewer()) {
        if (server->m_className == className)
            return server->Create();
    }
    return nullptr;
}
