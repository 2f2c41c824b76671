#pragma once
// The store the children-after-commit tests run over (KidsDictionary.cpp):
// class "Kid Part" (a number and a reference array "Parts") and "Kid Root"
// below it. Kid Root's class object defaults its parts to the templates T0, T1
// and T2; T0's own parts are [G]; every other Parts array is empty. Its
// single reference "Main" defaults to the template M; every other is nil. The
// templates are Kid Parts of the identities and numbers below, made with the
// class object.
#include <cstdint>

#include "source/Common/cfxTypes.h"

namespace kidstest {

inline constexpr cfxID kPartClass = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x82, 0x01}};
inline constexpr cfxID kRootClass = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x82, 0x02}};
// The dictionary's identifier, braced, as its registry fragment names it.
inline constexpr char kDictionaryIdentifier[] = "{5eadd000-7a1e-4000-8000-000000000002}";

// External attribute IDs.
inline constexpr cfxAttributeID kNumber = 0x58C00101;
inline constexpr cfxAttributeID kParts = 0xEEC0010B;
inline constexpr cfxAttributeID kMain = 0x20C00104;

struct Template {
  cfxID id;
  uint32_t number;
};
inline constexpr Template kTemplates[3] = {
    {{0x7e3a0000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x7e, 0}}, 10},
    {{0x7e3a0001, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x7e, 1}}, 11},
    {{0x7e3a0002, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x7e, 2}}, 12},
};
inline constexpr Template kGrandTemplate = {{0x7e3a0010, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x7e, 0x10}}, 40};
inline constexpr Template kMainTemplate = {{0x7e3a0020, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x7e, 0x20}}, 50};
// The number of the Kid Part the fill adds beside the templates (its identity
// is the storage's; the fill writes it to its file).
inline constexpr uint32_t kBystanderNumber = 99;

}  // namespace kidstest
