/*
 * Builds a filter term by term, for calls such as IcfxObject::GetReferenceArrayAsEnum; a further
 * term can only narrow the match, and alternatives need separate queries.
 */
#pragma once
// A query: a conjunction of terms, each comparing one attribute with a value.
#include <cstdint>

#include "source/Common/cfxTypes.h"

inline constexpr IID IID_IcfxQuery = {0x3629fcc1, 0x04b7, 0x11d3, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxQuery2 = {0x6a1e9879, 0xa1d7, 0x461a, {0x8b, 0x9c, 0x50, 0xe4, 0xe4, 0x3c, 0xfb, 0x87}};

class IcfxQuery : public IUnknown {
 public:
  virtual HRESULT AddI32Term(cfxAttributeID id, int32_t value) = 0;
  virtual HRESULT AddU32Term(cfxAttributeID id, uint32_t value) = 0;
  virtual HRESULT AddF64Term(cfxAttributeID id, double value) = 0;
  virtual HRESULT AddStringTerm(cfxAttributeID id, const wchar_t* value) = 0;
  virtual HRESULT AddGuidTerm(cfxAttributeID id, GUID value) = 0;
};

// Deriving from IcfxQuery keeps the inherited slots in place, so a pointer to it serves wherever
// an IcfxQuery is taken.
class IcfxQuery2 : public IcfxQuery {
 public:
  virtual HRESULT AddCaseInsensitiveStringTerm(cfxAttributeID id, const wchar_t* value) = 0;
};
