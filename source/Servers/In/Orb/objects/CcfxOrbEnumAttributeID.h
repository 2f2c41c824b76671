#pragma once
// Enumerators of a class's attributes over the member chain of its metaclass,
// in chain order (inherited members included). Members the engine adds to
// every record are never listed; IDs come out in their external form.
//
// CcfxOrbEnumAttributeID with filter 1 lists only the attributes objects show
// (a stored object's), with filter 0 class-level ones too (a class's).
// CcfxOrbEnumMetaAttributeID lists only the attributes the class introduces:
// those whose tag its direct parent's metaclass does not have.
//
// Next with count 0 reports in fetched how many elements are still to come;
// Skip answers S_OK when every requested element was skipped, S_FALSE when the
// end came first. Each step, Next, Reset and Clone hold the database mutex.
// Member chains live for the process; the enumerators hold neither class nor
// metaclass.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "zk/qal/AtomicInteger.h"

class COrbMember;
class COrbMetaClass;

inline constexpr IID IID_CcfxOrbEnumAttributeID = {0x95f48674, 0x9d2a, 0x11d3, {0xaa, 0x06, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxOrbEnumAttributeID : public IcfxEnumAttributeID {
 public:
  // Count 1; the cursor at first, which Reset returns to.
  CcfxOrbEnumAttributeID(COrbMember* first, int32_t instanceFilter) noexcept
      : first_(first), cursor_(first), filter_(instanceFilter) {}
  CcfxOrbEnumAttributeID(const CcfxOrbEnumAttributeID&) = delete;
  CcfxOrbEnumAttributeID& operator=(const CcfxOrbEnumAttributeID&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumAttributeID** out) override;

 protected:
  virtual ~CcfxOrbEnumAttributeID() = default;
  // Whether the enumerator lists member.
  virtual bool Shows(const COrbMember* member) const;
  // One element: 0 with id set, 1 at the end.
  int32_t Step(cfxAttributeID& id);

  COrbMember* first_;
  COrbMember* cursor_;
  int32_t filter_;

 private:
  zk::qal::AtomicInteger references_{1};
};

class CcfxOrbEnumMetaAttributeID final : public CcfxOrbEnumAttributeID {
 public:
  // parent: the metaclass of the class's direct parent (never null; a root
  // class's parent has no members).
  CcfxOrbEnumMetaAttributeID(COrbMetaClass* parent, COrbMember* first) noexcept
      : CcfxOrbEnumAttributeID(first, 0), parent_(parent) {}

  HRESULT Clone(IcfxEnumAttributeID** out) override;

 private:
  ~CcfxOrbEnumMetaAttributeID() override = default;
  bool Shows(const COrbMember* member) const override;

  COrbMetaClass* parent_;
};
