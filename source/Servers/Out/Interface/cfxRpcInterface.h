#pragma once
// The wire description of the storage service's two interfaces, shared by the
// service's stubs and the client's: their identities, one type format string
// and one procedure format string (layouts in rpc/NdrFormat.h and
// rpc/RpcNdr.h), and where each operation's procedure begins. Operations with
// the same arguments share one procedure.
#include <cstddef>
#include <cstdint>

#include "rpc/Rpc.h"

// The largest count one enumerator Next may ask for: the service answers
// E_INVALIDARG above it, and the client asks in batches no larger.
inline constexpr uint32_t kCfxMaxNextCount = 10000;

namespace cfxrpc {

// Main interface operations, in dispatch order.
enum Operation : uint32_t {
  kCreate = 0,
  kDestroy,
  kRegisterUser,
  kUnregisterUser,
  kGetClass,
  kGetObject,
  kGetObjectsByClass,
  kGetReferences,
  kGetReference,
  kCommitChanges,
  kExportToFile,
  kImportFromFile,
  kGetDictionaries,
  kGetDictionaryClasses,
  kRunResourceExperts,
  kRunResourceExpertsForObjects,
  kGetWorkingSet,
  kClientBeginTransaction,
  kClientEndTransaction,
  kEnumObjects,
  kEnumCreate,
  kEnumDestroy,
  kEnumNext,
  kEnumNextObject,
  kEnumSkip,
  kEnumReset,
  kEnumClone,
  kGetLastPastDueExpert,
  kGetCurrentExpert,
  kRefreshHook,
  kOperationCount
};
// The bootstrap interface's one operation.
inline constexpr uint32_t kGetVersion = 0;
inline constexpr uint32_t kBootstrapOperationCount = 1;

// The version probe: the one minimum client version served, and the answer.
inline constexpr uint32_t kProbeMinClientVersion = 3;
inline constexpr uint32_t kProbeServerVersion = 4;
// Characters of a client name (the declared maximum 39 holds the terminator).
inline constexpr uint32_t kClientNameUnits = 38;
// Wide characters of an expert name, sent whole both ways.
inline constexpr uint32_t kExpertNameUnits = 255;

extern const RPC_SYNTAX_IDENTIFIER kServerInterfaceId;     // 158513d1-adcb-11d3-aa08-005004d131ee 1.0
extern const RPC_SYNTAX_IDENTIFIER kBootstrapInterfaceId;  // f52d0817-1176-427c-9637-ae177aebd682 1.0
extern const RPC_SYNTAX_IDENTIFIER kTransferSyntax;        // 8a885d04-1ceb-11c9-9fe8-08002b104860 2.0

// Offsets of the types the stubs name, in the type format string.
struct TypeOffsets {
  uint16_t contextIn, contextInOut, contextOut;
  uint16_t id;              // cfxID, a 16-byte structure
  uint16_t dictionaryDependency;
  uint16_t clientName;      // wide string of at most 39
  uint16_t wideString;      // wide string sized by the previous u32
  uint16_t bytes;           // counted byte array
  uint16_t ids;             // counted cfxID array
  uint16_t wideArray;       // counted array of wide characters
  uint16_t outU32;          // a u32 the server fills, sent alone (no referent word)
  uint16_t outBuffer;       // counted byte array the server fills (count 0: none)
  uint16_t outDictionaries; // counted cfxDictionaryDependency array the server fills
  uint16_t outIds;          // counted cfxID array the server fills
  uint16_t idWindow;        // cfxID array: maximum and transmitted length
  uint16_t expertName;      // reference to 255 wide characters
};
const TypeOffsets& Types();
const uint8_t* TypeFormat();
size_t TypeFormatSize();
const uint8_t* Type(uint16_t offset);

const uint8_t* ProcedureFormat();
size_t ProcedureFormatSize();
// Offset of an operation's procedure in the procedure format string.
uint16_t ProcedureOffset(uint32_t operation);
uint16_t BootstrapProcedureOffset();
inline const uint8_t* Procedure(uint32_t operation) { return ProcedureFormat() + ProcedureOffset(operation); }
inline const uint8_t* BootstrapProcedure() { return ProcedureFormat() + BootstrapProcedureOffset(); }

}  // namespace cfxrpc
