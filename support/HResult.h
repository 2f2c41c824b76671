/*
 * Defines the result codes and the sign tests for them; the error values have their top bit set,
 * so the cast to int32_t makes them negative.
 */
#pragma once
// HRESULT: the 32-bit result of component-object style operations; negative is
// failure.
#include <cstdint>

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
// SUCCEEDED accepts this too, so compare with S_OK where the two outcomes must be told apart.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
