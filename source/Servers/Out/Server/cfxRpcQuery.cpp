/*
 * Turns the bytes of a client's query into a query object of the given storage. The bytes are
 * first decoded into a plain record, whose class, subclass flag and operator create the object;
 * the record's terms are then added to it in order. The output is set only after the last term
 * went in, so the caller gets a complete query or null.
 */
#include "source/Servers/Out/Server/cfxRpcQuery.h"

#include <cstring>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxQuery.h"
#include "support/ComPtr.h"

namespace {

bool IsNull(const cfxID& id) {
  static constexpr cfxID kNull{};
  return std::memcmp(&id, &kNull, sizeof(cfxID)) == 0;
}

// Clears the query's terms whatever way the reading ends.
struct QueryRecord {
  cfxQuery query{};
  ~QueryRecord() { cfxClearQuery(&query); }
};

}  // namespace

HRESULT cfxReadRpcQuery(IcfxStorage* storage, bool objectQuery, uint32_t size, const unsigned char* bytes,
                        IcfxQuery** query) {
  if (storage == nullptr || query == nullptr) return E_POINTER;
  *query = nullptr;
  // No bytes is a success without a query, so a caller has to test *query as well as the result.
  if (size == 0 || bytes == nullptr) return S_OK;
  QueryRecord record;
  CcfxInputStream stream(size, bytes);
  HRESULT result = cfxMarshalQueryFromStream(&stream, &record.query);
  if (FAILED(result)) return result;
  if (IsNull(record.query.classID)) return S_OK;  // another version, or no class: no query
  IcfxQuery* made = nullptr;
  result = objectQuery ? storage->CreateObjectQuery(record.query.classID, record.query.subclasses,
                                                           record.query.op, &made)
                       : storage->CreateClassQuery(record.query.classID, record.query.subclasses,
                                                          record.query.op, &made);
  if (FAILED(result)) return result;
  if (made == nullptr) return E_FAIL;
  // Holds the new query through the loop, so one left half filled by a refused term is released on
  // return.
  const CZKComPtr<IcfxQuery> built(made);
  for (uint32_t i = 0; i < record.query.termCount && SUCCEEDED(result); ++i) {
    const cfxQueryTerm& term = record.query.terms[i];
    switch (term.type) {
      case 1: result = made->AddI32Term(term.attribute, term.operand.i32); break;
      case 2: result = made->AddU32Term(term.attribute, term.operand.u32); break;
      case 3: result = made->AddF64Term(term.attribute, term.operand.f64); break;
      case 4:
        if (term.caseSensitive != 0) {
          result = made->AddStringTerm(term.attribute, term.operand.string);
        } else {
          // Ignoring case needs the second interface; a query object that lacks it ends the
          // reading with the QueryInterface failure instead of adding a case-sensitive term.
          IcfxQuery2* query2 = nullptr;
          result = made->QueryInterface(IID_IcfxQuery2, reinterpret_cast<void**>(&query2));
          if (SUCCEEDED(result) && query2 != nullptr) {
            result = query2->AddCaseInsensitiveStringTerm(term.attribute, term.operand.string);
            query2->Release();
          }
        }
        break;
      case 6: result = made->AddGuidTerm(term.attribute, term.operand.guid); break;
      default: break;  // a kind without a value adds nothing
    }
  }
  if (FAILED(result)) return result;
  // The caller gets a reference of its own, since built releases one when it goes out of scope.
  made->AddRef();
  *query = made;
  return S_OK;
}

