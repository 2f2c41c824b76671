// A data dictionary of its own for the downgrade through the open, built at schema
// version 2 and 1 from this one source (DOWNGRADE_VERSION). Its classes derive from
// the core dictionary's "Configured" (the library links the core dictionary, as a
// dictionary of another component does):
//   "Widget" (7101), at both versions: "Size" (u32), "Peer" and "Gadget"
//   (references); "Label" a u32 at version 2 and a text at version 1; "Extra" (u32)
//   at version 2 only.
//   "Gadget" (7102), at version 2 only.

#include "datadictionary/CCfConfigured.h"

class CTwWidget : public CCfConfigured {
  CFX_CORE_CLASS(CTwWidget, 7101)
  uint32_t fSize = 0;
#if DOWNGRADE_VERSION >= 2
  uint32_t fLabel = 0;
  uint32_t fExtra = 0;
#else
  EOrbUnicode fLabel{this};
#endif
  COrbIDSwizzler fPeer;
  COrbIDSwizzler fGadget;
};

class CTwGadget : public CCfConfigured {
  CFX_CORE_CLASS(CTwGadget, 7102)
};

namespace {

constexpr CcfAttribute kWidget[] = {
    {"Size", 0x58C00301, OrbOffsetOf(CTwWidget, fSize)},
#if DOWNGRADE_VERSION >= 2
    {"Label", 0x58C00302, OrbOffsetOf(CTwWidget, fLabel)},
#else
    {"Label", 0xB8C00302, OrbOffsetOf(CTwWidget, fLabel)},
#endif
    {"Peer", 0x20C00303, OrbOffsetOf(CTwWidget, fPeer)},
    {"Gadget", 0x20C00304, OrbOffsetOf(CTwWidget, fGadget)},
#if DOWNGRADE_VERSION >= 2
    {"Extra", 0x58C00305, OrbOffsetOf(CTwWidget, fExtra)},
#endif
};

constexpr GUID kDictionaryID = {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

}  // namespace

const CcfAttributeList CTwWidget::FAttributes = CcfAttributes(kWidget);
const CcfAttributeList CTwGadget::FAttributes = {nullptr, 0};

CFX_DEFINE_CORE_SUBCLASS(CTwWidget, CCfConfigured, "Widget",
                         {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x71, 0x01}})
CFX_DEFINE_CORE_SUBCLASS(CTwGadget, CCfConfigured, "Gadget",
                         {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x71, 0x02}})

int32_t CTwWidget::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfConfigured::InitializeInstance(object, a, b, c);
  auto* widget = static_cast<CTwWidget*>(object);
  widget->fSize = 0;
#if DOWNGRADE_VERSION >= 2
  widget->fLabel = 0;
  widget->fExtra = 0;
#else
  CcfEmpty(widget->fLabel);
#endif
  CcfSetClassIDs(object, ID, CCfConfigured::ID);
  return 0;
}

int32_t CTwGadget::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfConfigured::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfConfigured::ID);
  return 0;
}

namespace {

const cfxDictionaryClass* const kClassRecords[] = {&CTwWidget::ClassData,
#if DOWNGRADE_VERSION >= 2
                                                   &CTwGadget::ClassData,
#endif
                                                   nullptr};
const CcfClassShape* const kShapes[] = {&kCTwWidgetShape,
#if DOWNGRADE_VERSION >= 2
                                        &kCTwGadgetShape
#endif
};

const cfxDataDictionary kDictionary = {&kDictionaryID, kClassRecords};

CcfDictionaryLoad gLoad(kClassRecords, kShapes);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
  if (!gLoad.built()) return E_OUTOFMEMORY;
  *dictionary = const_cast<cfxDataDictionary*>(&kDictionary);
  return S_OK;
}
