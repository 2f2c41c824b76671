// The class proxy's reference values as templates of new objects.
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

HRESULT CcfxClientClass::GetReferencedObject(cfxAttributeID id, CcfxClientObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* object = nullptr;
  const HRESULT result = GetReference(id, &object);
  // Every object the class hands out is one of its configuration's proxies.
  if (result == S_OK && object != nullptr)
    *out = static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(object));
  return result;
}
