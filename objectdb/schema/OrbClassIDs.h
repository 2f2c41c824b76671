#pragma once
// Class IDs of the engine's own classes. A class ID is signed 32-bit and is stored
// with every class entry of a database, so the numbers are part of the file format.
// The data dictionaries number their classes with small positive values.
#include <cstdint>

#include "objectdb/schema/OrbTypes.h"

constexpr int32_t OrbClassID(uint32_t bits) { return static_cast<int32_t>(bits); }

constexpr int32_t kOrbNoClassID = 0;  // counted base, chore base, transaction
constexpr int32_t kOrbPersistClassID = OrbClassID(0x80000000);  // root persistent class

// Nodes.
constexpr int32_t kOrbInodeClassID = OrbClassID(0x81000080);
constexpr int32_t kOrbLaundryClassID = OrbClassID(0x81000092);
constexpr int32_t kOrbClassClassID = OrbClassID(0x81000093);  // class directory node
constexpr int32_t kOrbSubclassClassID = OrbClassID(0x81000094);
constexpr int32_t kOrbFreeListClassID = OrbClassID(0x81000095);
constexpr int32_t kOrbHnodeClassID = OrbClassID(0x81000480);
constexpr int32_t kOrbIDListClassID = OrbClassID(0x815A008B);
constexpr int32_t kOrbIDIndexClassID = OrbClassID(0x815A0097);
constexpr int32_t kOrbIDSwizzledIndexClassID = OrbClassID(0x815A00A9);
// Typed leaf node of an index keyed on a base type: 0x81<base>0080.
constexpr int32_t OrbTypedLeafClassID(uint8_t base) {
  return OrbClassID(0x81000080u | uint32_t(base) << 16);
}
// Index ID of the index that serves a tag of a base type: 0x81<base>00A0.
constexpr int32_t OrbTypedIndexID(uint8_t base) {
  return OrbClassID(0x810000A0u | uint32_t(base) << 16);
}

// Keys.
constexpr int32_t kOrbKeyClassID = OrbClassID(0x82000000);
// Typed key of a base type: 0x82<base>0000.
constexpr int32_t OrbTypedKeyClassID(uint8_t base) {
  return OrbClassID(0x82000000u | uint32_t(base) << 16);
}
constexpr int32_t kOrbAndKeyClassID = OrbClassID(0x8200216E);
constexpr int32_t kOrbObjectKeyClassID = OrbClassID(0x82002F62);
constexpr int32_t kOrbOrKeyClassID = OrbClassID(0x82002F72);
constexpr int32_t kOrbRangeKeyClassID = OrbClassID(0x82003261);
constexpr int32_t kOrbReverseKeyClassID = OrbClassID(0x82003276);
constexpr int32_t kOrbTypeKeyClassID = OrbClassID(0x82003479);
constexpr int32_t kOrbClassKeyClassID = OrbClassID(0x825A236C);
constexpr int32_t kOrbIDKeyClassID = OrbClassID(0x825A2964);
constexpr int32_t kOrbWildKeyClassID = OrbClassID(0x82F00000);
constexpr int32_t kOrbStringCaseKeyClassID = OrbClassID(OrbFourCC("strc"));

// Iterators, streams, stand-alone objects and locations.
constexpr int32_t kOrbIndexIteratorClassID = OrbClassID(0x83690000);
constexpr int32_t kOrbSetIteratorClassID = OrbClassID(0x83730000);
constexpr int32_t kOrbFileStreamClassID = OrbClassID(0x87000001);
constexpr int32_t kOrbBlobClassID = OrbClassID(0x88000002);
constexpr int32_t kOrbQueryClassID = OrbClassID(0x88000009);
constexpr int32_t kOrbSetClassID = OrbClassID(0x8800000A);
constexpr int32_t kOrbLocationClassID = OrbClassID(0xC6000026);
constexpr int32_t kOrbContainerLocationClassID = OrbClassID(0xC6000027);
constexpr int32_t kOrbFileLocationClassID = OrbClassID(0xC6000028);
constexpr int32_t kOrbDatabaseClassID = OrbClassID(OrbFourCC("data"));
constexpr int32_t kOrbIteratorClassID = OrbClassID(OrbFourCC("iter"));

// Chores.
constexpr int32_t kOrbFreeSpaceChoreClassID = -5;
constexpr int32_t kOrbAddObjectChoreClassID = -13;
constexpr int32_t kOrbRemoveObjectChoreClassID = -21;
constexpr int32_t kOrbDestructObjectChoreClassID = -29;
