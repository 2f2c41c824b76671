/*
 * Stands in for the object, class, blob and attribute-description interfaces, with the values kept
 * in one map from attribute ID to Attribute. Tests fill the map directly or through the setters,
 * which go through Set; the value getters go through Get, which fails for an ID with no entry. To
 * learn a declared type, a caller goes from GetClass, which returns the same object, to
 * GetMetaAttribute, which wraps the entry's type in a new FakeMetaAttribute. Blob writes bypass
 * Set and change the entry's bytes directly, so they appear in `calls` but not in `setCalls`.
 * Objects in the map are not counted as held; a getter adds a reference for its caller.
 */
#pragma once
// A test object: attributes in a table, reference counted, acting as its own
// class so that the declared type of each attribute can be asked through
// GetClass, GetMetaAttribute and GetType. Every setter stores into the table
// and records the call in `calls` as text ("SetI32Array(7,[1,2])", GUIDs by
// Name()). Blob attributes hand out a FakeBlob; GetStorage hands out `storage`.
// Operations the tests do not use answer E_NOTIMPL. Live() counts the fakes
// alive, to find missing releases.
#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxMemory.h"
#include "support/GuidCompare.h"

namespace cfxtest {

// A GUID whose Data1 is a capital letter and the rest zero: the test's names.
inline GUID Letter(char letter) { return {static_cast<uint32_t>(letter), 0, 0, {}}; }

// "A" for Letter('A'), "nil", "temp" for all 0xFF bytes, else "?".
inline std::string Name(const GUID& guid) {
  if (zk::qal::GuidEquals(guid, GUID{})) return "nil";
  const GUID temporary = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  if (zk::qal::GuidEquals(guid, temporary)) return "temp";
  // The range check comes first so that the cast to char loses nothing; comparing with a rebuilt
  // Letter then makes sure the other fields are zero. A lower-case letter gives "?".
  if (guid.Data1 >= 'A' && guid.Data1 <= 'Z' && zk::qal::GuidEquals(guid, Letter(static_cast<char>(guid.Data1))))
    return std::string(1, static_cast<char>(guid.Data1));
  return "?";
}

class FakeObject;

// A blob attribute's bytes, read and written in place; with `client` it also
// answers the client blob's interface.
class FakeBlob final : public IcfxClientBlob {
 public:
  // Keeps references to the object's bytes and call list but no count on the object, so the
  // FakeObject must outlive its blobs.
  FakeBlob(std::vector<unsigned char>& bytes, bool client, std::vector<std::string>& calls)
      : bytes_(bytes), client_(client), calls_(calls) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // IUnknown is not among the answers, and the client interface is refused unless the
    // attribute's clientBlob was set when the blob was made.
    if (zk::qal::GuidEquals(iid, IID_IcfxBlob) || (client_ && zk::qal::GuidEquals(iid, IID_IcfxClientBlob)))
      *out = static_cast<IcfxClientBlob*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    // The count is copied first because the member is gone after the delete.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetBytes(uint32_t size, unsigned char* bytes) override { return Store("SetBytes", size, bytes); }
  // Stores just as SetBytes does; only the name in `calls` tells a test which of the two was used.
  HRESULT SetBytesOrClear(uint32_t size, unsigned char* bytes) override {
    return Store("SetBytesOrClear", size, bytes);
  }
  HRESULT GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) override {
    // A capacity of 0 asks for the full size and leaves the buffer alone. Otherwise the size is
    // the number copied: 5 bytes read with capacity 3 give 3 and still S_OK.
    if (capacity == 0) {
      *size = static_cast<uint32_t>(bytes_.size());
      return S_OK;
    }
    uint32_t n = 0;
    for (; n < capacity && n < bytes_.size(); ++n) buffer[n] = bytes_[n];
    *size = n;
    return S_OK;
  }
  HRESULT AppendBytes(uint32_t, unsigned char*) override { return E_NOTIMPL; }

 private:
  HRESULT Store(const char* how, uint32_t size, const unsigned char* bytes) {
    // Replaces the old bytes, so a size of 0 leaves the attribute empty.
    bytes_.assign(bytes, bytes + size);
    // Only the size is recorded, as in "SetBytes(4)"; a test that cares about the content reads
    // the attribute's bytes.
    calls_.push_back(std::string(how) + "(" + std::to_string(size) + ")");
    return S_OK;
  }

  std::vector<unsigned char>& bytes_;
  bool client_;
  std::vector<std::string>& calls_;
  // The first reference belongs to whoever called GetBlob.
  uint32_t references_ = 1;
};

class FakeObject final : public IcfxClass {
 public:
  // Has a slot for each kind of value. The getters do not compare `type` with what is asked, so
  // GetI32 on an entry that only has a string answers S_OK and 0.
  struct Attribute {
    uint32_t type = 0;
    HRESULT getResult = S_OK;  // a failure makes every getter of the attribute fail
    int32_t i32 = 0;
    uint32_t u32 = 0;
    double f64 = 0;
    // Not owned: either text the test keeps alive or, after SetString, the characters of
    // strings[0].
    const wchar_t* string = nullptr;  // null: the getter hands out null
    GUID guid{};
    // Held without a reference, so the test must keep the object alive while the entry names it.
    FakeObject* reference = nullptr;
    std::vector<int32_t> i32s;
    std::vector<uint32_t> u32s;
    std::vector<double> f64s;
    // Holds a string array, and also the copy that SetString makes of its single text.
    std::vector<std::wstring> strings;
    std::vector<FakeObject*> references;
    std::vector<GUID> guids;
    std::vector<unsigned char> bytes;
    bool clientBlob = false;  // the blob also answers IcfxClientBlob
  };

  // The new object has one reference, the creator's, to be given back with Release.
  explicit FakeObject(const GUID& id = {}) : id_(id) { ++LiveCount(); }
  static int Live() { return LiveCount(); }

  // A std::map keeps its entries in place when others are added, which a FakeBlob needs because it
  // refers to the bytes inside one.
  std::map<cfxAttributeID, Attribute> attributes;
  // One entry for each call in call order, so an attribute set twice appears twice.
  std::vector<cfxAttributeID> setCalls;  // attributes changed through a setter
  std::vector<std::string> calls;         // every setter call, as text
  IcfxStorage* storage = nullptr;         // handed out by GetStorage, not owned
  int32_t references() const { return references_; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (zk::qal::GuidEquals(iid, IID_IUnknown) || zk::qal::GuidEquals(iid, IID_IcfxObject) ||
        zk::qal::GuidEquals(iid, IID_IcfxClass)) {
      *out = static_cast<IcfxClass*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
  uint32_t Release() override {
    const int32_t left = --references_;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

  HRESULT GetID(cfxID* out) override {
    *out = id_;
    return S_OK;
  }
  // The caller gets a counted reference to this same object and must release it like any other.
  HRESULT GetClass(IcfxClass** out) override {
    AddRef();
    *out = this;
    return S_OK;
  }
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override;

  HRESULT SetI32(cfxAttributeID id, int32_t v) override {
    Record("SetI32", id, v);
    // Set creates the entry if the ID is new and fixes its declared type, so a test need not
    // prepare an attribute before it is set.
    return Set(id, cfxI32Type, [&](Attribute& a) { a.i32 = v; });
  }
  HRESULT SetU32(cfxAttributeID id, uint32_t v) override {
    Record("SetU32", id, v);
    return Set(id, cfxU32Type, [&](Attribute& a) { a.u32 = v; });
  }
  HRESULT SetF64(cfxAttributeID id, double v) override {
    Record("SetF64", id, v);
    return Set(id, cfxF64Type, [&](Attribute& a) { a.f64 = v; });
  }
  HRESULT SetGuid(cfxAttributeID id, GUID v) override {
    Record("SetGuid", id, Name(v));
    return Set(id, cfxGuidType, [&](Attribute& a) { a.guid = v; });
  }
  HRESULT SetString(cfxAttributeID id, const wchar_t* v) override {
    Record("SetString", id, Narrow(v));
    // The text is copied into strings[0], so the caller's buffer may go away after the call.
    return Set(id, cfxStringType, [&](Attribute& a) { a.strings.assign(1, v); });
  }
  HRESULT SetReference(cfxAttributeID id, IcfxObject* v) override {
    Record("SetReference", id, NameOf(v));
    // The cast needs each object passed in to be a FakeObject. No reference is taken, unlike in
    // GetReference.
    return Set(id, cfxReferenceType, [&](Attribute& a) { a.reference = static_cast<FakeObject*>(v); });
  }
  HRESULT SetI32Array(cfxAttributeID id, uint32_t n, int32_t* b) override {
    return SetArray("SetI32Array", id, cfxI32ArrayType, n, b, &Attribute::i32s, [](int32_t v) { return v; });
  }
  HRESULT SetU32Array(cfxAttributeID id, uint32_t n, uint32_t* b) override {
    return SetArray("SetU32Array", id, cfxU32ArrayType, n, b, &Attribute::u32s, [](uint32_t v) { return v; });
  }
  HRESULT SetF64Array(cfxAttributeID id, uint32_t n, double* b) override {
    return SetArray("SetF64Array", id, cfxF64ArrayType, n, b, &Attribute::f64s, [](double v) { return v; });
  }
  HRESULT SetGuidArray(cfxAttributeID id, uint32_t n, GUID* b) override {
    return SetArray("SetGuidArray", id, cfxGuidArrayType, n, b, &Attribute::guids, [](const GUID& v) { return v; });
  }
  HRESULT SetStringArray(cfxAttributeID id, uint32_t n, wchar_t** b) override {
    // A null element is stored as the text "(null)", the same as Narrow writes into the call
    // record, since a std::wstring cannot hold null.
    return SetArray("SetStringArray", id, cfxStringArrayType, n, b, &Attribute::strings,
                    [](const wchar_t* v) { return std::wstring(v == nullptr ? L"(null)" : v); });
  }
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t n, IcfxObject** b) override {
    return SetArray("SetReferenceArray", id, cfxReferenceArrayType, n, b, &Attribute::references,
                    [](IcfxObject* v) { return static_cast<FakeObject*>(v); });
  }
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override {
    // Each call makes a new blob, but all blobs of one attribute share its bytes, so a write
    // through one is seen by the others.
    return Get(id, [&](Attribute& a) { *out = new FakeBlob(a.bytes, a.clientBlob, calls); });
  }
  HRESULT GetStorage(IcfxStorage** out) override;

  HRESULT GetI32(cfxAttributeID id, int32_t* out) override { return Get(id, [&](Attribute& a) { *out = a.i32; }); }
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override { return Get(id, [&](Attribute& a) { *out = a.u32; }); }
  HRESULT GetF64(cfxAttributeID id, double* out) override { return Get(id, [&](Attribute& a) { *out = a.f64; }); }
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override { return Get(id, [&](Attribute& a) { *out = a.guid; }); }
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override {
    wchar_t* copy = nullptr;
    const HRESULT result = Get(id, [&](Attribute& a) { copy = a.string == nullptr ? nullptr : cfxCopyString(a.string); });
    // On failure the caller's pointer is left as it was; an entry without a string succeeds and
    // hands out null.
    if (SUCCEEDED(result)) *out = copy;
    return result;
  }
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override {
    return Get(id, [&](Attribute& a) {
      // This reference is the caller's to release; the entry itself holds none.
      if (a.reference != nullptr) a.reference->AddRef();
      *out = a.reference;
    });
  }

  HRESULT GetI32Array(cfxAttributeID id, uint32_t n, int32_t* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::i32s); }
  HRESULT GetU32Array(cfxAttributeID id, uint32_t n, uint32_t* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::u32s); }
  HRESULT GetF64Array(cfxAttributeID id, uint32_t n, double* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::f64s); }
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t n, GUID* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::guids); }
  HRESULT GetStringArray(cfxAttributeID id, uint32_t n, wchar_t** b, uint32_t* c) override {
    // Each element handed out is a separate cfxCopyString copy, made only for those that fit the
    // buffer.
    return Array(id, n, b, c, &Attribute::strings, [](const std::wstring& s) { return cfxCopyString(s.c_str()); });
  }
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t n, IcfxObject** b, uint32_t* c) override {
    return Array(id, n, b, c, &Attribute::references, [](FakeObject* o) -> IcfxObject* {
      // Runs only for elements that are copied out, so the references added match the non-null
      // pointers the caller receives.
      if (o != nullptr) o->AddRef();
      return o;
    });
  }

  // Not used by the tests.
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }
  HRESULT Check(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Commit(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT EnumAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override { return E_NOTIMPL; }
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT Clone(BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetAccess(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetAccess(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetBaseClass(IcfxClass**) override { return E_NOTIMPL; }
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }

 private:
  // Private, so a FakeObject cannot live on the stack or be deleted from outside: it goes with its
  // last Release, and Live() counts on that.
  ~FakeObject() { --LiveCount(); }
  static int& LiveCount() {
    // A static inside an inline member function is one variable for the whole program, so all
    // sources that include this header share the count.
    static int live = 0;
    return live;
  }

  static std::string Narrow(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    std::string narrow;
    for (; *text != L'\0'; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
  }
  static std::string NameOf(IcfxObject* object) {
    if (object == nullptr) return "null";
    cfxID id;
    // The name comes from the object's ID, so objects whose ID is not a capital letter are
    // recorded as "nil", "temp" or "?".
    object->GetID(&id);
    return Name(id);
  }
  // The overloads let Record and SetArray write any stored kind of value with the same code.
  static std::string Text(int32_t v) { return std::to_string(v); }
  static std::string Text(uint32_t v) { return std::to_string(v); }
  static std::string Text(double v) {
    std::ostringstream text;
    // The stream drops trailing zeros and keeps six significant digits: 1.0 is recorded as "1" and
    // 0.5 as "0.5", where std::to_string would give "1.000000". Expected texts must follow this
    // form.
    text << v;
    return text.str();
  }
  static std::string Text(const std::string& v) { return v; }
  static std::string Text(const GUID& v) { return Name(v); }
  static std::string Text(const wchar_t* v) { return Narrow(v); }
  static std::string Text(IcfxObject* v) { return NameOf(v); }
  template <class V>
  void Record(const char* setter, cfxAttributeID id, const V& value) {
    // SetI32(7, -2) is recorded as "SetI32(7,-2)", with no space after the comma.
    calls.push_back(std::string(setter) + "(" + std::to_string(id) + "," + Text(value) + ")");
  }
  template <class Element, class Item, class Convert>
  HRESULT SetArray(const char* setter, cfxAttributeID id, uint32_t type, uint32_t n, Element* items,
                   std::vector<Item> Attribute::*field, Convert convert) {
    // The text and the stored values are built in the same pass. With n of 0 the items are not
    // touched, the text is "SetI32Array(7,[])" and the stored array becomes empty.
    std::string text = std::string(setter) + "(" + std::to_string(id) + ",[";
    std::vector<Item> stored;
    for (uint32_t i = 0; i < n; ++i) {
      text += (i == 0 ? "" : ",") + Text(items[i]);
      stored.push_back(convert(items[i]));
    }
    calls.push_back(text + "])");
    // The whole array replaces the old one; nothing is appended.
    return Set(id, type, [&](Attribute& a) { a.*field = stored; });
  }

  template <class F>
  HRESULT Set(cfxAttributeID id, uint32_t type, F&& store) {
    // The index operator adds a default entry for an unknown ID; an existing one keeps its other
    // slots and its getResult.
    Attribute& a = attributes[id];
    a.type = type;
    store(a);
    // Must follow store, which may move the characters of strings[0]. GetString reads only
    // `string`, so without this line it would miss the new text.
    if (type == cfxStringType) a.string = a.strings[0].c_str();
    setCalls.push_back(id);
    return S_OK;
  }
  template <class F>
  HRESULT Get(cfxAttributeID id, F&& read) {
    auto found = attributes.find(id);
    // An ID with no entry gives this code from each getter and from GetMetaAttribute, so callers
    // see one answer for a missing attribute.
    if (found == attributes.end()) return static_cast<HRESULT>(0x80040305u);
    // Only failure codes take effect; any success code set here still ends in S_OK after the read.
    if (FAILED(found->second.getResult)) return found->second.getResult;
    read(found->second);
    return S_OK;
  }
  template <class Element, class Item, class Convert>
  HRESULT Array(cfxAttributeID id, uint32_t capacity, Element* buffer, uint32_t* count,
                std::vector<Item> Attribute::*items, Convert convert) {
    return Get(id, [&](Attribute& a) {
      const std::vector<Item>& all = a.*items;
      // Asking with capacity 0 is the only way to learn the full length. With 3 items and capacity
      // 2, two are written, the count is 2 and the result is S_OK, with no sign that one was left
      // out.
      if (capacity == 0) {
        *count = static_cast<uint32_t>(all.size());
        return;
      }
      uint32_t n = 0;
      for (; n < capacity && n < all.size(); ++n) buffer[n] = convert(all[n]);
      *count = n;
    });
  }
  template <class Element>
  HRESULT Array(cfxAttributeID id, uint32_t capacity, Element* buffer, uint32_t* count,
                std::vector<Element> Attribute::*items) {
    // For elements handed out as they are stored, so the copying loop exists once.
    return Array(id, capacity, buffer, count, items, [](const Element& e) { return e; });
  }

  GUID id_;
  // Change lists on two threads may hold the same object.
  std::atomic<int32_t> references_{1};
};

// The description of one attribute: only its type.
class FakeMetaAttribute final : public IcfxMetaAttribute {
 public:
  explicit FakeMetaAttribute(uint32_t type) : type_(type) {}
  // Refuses every interface, so callers can use only the pointer they got from GetMetaAttribute.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetID(cfxAttributeID*) override { return E_NOTIMPL; }
  HRESULT GetName(wchar_t**) override { return E_NOTIMPL; }
  // Returns the type as it was when this description was made; a later setter on the attribute
  // does not change it.
  HRESULT GetType(uint32_t* out) override {
    *out = type_;
    return S_OK;
  }
  HRESULT GetFlags(uint32_t*) override { return E_NOTIMPL; }

 private:
  uint32_t type_;
  uint32_t references_ = 1;
};

inline HRESULT FakeObject::GetStorage(IcfxStorage** out) {
  if (storage == nullptr) return E_FAIL;
  // The added reference is the caller's; the object itself holds none on the storage.
  storage->AddRef();
  *out = storage;
  return S_OK;
}

// Defined down here because it needs the complete FakeMetaAttribute. It does not look at
// getResult, so the type can still be asked of an attribute whose getters fail.
inline HRESULT FakeObject::GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  auto found = attributes.find(id);
  if (found == attributes.end()) return static_cast<HRESULT>(0x80040305u);
  *out = new FakeMetaAttribute(found->second.type);
  return S_OK;
}

}  // namespace cfxtest
