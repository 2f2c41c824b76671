#pragma once
// The seal that ends each stretch of journal records a commit made complete: the
// CRC-32C (Castagnoli) of the stretch's bytes, continued from the seal before it (the
// block's salt for the first stretch). Recovery trusts a stretch only when its seal
// matches, so a stretch torn by a crash in its sync, or left from an earlier block
// that was sealed under another salt, is never rolled onto the database.
//
// Work: one step per eight bytes (eight table lookups), one per byte of the rest;
// no allocation.
#include <cstddef>
#include <cstdint>

// The seal of length bytes continued from seed (OrbSealBytes(s, a + b) equals
// OrbSealBytes(OrbSealBytes(s, a), b)).
uint32_t OrbSealBytes(uint32_t seed, const void* bytes, size_t length);
