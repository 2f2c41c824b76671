#pragma once
// The query a client sends as a query stream (cfxQuery.h), built on a storage:
// the class, subclass flag and operator make the query, each term is added in
// order (a string term ignoring case through IcfxQuery2), and a term kind
// without a value adds nothing. A version other than 1 or a null class is no
// query: S_OK with *query null. A stream that ends early, or a term the
// storage refuses, ends the reading with that failure and no query.
//
// Bounds: the reader never reads or allocates past the stream's bytes; work is
// linear in its size.
#include <cstdint>

#include "source/Common/IcfxStorage.h"

HRESULT cfxReadRpcQuery(IcfxStorage* storage, bool objectQuery, uint32_t size, const unsigned char* bytes,
                        IcfxQuery** query);
