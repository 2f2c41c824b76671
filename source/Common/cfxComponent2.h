#pragma once
// cfxComponent2: the record of one registered plug-in component (data
// dictionary, object expert, resource expert, UI provider) as the registrar
// hands it out.
//
// Ownership: name and fileName always belong to the record; for a data
// dictionary (type 2) also secondFileName, prefix and extraText; for a
// resource expert (type 5) also pnp. All are cfxAlloc strings, freed by
// cfxutilsFreeComponent2; the record itself stays the caller's.
//
// Target layout: 80 bytes, 8-aligned, the offsets noted below.
#include <cstddef>
#include <cstdint>

#include "source/Common/cfxTarget.h"
#include "source/Common/cfxTypes.h"

// Component types.
inline constexpr uint32_t kCfxDataDictionaryComponent = 2;
inline constexpr uint32_t kCfxObjectExpertComponent = 4;
inline constexpr uint32_t kCfxResourceExpertComponent = 5;
inline constexpr uint32_t kCfxUIProviderComponent = 6;

struct cfxComponent2 {
  uint32_t size;     // 0: 80
  uint32_t version;  // 4: not interpreted by any reader
  uint32_t type;     // 8
  wchar_t* name;     // 12: the component's registry section name
  GUID id;           // 16: nil when missing
  wchar_t* fileName; // 32
  uint32_t reserved36;
  uint64_t reserved40;
  uint32_t reserved48;
  union {                    // 52
    uint32_t schemaVersion;  // type 2; a plain word for types 4, 6 and 7
    wchar_t* pnp;            // type 5: plug-and-play text
  };
  union {                     // 56
    wchar_t* secondFileName;  // type 2
    uint32_t word56;          // types 4, 6 and 7
  };
  wchar_t* prefix;                      // 60: type 2
  uint32_t fragmentRegistered;          // 64: type 2
  wchar_t* extraText;                   // 68: type 2
  uint32_t lastInstalledSchemaVersion;  // 72: type 2; 0xFFFFFFFF when unknown
  uint32_t reserved76;
};

#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxComponent2) == 80 && alignof(cfxComponent2) == 8);
static_assert(offsetof(cfxComponent2, id) == 16 && offsetof(cfxComponent2, fileName) == 32 &&
              offsetof(cfxComponent2, reserved40) == 40 && offsetof(cfxComponent2, schemaVersion) == 52 &&
              offsetof(cfxComponent2, secondFileName) == 56 && offsetof(cfxComponent2, prefix) == 60 &&
              offsetof(cfxComponent2, extraText) == 68 && offsetof(cfxComponent2, lastInstalledSchemaVersion) == 72);
#endif
