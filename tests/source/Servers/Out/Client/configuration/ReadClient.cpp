// A client program that reads the whole configuration ReadConfiguration.h
// describes through libcfx, as an application does, and checks every value
// against the model:
//
//   cfxtest_read_client COUNT IDS_FILE
//
// Objects by ID (one at a time and in batches) and by class; every value type,
// the i32/u32 exchange, the class's value for an attribute the object lacks,
// a missing attribute; lazy references and reference arrays over removed
// targets; blobs; classes with their names, ancestors and meta-attributes;
// enumerations of all objects, of a class with and without its subclasses, and
// of queries with a term (a case-insensitive one included). Each failed check
// prints "fail <what>"; the last line is "done <objects read> <enumerated>".
// Exit status 0 when every check held.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Stub/cfx.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"

namespace {

using namespace readtest;

// Failed checks by what failed: how often, and the first detail.
std::map<std::string, std::pair<uint32_t, std::string>> g_failures;

// Only the first detail of each check is kept, together with a count, so a fault that repeats over
// thousands of objects gives one line of output and not thousands.
void Fail(const std::string& what, const std::string& detail = std::string()) {
  auto& entry = g_failures[what];
  if (entry.first++ == 0) entry.second = detail;
}

template <typename T>
std::string Shown(const T& value) {
  // Result codes, counts and booleans take this branch, so a failed true/false check shows
  // 0x00000000. Pointers, strings, vectors and doubles yield an empty text, and for those the name
  // of the check and the object have to tell the story.
  if constexpr (std::is_integral_v<T>) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
  } else {
    return std::string();
  }
}

// `what` names the check; `at` the object it was made on.
template <typename T, typename U>
void Expect(const T& got, const U& wanted, const std::string& what, const std::string& at = std::string()) {
  // A failed check is recorded and the run goes on, so callers must still guard against null
  // pointers themselves before they use what a failed call should have delivered.
  if (!(got == wanted)) Fail(what, at + " got " + Shown(got));
}

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Orders IDs by their raw bytes. The order has no meaning beyond being a consistent one, which is
// what the map and the set below need of a key.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Cuts each wide character down to one char, which keeps ASCII names such as "Read Leaf" intact
// but not other text. A null pointer gives an empty string, so a failed GetName shows up as a
// wrong name.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* c = text; c != nullptr && *c != L'\0'; ++c) out += static_cast<char>(*c);
  return out;
}

// Holds the IDs in model order: position i in ids_ is the object whose values ValueI32(i) and its
// siblings predict. Every check goes from an index to an ID to read, or from an ID back to an
// index through index_ to compare with the model.
class Reader {
 public:
  // The count is taken from ids_ and not from the parameter, which has been moved from by then.
  // The configuration gets no AddRef here, so the caller must keep it alive for as long as the
  // reader is used.
  Reader(IcfxConfiguration* configuration, std::vector<cfxID> ids)
      : c_(configuration), ids_(std::move(ids)), count_(static_cast<uint32_t>(ids_.size())) {
    for (uint32_t i = 0; i < count_; ++i) index_[ids_[i]] = i;
  }

  // The index of an ID of the set, or count_.
  uint32_t IndexOf(const cfxID& id) const {
    // An unknown ID becomes count_, an index no object has. Lists built from it therefore differ
    // from the model's, and a foreign object is reported without a check of its own.
    const auto found = index_.find(id);
    return found != index_.end() ? found->second : count_;
  }

  // Reads one attribute of each type and compares it with the model for index i. It borrows the
  // object: the caller releases it afterwards.
  void CheckObject(IcfxObject* object, uint32_t i) {
    const std::string at = " object " + std::to_string(i);
    cfxID id{};
    Expect(object->GetID(&id), S_OK, "GetID", at);
    Expect(Same(id, ids_[i]), true, "its ID", at);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    double f64 = 0;
    GUID guid{};
    Expect(object->GetI32(kI32, &i32), S_OK, "GetI32", at);
    Expect(i32, ValueI32(i), "the i32", at);
    // Reads the same attribute through the unsigned getter. The bits must come back unchanged, so
    // a stored -1 would have to read as 0xFFFFFFFF.
    Expect(object->GetU32(kI32, &u32), S_OK, "GetU32 of the i32", at);
    Expect(u32, static_cast<uint32_t>(ValueI32(i)), "the i32 read as u32", at);
    Expect(object->GetU32(kU32, &u32), S_OK, "GetU32", at);
    Expect(u32, ValueU32(i), "the u32", at);
    Expect(object->GetF64(kF64, &f64), S_OK, "GetF64", at);
    Expect(f64, ValueF64(i), "the f64", at);
    Expect(object->GetGuid(kGuid, &guid), S_OK, "GetGuid", at);
    Expect(Same(guid, ValueGuid(i)), true, "the GUID", at);
    wchar_t* text = nullptr;
    Expect(object->GetString(kString, &text), S_OK, "GetString", at);
    // A null pointer is replaced by "?" because a wstring can't be built from null. The text is
    // copied into the wstring for the comparison before cfxFree gives the buffer back.
    Expect(std::wstring(text != nullptr ? text : L"?"), ValueString(i), "the string", at);
    cfxFree(text);
    // The class's value where the object has none; an attribute nobody has.
    Expect(object->GetU32(kClassOnlyU32, &u32), S_OK, "GetU32 of the class's attribute", at);
    // In the read dictionary InitializeInstance sets this field on the class object and zeroes it
    // on instances, so reading 0 here would mean the instance's own field was handed out.
    Expect(u32, kClassOnlyValue, "the class's value", at);
    Expect(object->GetU32(0x58C00777, &u32), CFX_E_NOATTRIBUTE, "a missing attribute", at);
    CheckArrays(object, i, at);
    if (HasBlob(i)) CheckBlob(object, i, at);
  }

  void CheckArrays(IcfxObject* object, uint32_t i, const std::string& at) {
    uint32_t n = 0;
    int32_t i32s[8] = {};
    Expect(object->GetI32Array(kI32Array, 8, i32s, &n), S_OK, "GetI32Array", at);
    // Only the first n elements are compared, n being what the call reported, so a wrong length
    // fails just as a wrong element does.
    Expect(std::vector<int32_t>(i32s, i32s + n), ValueI32Array(i), "the i32 array", at);
    uint32_t u32s[8] = {};
    Expect(object->GetU32Array(kU32Array, 8, u32s, &n), S_OK, "GetU32Array", at);
    Expect(std::vector<uint32_t>(u32s, u32s + n), ValueU32Array(i), "the u32 array", at);
    double f64s[8] = {};
    Expect(object->GetF64Array(kF64Array, 8, f64s, &n), S_OK, "GetF64Array", at);
    Expect(std::vector<double>(f64s, f64s + n), ValueF64Array(i), "the f64 array", at);
    GUID guids[8] = {};
    Expect(object->GetGuidArray(kGuidArray, 8, guids, &n), S_OK, "GetGuidArray", at);
    const std::vector<GUID> wanted = ValueGuidArray(i);
    // The length is compared first, and memcmp runs only when it matches, so it never reads past
    // the end of the model's vector.
    Expect(n == wanted.size() && std::memcmp(guids, wanted.data(), n * sizeof(GUID)) == 0, true, "the GUID array", at);
    // Into a larger buffer (fewer than asked) and a smaller one.
    wchar_t* strings[8] = {};
    Expect(object->GetStringArray(kStringArray, 8, strings, &n), S_FALSE, "GetStringArray", at);
    std::vector<std::wstring> got;
    // The loop is bounded by the buffer as well as by n. Each string is an allocation of its own
    // and is freed one by one after it has been copied.
    for (uint32_t k = 0; k < n && k < 8; ++k) {
      got.push_back(strings[k] != nullptr ? strings[k] : L"?");
      cfxFree(strings[k]);
    }
    Expect(got, ValueStringArray(i), "the string array", at);
    // The buffer is now shorter than the array, so it gets filled and the expected answer is S_OK,
    // where the call above expects S_FALSE.
    Expect(object->GetStringArray(kStringArray, 2, strings, &n), S_OK, "GetStringArray of two", at);
    for (uint32_t k = 0; k < n && k < 2; ++k) {
      Expect(std::wstring(strings[k] != nullptr ? strings[k] : L"?"), ValueStringArray(i)[k], "the first two strings",
             at);
      cfxFree(strings[k]);
    }
  }

  void CheckBlob(IcfxObject* object, uint32_t i, const std::string& at) {
    IcfxBlob* blob = nullptr;
    Expect(object->GetBlob(kBlob, &blob), S_OK, "GetBlob", at);
    if (blob == nullptr) return;
    const std::vector<unsigned char> wanted = ValueBlob(i);
    uint32_t size = 0;
    // A null buffer asks for the size alone; the second call below fetches the bytes.
    Expect(blob->GetBytes(0, nullptr, &size), S_OK, "the blob's size", at);
    Expect(size, static_cast<uint32_t>(wanted.size()), "its size", at);
    // The buffer is eight bytes longer than the model's value, so a blob that is too long can show
    // its extra bytes. With a model of 10 bytes the buffer has 18; an answer of 12 leaves 12 after
    // the resize, and the comparison fails.
    std::vector<unsigned char> bytes(wanted.size() + 8, 0);
    Expect(blob->GetBytes(static_cast<uint32_t>(bytes.size()), bytes.data(), &size), S_OK, "GetBytes", at);
    bytes.resize(size);
    Expect(bytes, wanted, "the blob's bytes", at);
    blob->Release();
  }

  // Follows the single reference and the reference array of object i. Each object handed out
  // carries a reference that is released here, whichever branch was taken.
  void CheckReferences(IcfxObject* object, uint32_t i) {
    const std::string at = " object " + std::to_string(i);
    const uint32_t target = ReferenceTarget(i, count_);
    IcfxObject* referenced = nullptr;
    const HRESULT got = object->GetReference(kReference, &referenced);
    if (IsRemoved(target)) {
      cfxID id{};
      if (referenced != nullptr) referenced->GetID(&id);
      // Only the result code is checked. Whether an object came along, and which one, goes into
      // the detail for whoever reads the failure.
      Expect(got, S_FALSE, "a reference to a removed object", at + " index " + std::to_string(IndexOf(id)) +
                                                                  (referenced == nullptr ? " null" : " object"));
    } else {
      cfxID id{};
      Expect(got, S_OK, "GetReference", at);
      if (referenced != nullptr) referenced->GetID(&id);
      // If no object came back, id is still all zero and the comparison reports it.
      Expect(Same(id, ids_[target]), true, "the referenced ID", at);
    }
    if (referenced != nullptr) referenced->Release();
    // Every target there, the removed ones left out.
    IcfxObject* targets[kReferenceArrayLength] = {};
    uint32_t n = 0;
    const HRESULT array = object->GetReferenceArray(kReferenceArray, kReferenceArrayLength, targets, &n);
    // Both lists keep the array's order, so the remaining targets must come back in their original
    // sequence, not merely as the same set.
    std::vector<uint32_t> wanted, seen;
    for (uint32_t k = 0; k < kReferenceArrayLength; ++k)
      if (!IsRemoved(ArrayTarget(i, k, count_))) wanted.push_back(ArrayTarget(i, k, count_));
    for (uint32_t k = 0; k < n; ++k) {
      cfxID id{};
      targets[k]->GetID(&id);
      seen.push_back(IndexOf(id));
      targets[k]->Release();
    }
    // The storage drops a removed object from the arrays that name it: fewer
    // than asked.
    Expect(array, wanted.size() == kReferenceArrayLength ? S_OK : S_FALSE, "GetReferenceArray", at);
    Expect(seen, wanted, "the reference array's targets", at);
  }

  // Objects 0..48 and the tail one by one, the rest in batches of 50 that
  // begin with a removed object (answered with a null first entry).
  uint32_t ReadAll() {
    // With 120 IDs, 0 to 48 are read singly, 49 to 98 form one batch, and 99 to 119 are the tail,
    // since 99 + 50 exceeds 120. The checks after the loops use ids_[5] and ids_[49], so the set
    // must hold at least 50 IDs.
    uint32_t read = 0;
    const auto single = [&](uint32_t i) {
      IcfxObject* object = nullptr;
      Expect(c_->GetObject(ids_[i], &object), S_OK, "GetObject", " object " + std::to_string(i));
      if (object == nullptr) return;
      CheckObject(object, i);
      CheckReferences(object, i);
      object->Release();
      // Counts objects received, whether or not their values were right. The total goes into the
      // "done" line.
      ++read;
    };
    for (uint32_t i = 0; i < 49 && i < count_; ++i) single(i);
    constexpr uint32_t kBatch = 50;
    uint32_t start = 49;
    for (; start + kBatch <= count_; start += kBatch) {
      IcfxObject* objects[kBatch] = {};
      // The call is expected to answer S_OK although one of its objects is missing; the gap shows
      // only as a null entry.
      Expect(c_->GetObjects(kBatch, &ids_[start], objects), S_OK, "GetObjects", " from " + std::to_string(start));
      Expect(objects[0], nullptr, "the removed first of a batch");
      for (uint32_t k = 1; k < kBatch; ++k) {
        if (objects[k] == nullptr) {
          Fail("an object of a batch", " object " + std::to_string(start + k));
          continue;
        }
        CheckObject(objects[k], start + k);
        // Follows references for a sample only. A batch starts at an index ending in 9, so this
        // picks k = 9, 19, 29, 39 and 49: objects 58, 68, 78, 88 and 98 of the first batch.
        if ((start + k) % 10 == 8) CheckReferences(objects[k], start + k);
        objects[k]->Release();
        ++read;
      }
    }
    for (uint32_t i = start; i < count_; ++i)
      if (!IsRemoved(i)) single(i);
    // Again: a missing one, and one by its class.
    IcfxObject* object = nullptr;
    Expect(c_->GetObject(ids_[49], &object), CFX_E_NOOBJECT, "a removed object");
    IcfxFastStorage* fast = nullptr;
    Expect(c_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)), S_OK, "the fast storage");
    if (fast != nullptr) {
      // This object was already read and counted above, so read isn't increased again.
      Expect(fast->GetObject(ids_[5], ClassOf(5), &object), S_OK, "GetObject by class");
      if (object != nullptr) {
        CheckObject(object, 5);
        object->Release();
      }
      fast->Release();
    }
    return read;
  }

  void CheckClasses() {
    IcfxClass* leaf = nullptr;
    Expect(c_->GetClass(kLeafClass, &leaf), S_OK, "GetClass of the leaf");
    if (leaf == nullptr) return;
    const char* chain[] = {"Read Leaf", "Read Sub Item", "Read Item", "Device", "Displayed", "Managed", "Configured"};
    IcfxClass* at = leaf;
    // The walk releases each class it leaves, so it needs a reference of its own; leaf is still
    // used after the loop.
    at->AddRef();
    for (const char* name : chain) {
      if (at == nullptr) {
        Fail(std::string("the ancestor ") + name);
        break;
      }
      wchar_t* text = nullptr;
      Expect(at->GetName(&text), S_OK, std::string("GetName of ") + name);
      Expect(Narrow(text), std::string(name), std::string("the name of ") + name);
      cfxFree(text);
      IcfxClass* base = nullptr;
      // The base is fetched before the current class is released. A null base means the chain has
      // ended: too early if names remain, which the loop reports, and rightly after "Configured".
      at->GetBaseClass(&base);
      at->Release();
      at = base;
    }
    if (at != nullptr) {
      Fail("a class above the root");
      at->Release();
    }
    // The index of the first listed class the leaf is, or S_FALSE and -1.
    cfxID kinds[] = {kPCIBusClass, kLeafClass, kItemClass};
    // Starts at 7, a value none of the checks expects, so a call that leaves it untouched is
    // noticed.
    int32_t is = 7;
    Expect(leaf->IsType(3, kinds, &is), S_OK, "IsType with its own class");
    Expect(is, 1, "the index of its own class");
    // The list passed starts at kinds[2] and has one entry, so the index expected is 0, counted
    // from the pointer given and not from the whole array.
    Expect(leaf->IsType(1, &kinds[2], &is), S_OK, "IsType with its grandparent");
    Expect(is, 0, "the index of its grandparent");
    Expect(leaf->IsType(1, &kinds[0], &is), S_FALSE, "IsType with an unrelated class");
    Expect(is, -1, "no index for an unrelated class");
    IcfxMetaAttribute* meta = nullptr;
    // The leaf declares no attributes itself; F64 comes from "Read Item", two levels up.
    Expect(leaf->GetMetaAttribute(kF64, &meta), S_OK, "an inherited meta-attribute");
    if (meta != nullptr) {
      wchar_t* name = nullptr;
      uint32_t type = 0;
      Expect(meta->GetName(&name), S_OK, "its name");
      Expect(Narrow(name), std::string("F64"), "the meta-attribute's name");
      cfxFree(name);
      Expect(meta->GetType(&type), S_OK, "its type");
      Expect(type, static_cast<uint32_t>(cfxF64Type), "the meta-attribute's type");
      meta->Release();
    }
    // The class that declares them lists them.
    IcfxClass* item = nullptr;
    Expect(c_->GetClass(kItemClass, &item), S_OK, "GetClass of the item");
    IcfxEnumAttributeID* metas = nullptr;
    if (item != nullptr) Expect(item->EnumMetaAttributes(&metas), S_OK, "EnumMetaAttributes");
    if (metas != nullptr) {
      std::set<cfxAttributeID> seen;
      // The loop below accepts any success code and stops at an empty batch, so a short last batch
      // answered with S_FALSE is still collected.
      cfxAttributeID batch[16];
      uint32_t n = 0;
      while (SUCCEEDED(metas->Next(16, batch, &n)) && n > 0) seen.insert(batch, batch + n);
      // Checks that each of these is listed; further attributes in the enumeration are not treated
      // as a failure.
      for (cfxAttributeID id : {kI32, kU32, kF64, kString, kReference, kGuid, kBlob, kI32Array, kU32Array, kF64Array,
                                kStringArray, kReferenceArray, kGuidArray})
        Expect(seen.count(id), 1u, "a meta-attribute listed", " " + std::to_string(id));
      metas->Release();
    }
    if (item != nullptr) item->Release();
    uint32_t value = 0;
    Expect(leaf->GetU32(kClassOnlyU32, &value), S_OK, "the class's own value");
    Expect(value, kClassOnlyValue, "the class's value");
    leaf->Release();
  }

  // The objects a query hands out, each once, as indices.
  std::vector<uint32_t> Enumerate(IcfxQuery* query) {
    std::vector<uint32_t> out;
    IcfxFastStorage* fast = nullptr;
    // Gives up with an empty list, which the caller's comparison with a non-empty model then
    // reports.
    if (c_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)) != S_OK) return out;
    IcfxEnumObject* objects = nullptr;
    Expect(fast->EnumObjects(query, &objects), S_OK, "EnumObjects");
    fast->Release();
    if (objects == nullptr) return out;
    std::set<cfxID, GuidLess> seen;
    IcfxObject* batch[1000];
    for (;;) {
      uint32_t n = 0;
      const HRESULT result = objects->Next(1000, batch, &n);
      // The batch is processed before the result is looked at, because the last objects may arrive
      // together with a result other than S_OK.
      for (uint32_t k = 0; k < n; ++k) {
        cfxID id{};
        batch[k]->GetID(&id);
        // A repeated object is still added to the list, so the comparison with the model fails as
        // well.
        if (!seen.insert(id).second) Fail("an object handed out twice");
        out.push_back(IndexOf(id));
        batch[k]->Release();
      }
      if (result != S_OK || n == 0) break;
    }
    objects->Release();
    // The order in which objects are handed out is not checked. Sorting makes the list comparable
    // with the model, which is in ascending order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same through the storage's ID enumeration.
  std::vector<uint32_t> EnumerateIds(IcfxQuery* query) {
    std::vector<uint32_t> out;
    IcfxEnumID* ids = nullptr;
    Expect(c_->EnumObjects(query, &ids), S_OK, "EnumObjects of IDs");
    if (ids == nullptr) return out;
    cfxID batch[1000];
    for (;;) {
      uint32_t n = 0;
      const HRESULT result = ids->Next(1000, batch, &n);
      // IDs are plain values with nothing to release. A duplicate needs no separate check, since
      // it remains in the sorted list and makes it differ from the model.
      for (uint32_t k = 0; k < n; ++k) out.push_back(IndexOf(batch[k]));
      if (result != S_OK || n == 0) break;
    }
    ids->Release();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Lists the indices that weren't removed and that keep accepts, in ascending order. As keep is a
  // plain function pointer, the lambdas passed in can't capture anything.
  std::vector<uint32_t> Model(bool (*keep)(uint32_t)) const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count_; ++i)
      if (!IsRemoved(i) && keep(i)) out.push_back(i);
    return out;
  }

  // The caller owns the query and must release it. A failure is recorded here and null returned,
  // so callers only skip their check.
  IcfxQuery* Query(const cfxID& klass, BOOL subclasses) {
    IcfxQuery* query = nullptr;
    Expect(c_->CreateObjectQuery(klass, subclasses, 0, &query), S_OK, "CreateObjectQuery");
    return query;
  }

  uint32_t CheckEnumerations() {
    const std::vector<uint32_t> all = Enumerate(nullptr);
    Expect(all, Model([](uint32_t) { return true; }), "the enumeration of all objects");
    IcfxQuery* query = Query(kSubItemClass, 1);
    if (query != nullptr) {
      // The model spreads the classes by i % 3: remainders 1 and 2 are the sub item and its leaf
      // subclass, so 1, 2, 4 and 5 are expected here, but just 1 and 4 when the class is asked for
      // alone.
      Expect(Enumerate(query), Model([](uint32_t i) { return i % 3 != 0; }), "a class and its subclasses");
      query->Release();
    }
    if ((query = Query(kSubItemClass, 0)) != nullptr) {
      const std::vector<uint32_t> alone = Model([](uint32_t i) { return i % 3 == 1; });
      Expect(Enumerate(query), alone, "a class alone");
      Expect(EnumerateIds(query), alone, "a class alone by IDs");
      query->Release();
    }
    if ((query = Query(kItemClass, 1)) != nullptr) {
      Expect(query->AddU32Term(kU32, ValueU32(77)), S_OK, "AddU32Term");
      // Expects exactly one match, so no other remaining object of the class may share
      // ValueU32(77). This check and the string term need indices 77 and 123 to be in the set.
      Expect(Enumerate(query), std::vector<uint32_t>{77}, "a u32 term");
      query->Release();
    }
    if ((query = Query(kItemClass, 1)) != nullptr) {
      IcfxQuery2* folded = nullptr;
      Expect(query->QueryInterface(IID_IcfxQuery2, reinterpret_cast<void**>(&folded)), S_OK, "IcfxQuery2");
      if (folded != nullptr) {
        Expect(folded->AddCaseInsensitiveStringTerm(kString, L"OBJECT-123-aB"), S_OK, "a case-insensitive term");
        // The term was added through the second interface, but the enumeration runs on the first:
        // both pointers must lead to the same query.
        Expect(Enumerate(query), std::vector<uint32_t>{123}, "a case-insensitive string term");
        folded->Release();
      }
      query->Release();
    }
    return static_cast<uint32_t>(all.size());
  }

 private:
  IcfxConfiguration* c_;
  std::vector<cfxID> ids_;
  // Must stay declared after ids_, because members are initialized in declaration order and this
  // one reads the vector's size.
  uint32_t count_;
  std::map<cfxID, uint32_t, GuidLess> index_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT IDS_FILE\n", argv[0]);
    return 2;
  }
  std::vector<cfxID> ids(std::strtoul(argv[1], nullptr, 10));
  FILE* in = std::fopen(argv[2], "rb");
  // The file is an array of raw cfxID structures in index order. A file shorter than COUNT is an
  // error; extra IDs at its end go unread.
  if (in == nullptr || std::fread(ids.data(), sizeof(cfxID), ids.size(), in) != ids.size()) {
    std::printf("fail the IDs file\n");
    return 1;
  }
  std::fclose(in);
  IcfxConfiguration* configuration = nullptr;
  const HRESULT opened = cfxGetConfiguration(L"localhost", 0, &configuration);
  if (opened != S_OK) {
    std::printf("fail the open answered 0x%08x\n", static_cast<unsigned>(opened));
    return 1;
  }
  uint32_t read = 0, enumerated = 0;
  {
    // The inner block ends the reader, which only borrows the configuration, before the
    // configuration is released.
    Reader reader(configuration, std::move(ids));
    read = reader.ReadAll();
    reader.CheckClasses();
    enumerated = reader.CheckEnumerations();
  }
  configuration->Release();
  // The failures come out sorted by name. A detail begins with its own space, which is why the
  // format has none after "first".
  for (const auto& [what, seen] : g_failures)
    std::printf("fail %s: %u times, first%s\n", what.c_str(), seen.first, seen.second.c_str());
  std::printf("done %u %u\n", read, enumerated);
  return g_failures.empty() ? 0 : 1;
}
