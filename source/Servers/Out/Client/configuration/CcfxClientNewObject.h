#pragma once
// New-object proxies: objects this client has created and not yet committed.
// The configuration makes them (CcfxClientConfigurationCreate.cpp) as
// CZKComObject<CcfxClientNewRootObject> or <CcfxClientNewChildObject>, fills
// their values itself and keeps them in its cache, its pending change list and
// its new-object list.
//
// A reference value that is temporary (the all-ones ID) or a reference array
// that is temporary (count 0xFFFFFFFF) stands for objects not made yet: the
// first read or change of it makes them, as copies of template objects, and
// stores their IDs. A root's templates are what its class's reference values
// name; a child's are what its own template references. Each child records
// the path (attribute, index; -1 for a single reference) from its root.
//
// Kept true:
// - expansion runs under the configuration's lock, only while the creation is
//   not completed; after Complete the proxy is an object proxy;
// - an operation of the wrong kind for the held value answers
//   CFX_E_TYPEMISMATCH and makes nothing;
// - an expansion that fails keeps the value temporary (the next access tries
//   again) and withdraws the children it had made; a template that is
//   missing makes the value nil, or an empty array;
// - a template met again below itself (templates referencing each other) is
//   referenced as it is, not copied, so expansion always ends;
// - until completed, the proxy is never reloaded from the service.
#include <cstdint>
#include <vector>

#include "source/Common/cfxChangeRecords.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

class CcfxClientClass;
class CcfxClientConfiguration;
class CcfxClientNewRootObject;

class CcfxClientNewObject : public CcfxClientObject {
 public:
  // Marks the creation complete (a child also lets go of its template).
  virtual void Complete();
  bool IsCompleted() const { return completed_.load(); }
  // Reads every temporary reference and reference array once, so each makes
  // its children; the first failure. The configuration's completion pass.
  HRESULT ResolveTemporaryReferences() { return LoadAllReferences(); }

  // ---- Operations that first expand a temporary value
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) override;
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;

 protected:
  CcfxClientNewObject() = default;

  // The common part of the subclasses' Initialize.
  HRESULT InitializeNew(CcfxClientConfiguration* configuration, const cfxID& id, const cfxID& classID);

  // Makes the temporary value `id` real: the children (or nil) it stands
  // for. A single reference's child with a reference for the caller in *out
  // (null for none); S_FALSE when there is no template.
  virtual HRESULT LazilyGetReference(cfxAttributeID id, const cfxID& classFilter, IcfxObject** out) = 0;
  // An array's children: the first `size` into `buffer` (when given) with a
  // reference each, *count the number placed (all when size is 0).
  virtual HRESULT LazilyGetReferenceArray(cfxAttributeID id, uint32_t size, const cfxID& classFilter,
                                          IcfxObject** buffer, uint32_t* count) = 0;

  // One child per template, with path `base` + (id, i), stored as the
  // array's value. Releases the templates. On failure the children made are
  // withdrawn and the value stays temporary.
  HRESULT MakeChildren(cfxAttributeID id, CcfxClientNewRootObject& root, const std::vector<cfxChildPathEntry>& base,
                       std::vector<CcfxClientObject*>& templates, uint32_t size, IcfxObject** buffer, uint32_t* count,
                       const char* signature);
  // One child of `tmpl` with path `base` + (id, -1), stored as the reference
  // value; the child with a reference for the caller.
  HRESULT MakeChild(cfxAttributeID id, CcfxClientNewRootObject& root, const std::vector<cfxChildPathEntry>& base,
                    CcfxClientObject& tmpl, IcfxObject** out, const char* signature);
  // No template: the value becomes nil (a reference) or empty (an array).
  HRESULT StoreNone(cfxAttributeID id, cfxAttributeType kind);
  // True when `tmpl` made this object or one above it: copying it again
  // would repeat the same levels for ever, so it is referenced instead.
  bool Repeats(const cfxID& tmpl) const;
  // The child's templates: this object's, then its own.
  HRESULT Inherit(CcfxClientNewObject& child, const cfxID& tmpl, const char* signature);

  CcfxClientConfiguration* configuration_ = nullptr;  // the host; not counted
  // The templates this object and the objects above it were copied from
  // (none for a root).
  std::vector<cfxID> lineage_;

 private:
  enum class Held { kOther, kMismatch, kTemporary };
  // What the held value of `id` asks of an operation on `kind`. Under the lock.
  Held Inspect(cfxAttributeID id, cfxAttributeType kind);
  // For an operation that changes or enumerates: the expansion first when the
  // value is temporary; then `operation`.
  template <class Operation>
  HRESULT AfterExpansion(cfxAttributeID id, cfxAttributeType kind, Operation&& operation);

  std::atomic<bool> completed_{false};
};

class CcfxClientNewRootObject : public CcfxClientNewObject {
 public:
  // `withChildren` clear: temporary values are never expanded.
  HRESULT Initialize(CcfxClientConfiguration* configuration, const cfxID& id, CcfxClientClass& objectClass,
                     BOOL withChildren);

 protected:
  CcfxClientNewRootObject() = default;
  HRESULT LazilyGetReference(cfxAttributeID id, const cfxID& classFilter, IcfxObject** out) override;
  HRESULT LazilyGetReferenceArray(cfxAttributeID id, uint32_t size, const cfxID& classFilter, IcfxObject** buffer,
                                  uint32_t* count) override;

 private:
  bool withChildren_ = false;
};

class CcfxClientNewChildObject : public CcfxClientNewObject {
 public:
  // Copies the path; holds one reference on the template and on the root
  // until completed (a root withdrawn first must not leave it dangling).
  HRESULT Initialize(CcfxClientConfiguration* configuration, const cfxID& id, CcfxClientClass& objectClass,
                     CcfxClientNewRootObject& root, uint32_t pathCount, const cfxChildPathEntry* path,
                     CcfxClientObject& tmpl);
  void Complete() override;
  const std::vector<cfxChildPathEntry>& Path() const { return path_; }
  CcfxClientNewRootObject* Root() const { return root_; }

  ~CcfxClientNewChildObject() override;

 protected:
  CcfxClientNewChildObject() = default;
  HRESULT LazilyGetReference(cfxAttributeID id, const cfxID& classFilter, IcfxObject** out) override;
  HRESULT LazilyGetReferenceArray(cfxAttributeID id, uint32_t size, const cfxID& classFilter, IcfxObject** buffer,
                                  uint32_t* count) override;

 private:
  void LetGoOfTemplate();

  CcfxClientNewRootObject* root_ = nullptr;  // one reference until completed
  std::vector<cfxChildPathEntry> path_;
  CcfxClientObject* template_ = nullptr;  // one reference until completed
};
