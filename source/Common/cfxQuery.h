#pragma once
// The query records: cfxQuery, the client's query of the objects of one class
// (optionally with its subclasses) whose attributes satisfy a list of terms, and
// cfxOrbQuery, the database side's equivalent with the database class ID in
// place of the class GUID; their stream form and the texts that identify them.
//
// Ownership: a record owns its term block (cfxAlloc) and the string of every
// string term; cfxClearQuery frees them.
//
// Stream form (items of IcfxStream.h): i32 version (always 1), class GUID, i32
// subclasses, i32 operator, u32 term count, then per term: the attribute
// (ULONG), the type (byte), the operand by type: 1 i32, 2 u32, 3 f64, 4 an i32
// case-sensitive flag then a string, 6 a GUID, any other type nothing.
//
// Target layout: cfxQueryTerm is 32 bytes with its operand at 16; cfxQuery 32
// and cfxOrbQuery 20 bytes, the terms pointer last.
#include <cstddef>
#include <cstdint>

#include "source/Common/IcfxStream.h"
#include "source/Common/cfxTarget.h"
#include "source/Common/cfxTypes.h"

struct cfxQueryTerm {
  cfxAttributeID attribute;
  // 1 for a string term that compares exactly, 0 for one that ignores case and
  // for every other term.
  int32_t caseSensitive;
  uint32_t type;  // 1 i32, 2 u32, 3 f64, 4 string, 6 GUID
  union alignas(8) Operand {
    int32_t i32;
    uint32_t u32;
    double f64;
    wchar_t* string;  // owned
    GUID guid;
  } operand;
};

typedef struct _cfxQuery {
  cfxID classID;
  BOOL subclasses;  // non-zero includes the subclasses of the class
  cfxQueryOperator op;
  uint32_t termCount;
  cfxQueryTerm* terms;
} cfxQuery;

typedef struct _cfxOrbQuery {
  int32_t classID;  // the database's class ID
  BOOL subclasses;
  cfxQueryOperator op;
  uint32_t termCount;
  cfxQueryTerm* terms;
} cfxOrbQuery;

#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxQueryTerm) == 32 && offsetof(cfxQueryTerm, operand) == 16);
static_assert(sizeof(cfxQuery) == 32 && offsetof(cfxQuery, terms) == 28);
static_assert(sizeof(cfxOrbQuery) == 20 && offsetof(cfxOrbQuery, terms) == 16);
#endif

// Writes the stream form; the first failure of the stream ends it and is the
// result. A term block that is missing counts as no terms.
HRESULT cfxMarshalQueryToStream(const cfxQuery* query, IcfxOutputStream* stream);

// Reads the stream form into a record whose previous terms it does not free
// (give it a cleared or fresh record). A version other than 1 reads nothing
// more and answers S_OK with the record untouched. Otherwise the class,
// subclasses (stored as 0 or 1), operator and count are stored once all four
// were read; the first failure is the result.
//
// The term block grows with the terms actually read, never ahead of the bytes
// that back them: a count the stream cannot hold costs no more than the bytes
// it has and ends in the stream's failure. Whatever the result, the record's
// term count is the number of terms read whole, each with its string, so
// cfxClearQuery is always safe; with no terms the block is null.
HRESULT cfxMarshalQueryFromStream(IcfxInputStream* stream, cfxQuery* query);

// Frees the string of every string term, then the block; the count becomes 0
// and the block null. S_OK.
HRESULT cfxClearQuery(cfxQuery* query);

// The text form: the braced class GUID (the database class ID as "%ld" for
// cfxOrbQuery), ",t" or ",f" for the subclasses, ",o" for a non-zero operator
// else ",a", then for each term "," + the attribute as a signed number + "="
// + the operand: "%ld", "%lu", "%.15g", a string (after "~" when the term is
// case-sensitive), a braced GUID, nothing for other types. E_POINTER for a
// null pointer; E_OUTOFMEMORY (reported) when the first buffer cannot be had,
// *text untouched. A later growth that fails drops the pieces that did not fit
// and still answers S_OK.
HRESULT cfxConvertQueryToString(const cfxQuery* query, wchar_t** text);
HRESULT cfxConvertOrbQueryToString(const cfxOrbQuery* query, wchar_t** text);
