/*
 * Lays out the bus objects: the fields of a subclass follow those of its parent, and
 * CFX_CORE_CLASS gives each class its ID, statics and overrides. Adding or moving a field means
 * changing the class's attribute table and InitializeInstance too.
 */
#pragma once
// Buses: the identity every bus has, and the address each kind of bus adds.
#include "datadictionary/CCfConfigured.h"

class CCfBus : public CCfDisplayed {
  CFX_CORE_CLASS(CCfBus, 26)
  uint32_t fIDNumber = 0;
  // Takes this as its owner, so the string belongs to the bus object.
  EOrbUnicode fIDString{this};
  uint32_t fSerialNumber = 0;
  EOrbUnicode fSerialString{this};
};

class CCfPCIBus : public CCfBus {
  CFX_CORE_CLASS(CCfPCIBus, 56)
  uint32_t fBusNumber = 0;
  uint32_t fDeviceNumber = 0;
  uint32_t fFunctionNumber = 0;
};

class CCfPXIBus : public CCfPCIBus {
  CFX_CORE_CLASS(CCfPXIBus, 58)
  uint32_t fSlotNumber = 0;
};

class CCfLPTBus : public CCfBus {
  CFX_CORE_CLASS(CCfLPTBus, 52)
  uint32_t fPortNumber = 0;
};

class CCfCOMBus : public CCfBus {
  CFX_CORE_CLASS(CCfCOMBus, 46)
  uint32_t fPortNumber = 0;
};

class CCfIsaPnPBus : public CCfBus {
  CFX_CORE_CLASS(CCfIsaPnPBus, 50)
  uint32_t fLogicalDevice = 0;
};

// Adds no field, yet has its own class ID, 44, and so its own metaclass.
class CCf1394Bus : public CCfBus {
  CFX_CORE_CLASS(CCf1394Bus, 44)
};

class CCfUSBBus : public CCfBus {
  CFX_CORE_CLASS(CCfUSBBus, 60)
};

class CCfVXIBus : public CCfBus {
  CFX_CORE_CLASS(CCfVXIBus, 62)
  uint32_t fSystemNumber = 0;
  uint32_t fLogicalAddress = 0;
};

class CCfISABus : public CCfBus {
  CFX_CORE_CLASS(CCfISABus, 48)
  uint32_t fBaseAddress = 0;
};

class CCfPCCardBus : public CCfBus {
  CFX_CORE_CLASS(CCfPCCardBus, 54)
  uint32_t fSocketNumber = 0;
};
