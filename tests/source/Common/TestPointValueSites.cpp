// The allocation sites of the streams, values and query records, each
// operation summarised so that a failed allocation shows as its documented
// outcome: the result, and a state in which nothing half-made remains.
#include <cwchar>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxValueFunctions.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Common/FakeStorage.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/TestPointSites.h"
#include "tests/source/Common/ValueSamples.h"

namespace cfxtest {

namespace {

// What a value holds, told without reaching a test point: the name of a
// GUID or reference ("none" without a record), or an array's count and items.
std::string DescribeValue(const cfxValue& value) {
  // The payload member read must match the type, so every read below sits behind its own case.
  // Types without a case come out as "?", which keeps the function usable on a zeroed or half-made
  // value.
  const cfxValue::Payload& p = value.payload;
  // Builds the array form: count 2 with items p and q gives "2[p,q]". With count 0 the loop does
  // not run, so an empty array with a null block gives "0[]" without touching the block.
  const auto list = [](uint32_t count, auto item) {
    std::string text = std::to_string(count) + "[";
    for (uint32_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + item(i);
    return text + "]";
  };
  switch (value.type) {
    // A value can have the reference type and yet no record, which is the state the failed sets
    // and loads below expect, so the pointer is tested before the id is read.
    case cfxReferenceType: return p.reference == nullptr ? "none" : Name(p.reference->id);
    case cfxGuidType: return p.guid == nullptr ? "none" : Name(*p.guid);
    case cfxU32ArrayType:
      return list(p.u32Array.count, [&](uint32_t i) { return std::to_string(p.u32Array.items[i]); });
    case cfxStringArrayType:
      return list(p.stringArray.count, [&](uint32_t i) { return Narrow(p.stringArray.items[i]); });
    case cfxReferenceArrayType:
      return list(p.referenceArray.count, [&](uint32_t i) { return Name(p.referenceArray.items[i].id); });
    default: return "?";
  }
}

// Reads the hex bytes with `read`; the result, the count and whether a block
// came out.
template <class T>
TestPointSite ArrayRead(const char* name, const std::string& hex, HRESULT (IcfxInputStream::*read)(uint32_t*, T**)) {
  // The lambda copies the hex text and the member pointer, because it runs after this function has
  // returned and its arguments are gone.
  return {name,
          [hex, read] {
            const auto bytes = Bytes(hex);
            CcfxInputStream in(bytes.size(), bytes.data());
            // 77 is a marker. The failed outcome expects a count of 0, so a reader that gives up
            // without writing the count would show as "8007000e 77 null".
            uint32_t count = 77;
            T* items = nullptr;
            const HRESULT result = (in.*read)(&count, &items);
            const std::string summary = HexResult(result) + " " + std::to_string(count) + (items ? " block" : " null");
            // For a string array each entry is a block of its own and is freed before the block
            // that holds the pointers. The test is made at compile time because for items such as
            // double or GUID the call to cfxFree would not compile.
            if constexpr (std::is_same_v<T, wchar_t*>)
              for (uint32_t i = 0; items != nullptr && i < count; ++i) cfxFree(items[i]);
            cfxFree(items);
            return summary;
          },
          "0 2 block", "8007000e 0 null"};
}

// An object A whose attribute 1 holds `type` as the fake sets it, read into a
// value: the result and the value's stream form.
TestPointSite Get(const char* name, const std::function<void(FakeObject::Attribute&)>& fill, const std::string& normal,
                  const std::string& failed) {
  // The object is built afresh in each run, so a failed allocation in one run leaves nothing
  // behind for the next. The callback is captured by value because the site outlives this call.
  return {name,
          [fill] {
            auto* a = new FakeObject(Letter('A'));
            auto* b = new FakeObject(Letter('B'));
            FakeObject::Attribute& attribute = a->attributes[1];
            // Attribute 1 gets both a single reference and a list of two to the same object, so
            // the callback has to choose only the type for the reference cases. Using B twice also
            // shows whether a reference is dropped once per entry.
            attribute.reference = b;
            attribute.references = {b, b};
            fill(attribute);
            CcfxValue value;
            const HRESULT result = cfxGetValue(a, 1, &value);
            std::string summary = HexResult(result) + " " + DescribeValue(value);
            // The value is still alive here, yet B must be back at the one reference held by this
            // lambda: the value keeps ids, and whatever references cfxGetValue took on the way
            // must be given back on success and on failure alike.
            summary += b->references() == 1 ? "" : " (B not released)";
            a->Release();
            b->Release();
            return summary;
          },
          normal, failed};
}

// A reference array [B, C] set into A through `set`: the result and the calls.
TestPointSite SetReferences(const char* name,
                            HRESULT (*set)(IcfxObject*, cfxAttributeID, const cfxValue*)) {
  return {name,
          [set] {
            auto* a = new FakeObject(Letter('A'));
            auto* b = new FakeObject(Letter('B'));
            auto* c = new FakeObject(Letter('C'));
            FakeStorage storage;
            // The value holds ids while the recorded call names objects, so the setter needs this
            // storage to turn B and C into objects. Without these entries there would be nothing
            // to resolve them to.
            storage.objects = {{Letter('B'), b}, {Letter('C'), c}};
            a->storage = &storage;
            const CcfxValue value(2u, Block<cfxReference>({Reference(Letter('B')), Reference(Letter('C'))}));
            const HRESULT result = set(a, 1, &value);
            std::string summary = HexResult(result);
            // Each recorded call is appended after a space. A failed set must leave the bare
            // result "8007000e", which means that the attribute was not set at all, not even with
            // a shorter array.
            for (const std::string& call : a->calls) summary += " " + call;
            // The counts are read before the objects are released below. B and C must be back at
            // the reference from their creation and the storage at 0, so a reference kept on a
            // failure path changes the summary.
            if (b->references() != 1 || c->references() != 1 || storage.references() != 0) summary += " (leak)";
            for (FakeObject* o : {a, b, c}) o->Release();
            return summary;
          },
          std::string("0 SetReferenceArray(1,[B,C])"), "8007000e"};
}

// A string value made without reaching any test point.
CcfxValue Text(const wchar_t* text) {
  // The text is put straight into the payload instead of going through InternalSet, since a test
  // point reached here would be taken for one in the operation under test.
  CcfxValue value = Bare(cfxStringType);
  value.payload.string = cfxCopyString(text);
  return value;
}

// Sums up a query's text as result and length, or as "untouched" when the output pointer was not
// written. The marker 0x10 is neither null nor a real block, so it tells "not written" from "set
// to null", and it must be ruled out before the text is measured or freed.
std::string QueryText(const cfxQuery& query) {
  wchar_t* text = reinterpret_cast<wchar_t*>(0x10);
  const HRESULT result = cfxConvertQueryToString(&query, &text);
  if (text == reinterpret_cast<wchar_t*>(0x10)) return HexResult(result) + " untouched";
  std::string summary = HexResult(result) + " " + std::to_string(std::wcslen(text));
  cfxFree(text);
  return summary;
}

}  // namespace

// Each entry pairs an operation with its summary on success, followed by the one or two summaries
// accepted when an allocation fails; 8007000e is E_OUTOFMEMORY. The lambdas build all their own
// state, so they can be run repeatedly and in any order.
std::vector<TestPointSite> StreamAndValueSites() {
  const std::string guid = kSampleGuidHex;
  // The array buffers begin with 02000000, a little-endian count of 2, hence "0 2 block". The
  // zeros for the doubles are 32 hex digits, or two items of 8 bytes, and the 144 digits for the
  // references make two items of 36 bytes.
  std::vector<TestPointSite> sites = {
      {"read string",
       [] {
         // A length of 2 and then two UTF-16 characters: 4 + 4 bytes, so a whole read ends at 8.
         // When the text block cannot be had, the length is already consumed and the position
         // stays at 4.
         const auto bytes = Bytes("02000000 41004200");
         CcfxInputStream in(bytes.size(), bytes.data());
         wchar_t* text = reinterpret_cast<wchar_t*>(0x10);
         const HRESULT result = in.ReadString(&text);
         const bool untouched = text == reinterpret_cast<wchar_t*>(0x10);
         std::string summary = HexResult(result) + " " + (untouched ? "untouched" : Narrow(text)) + " at " +
                               std::to_string(in.Position());
         if (!untouched) cfxFree(text);
         return summary;
       },
       "0 AB at 8", "8007000e untouched at 4"},
      ArrayRead<unsigned char>("read blob", "02000000 0102", &IcfxInputStream::ReadBlob),
      ArrayRead<int32_t>("read i32 array", "02000000 01000000 02000000", &IcfxInputStream::ReadI32Array),
      ArrayRead<uint32_t>("read u32 array", "02000000 01000000 02000000", &IcfxInputStream::ReadU32Array),
      ArrayRead<double>("read f64 array", "02000000" + std::string(32, '0'), &IcfxInputStream::ReadF64Array),
      ArrayRead<GUID>("read GUID array", "02000000" + guid + guid, &IcfxInputStream::ReadGuidArray),
      ArrayRead<cfxReference>("read reference array", "02000000" + std::string(144, '1'),
                              &IcfxInputStream::ReadReferenceArray),
      ArrayRead<wchar_t*>("read string array", "02000000 01000000 4100 00000000", &IcfxInputStream::ReadStringArray),
      {"write",
       [] {
         CcfxOutputStream out;
         // This result is not looked at. The failed summary therefore asks two things of the
         // stream: WriteString must report the error, and no bytes may remain, not even those of
         // the 7.
         out.WriteU32(7);
         const HRESULT result = out.WriteString(L"abc");
         return HexResult(result) + " [" + Hex(out) + "]";
       },
       "0 [0700000003000000610062006300]", "8007000e []"},
      {"reserve",
       [] {
         CcfxOutputStream out;
         const HRESULT result = out.Reserve(1024);
         return HexResult(result) + " " + std::to_string(out.Capacity());
       },
       "0 1024", "8007000e 0"},
      {"load reference",
       [] {
         // The first byte is the value type and the 16 bytes after it are the GUID of the
         // reference.
         const auto bytes = Bytes("05" + std::string(kSampleGuidHex));
         CcfxInputStream in(bytes.size(), bytes.data());
         CcfxValue value;
         const HRESULT result = value.Load(&in);
         return HexResult(result) + (value.payload.reference == nullptr ? " none" : " record");
       },
       "0 record", "8007000e none"},
      {"load GUID",
       [] {
         const auto bytes = Bytes("06" + std::string(kSampleGuidHex));
         CcfxInputStream in(bytes.size(), bytes.data());
         CcfxValue value;
         const HRESULT result = value.Load(&in);
         return HexResult(result) + (value.payload.guid == nullptr ? " none" : " record");
       },
       "0 record", "8007000e none"},
      {"copy",
       [] {
         const CcfxValue value(2u, Strings({L"a", L"b"}));
         cfxValue copy{};
         const HRESULT result = cfxCopyValue(&value, &copy);
         // The copy is described before it is cleared. It is a plain cfxValue, zeroed at the start
         // and cleared by hand, and the clearing runs after a failed copy too, so that copy must
         // be left in a state that can be cleared.
         const std::string summary = HexResult(result) + (DescribeValue(copy) == DescribeValue(value) ? " same" : " differs");
         cfxClearValue(&copy);
         return summary;
       },
       "0 same", "8007000e differs"},
      {"clone",
       [] {
         const CcfxValue value = Text(L"x");
         // Clone has no result code, so null is the sole sign of failure. A clone without its text
         // would show as something other than "null" and is not accepted.
         CcfxValue* clone = value.Clone();
         const std::string summary = clone == nullptr ? "null" : Narrow(clone->payload.string);
         delete clone;
         return summary;
       },
       "x", "null"},
      {"set text keeps the old one",
       [] {
         CcfxValue value = Text(L"old");
         // The failed outcome still reads "old", so the new text has to be copied before the old
         // one is given up.
         const HRESULT result = value.InternalSet(L"new");
         return HexResult(result) + " " + Narrow(value.payload.string);
       },
       "0 new", "8007000e old"},
      {"set GUID",
       [] {
         // The value starts without a record, so a failed set shows as "none" and a record that
         // was attached but not filled would show as a name.
         CcfxValue value = Bare(cfxGuidType);
         const HRESULT result = value.InternalSet(Letter('G'));
         return HexResult(result) + " " + DescribeValue(value);
       },
       "0 G", "8007000e none"},
      {"set reference",
       [] {
         CcfxValue value = Bare(cfxReferenceType);
         const HRESULT result = value.InternalSet(Reference(Letter('R')));
         return HexResult(result) + " " + DescribeValue(value);
       },
       "0 R", "8007000e none"},
      {"set string array keeps the old one",
       [] {
         CcfxValue value(1u, Strings({L"old"}));
         CcfxValue::StringArray strings;
         strings.push_back(zk::qal::String(L"p"));
         strings.push_back(zk::qal::String(L"q"));
         // All or nothing: the failed summary is the old array whole, 1[old], unlike the element
         // form in the next entry, which gives up the old content.
         const HRESULT result = value.InternalSet(strings);
         return HexResult(result) + " " + DescribeValue(value);
       },
       "0 2[p,q]", "8007000e 1[old]"},
      {"set string array elements",
       [] {
         CcfxValue value(1u, Strings({L"old"}));
         // The literals are not heap blocks and could not be freed with the value, so this relies
         // on the value making copies of the elements.
         wchar_t* strings[] = {const_cast<wchar_t*>(L"p"), const_cast<wchar_t*>(L"q")};
         const HRESULT result = value.InternalSetArray(2, strings);
         return HexResult(result) + " " + DescribeValue(value);
       },
       // No block: an empty array; a string that could not be copied: null entries.
       "0 2[p,q]", "8007000e 0[]", "8007000e 2[(null),(null)]"},
      {"add reference",
       [] {
         CcfxValue value(1u, Block<cfxReference>({Reference(Letter('A'))}));
         const HRESULT result = value.Add(Reference(Letter('B')));
         return HexResult(result) + " " + std::to_string(value.payload.referenceArray.count);
       },
       "0 2", "8007000e 1"},
      {"get strings",
       [] {
         const CcfxValue value(2u, Strings({L"a", L"b"}));
         CcfxValue::StringArray strings;
         // An entry is there beforehand to show both effects: success appends, giving 1 + 2 = 3
         // strings, while failure empties the array, this entry included.
         strings.push_back(zk::qal::String(L"kept"));
         const HRESULT result = value.InternalGet(strings);
         return HexResult(result) + " " + std::to_string(strings.size());
       },
       "0 3", "8007000e 0"},
      {"value text",
       [] {
         const CcfxValue value(2u, Block<int32_t>({1, 2}));
         wchar_t* text = reinterpret_cast<wchar_t*>(0x10);
         const HRESULT result = cfxConvertValueToString(&value, &text);
         if (text == reinterpret_cast<wchar_t*>(0x10)) return HexResult(result) + " untouched";
         const std::string summary = HexResult(result) + " " + Narrow(text);
         cfxFree(text);
         return summary;
       },
       "0 1, 2, ", "8007000e untouched"},
      Get("get GUID", [](FakeObject::Attribute& a) { a.type = cfxGuidType; }, "0 nil", "8007000e none"),
      Get("get reference", [](FakeObject::Attribute& a) { a.type = cfxReferenceType; }, "0 B", "8007000e none"),
      Get("get array",
          [](FakeObject::Attribute& a) {
            a.type = cfxU32ArrayType;
            a.u32s = {5};
          },
          "0 1[5]", "8007000e 0[]"),
      Get("get reference array", [](FakeObject::Attribute& a) { a.type = cfxReferenceArrayType; }, "0 2[B,B]",
          "8007000e 0[]"),
      SetReferences("set reference array", &cfxSetValue),
      SetReferences("set reference array without temporary checking", &cfxSetValueNoTemporaryChecking),
      {"read query",
       [guid] {
         // Two terms follow the header: the first carries a text, which needs a block of its own,
         // and the second a plain number. As the text is in the first term, a failed read has no
         // whole term to count and must report 0.
         const auto bytes = Bytes("01000000" + guid + "00000000 00000000 02000000" +
                                  "01000000 04 01000000 01000000 6100 02000000 01 05000000");
         CcfxInputStream in(bytes.size(), bytes.data());
         // Zeroed first because cfxClearQuery runs on every outcome, the failed read included.
         cfxQuery query{};
         const HRESULT result = cfxMarshalQueryFromStream(&in, &query);
         const std::string summary = HexResult(result) + " " + std::to_string(query.termCount);
         cfxClearQuery(&query);
         return summary;
       },
       "0 2", "8007000e 0"},
      {"query text",
       [] {
         const cfxQuery query{kSampleGuid, 0, 0, 0, nullptr};
         return QueryText(query);
       },
       // No terms: the first buffer misses ",a" by two characters.
       "0 42", "8007000e untouched", "0 40"},
      {"long query text",
       [] {
         // A term longer than the first buffer: a failed growth leaves it out.
         cfxQueryTerm term{};
         term.attribute = 5;
         term.type = cfxStringType;
         const std::wstring operand(200, L'x');
         // The query borrows the text: operand has to live until QueryText returns, and since
         // cfxQuery is filled by hand here, nothing may clear it.
         term.operand.string = const_cast<wchar_t*>(operand.c_str());
         // The lengths differ by exactly the operand: 245 - 45 = 200. The shorter text comes with
         // result 0, so a caller cannot tell from the result that the operand was left out.
         const cfxQuery query{kSampleGuid, 0, 0, 1, &term};
         return QueryText(query);
       },
       "0 245", "0 45", "8007000e untouched"},
  };
  return sites;
}

}  // namespace cfxtest
