/*
 * Declares the interfaces through which change lists are committed, produced by an expert pass or
 * returned by an import, and objects are looked up by numeric key. Each derives straight from
 * IUnknown under its own IID, so a holder of one reaches another through QueryInterface, not a
 * cast. Declaration order fixes the vtable slots, so inserting or reordering methods breaks
 * callers built separately.
 */
#pragma once
// Atomic commits and imports, and lookups by database ID inside the in-process
// library.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"

class IcfxObject;
class IcfxClass;

inline constexpr IID IID_IcfxAtomicCommit = {0x2d20ec82, 0xab24, 0x4561, {0x95, 0x1a, 0x30, 0x37, 0x52, 0x98, 0x8a, 0xf2}};
inline constexpr IID IID_IcfxAtomicSynchronize = {0x1b7d0f57, 0x31df, 0x4020, {0x89, 0x12, 0x02, 0xf7, 0x82, 0x67, 0x6e, 0xda}};
inline constexpr IID IID_IcfxAtomicImport = {0x21805b17, 0x0c9c, 0x46aa, {0x97, 0x26, 0x33, 0x6f, 0x14, 0x58, 0x8e, 0xe1}};
inline constexpr IID IID_IcfxInternalStorage = {0xa4aed0cc, 0x2519, 0x4cc4, {0x82, 0xde, 0x5b, 0x10, 0x34, 0xcd, 0x53, 0xae}};
inline constexpr IID IID_IcfxStorageImport = {0x05f76c3a, 0xc461, 0x4818, {0x85, 0x00, 0xa8, 0x04, 0x92, 0x73, 0xc0, 0x5b}};

// CommitChanges (list, null) applies a whole list as one transaction;
// (null, out) hands over the pending list instead.
class IcfxAtomicCommit : public IUnknown {
 public:
  virtual HRESULT CommitChanges(IcfxChangeList* list, IcfxChangeList** out) = 0;
  virtual HRESULT PurgeRemovedObjects() = 0;
};

class IcfxAtomicSynchronize : public IUnknown {
 public:
  // count goes with objects and size with data, so each pair must agree.
  virtual HRESULT RunResourceExperts(BOOL flag1, BOOL flag2, uint32_t count, cfxID* objects, uint32_t size,
                                     unsigned char* data, IcfxChangeList** out) = 0;
};

class IcfxAtomicImport : public IUnknown {
 public:
  virtual HRESULT AtomicImportFromFile(BOOL flag, const wchar_t* file, void** out) = 0;
};

class IcfxInternalStorage : public IUnknown {
 public:
  // These 32-bit keys are not interchangeable with cfxID; IcfxClassEx::GetDatabaseClassID yields
  // the class one.
  virtual HRESULT GetObjectByID(int32_t databaseObjectID, IcfxObject** out) = 0;
  virtual HRESULT GetClassByID(int32_t databaseClassID, IcfxClass** out) = 0;
};

class IcfxStorageImport : public IUnknown {
 public:
  // Both results have the same type, so swapped arguments compile unnoticed.
  virtual HRESULT ImportWithChanges(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) = 0;
  virtual HRESULT ImportWithChangesEx(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) = 0;
};
