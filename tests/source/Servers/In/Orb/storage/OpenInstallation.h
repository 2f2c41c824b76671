#pragma once
// An installation for opens that see schema changes: the core dictionary and a test
// dictionary of another component (at schema version 2 or 1) installed as libraries,
// registered with the registrar and in the registry the open copies into the Last
// folder. The registry's path is fixed under "/var/local", so these opens run in a
// child process with its own mount namespace (EnterTestInstallation).
//
// The test dictionary's classes (DowngradeDictionary.cpp): "Widget" with "Size",
// "Label" (a u32 at version 2, a text at version 1), "Peer", "Gadget" and, at
// version 2 only, "Extra"; "Gadget" at version 2 only.
#include <cstdint>
#include <string>

#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"
#include "tests/source/Servers/In/Orb/storage/SameGuid.h"

namespace cfxtest {

inline constexpr GUID kTestDictionary = {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
inline constexpr GUID kWidget = {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x71, 0x01}};
inline constexpr GUID kGadget = {0x5d0e0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x71, 0x02}};
inline constexpr GUID kDevice = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
inline constexpr uint32_t kSizeTag = 0x58C00301;
inline constexpr uint32_t kLabelTag = 0x58C00302;      // a u32 at version 2 ...
inline constexpr uint32_t kLabelTextTag = 0xB8C00302;  // ... and a text at version 1
inline constexpr uint32_t kPeerTag = 0x20C00303;
inline constexpr uint32_t kGadgetTag = 0x20C00304;
inline constexpr uint32_t kExtraTag = 0x58C00305;  // version 2 only

// Runs this program's test `child` ("Suite.Test") in a new process with `variable`
// set to `part`, and expects it to end done; the calling test is skipped when the
// child found no private mount namespace for its installation.
void RunInstallationChild(const char* child, const char* variable, const char* part);

// Runs this program's test `child` with `variable` set to "open" (an open that the
// test stops on its way) and ends it: at the test point `point`, counted once the
// point `after` was reached when one is given, it is killed; with an `op` instead,
// the child ends itself at its op-th write or sync (CFX_KILL_AT_OP), or finishes
// when its open makes fewer.
void KillOpenChild(const char* child, const char* variable, const std::string& point, const std::string& after,
                   long op = 0);

// Copies the libraries into the test's installation.
void InstallLibraries();

// The core dictionary at `coreVersion` and, unless `version` is 0, the test
// dictionary at `version`, in the registrar and in the registry.
void Register(OpenRegistrar& registrar, uint32_t version, uint32_t coreVersion = 1);

GUID IdOf(IcfxObject* object);

}  // namespace cfxtest
