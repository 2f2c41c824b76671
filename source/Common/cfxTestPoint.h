#pragma once
// Test points at the allocation sites of the storage layer, and the one path
// an allocation failure takes.
//
// A point is named after its call site: "TestHookNT" or "TestHook", then the
// source path from the top of the tree ("source/Common/...", whatever the build
// tree) between double quotes, then the line.
// An "NT" point that acts makes its site take the out-of-memory path exactly as
// if the allocation had failed there; a plain point stands inside code that
// catches std::bad_alloc and matters only when the hook throws.
//
// cfxTestHook comes from libcfxutils, which every program that links this
// library also links.
#include "support/HResult.h"
#include "source/Utilities/cfxTestHook.h"

#define CFX_TEST_POINT_LINE2(line) #line
#define CFX_TEST_POINT_LINE(line) CFX_TEST_POINT_LINE2(line)

// True when the point acts; the caller then takes its out-of-memory path.
#define CFX_TEST_POINT_NT() cfxTestPointActs("TestHookNT\"" __FILE__ "\"" CFX_TEST_POINT_LINE(__LINE__))
// May throw std::bad_alloc.
#define CFX_TEST_POINT() ((void)cfxTestHook("TestHook\"" __FILE__ "\"" CFX_TEST_POINT_LINE(__LINE__)))

// A throwing action at a non-throwing point counts as acting, so that no
// exception leaves the functions that carry such points.
bool cfxTestPointActs(const char* name) noexcept;

// Sets the lockdown event, traces "Memory allocation failure in <signature>"
// and answers E_OUTOFMEMORY.
HRESULT cfxOutOfMemory(const char* signature) noexcept;
