#pragma once
// Providers: the plug-in libraries registered as object experts, resource experts
// and UI providers.
#include "datadictionary/CCfConfigured.h"

class CCfProvider : public CCfDisplayed {
  CFX_CORE_CLASS(CCfProvider, 28)
  EOrbUnicode fLibrary{this};
};

class CCfObjectExpert : public CCfProvider {
  CFX_CORE_CLASS(CCfObjectExpert, 30)
  int32_t fIsStateless = 0;
  int32_t fIsPedantic = 0;
  uint32_t fLocality = 0;
};

class CCfUIProvider : public CCfProvider {
  CFX_CORE_CLASS(CCfUIProvider, 34)
  int32_t fHasGlobalMenu = 0;
  int32_t fHasGlobalToolbar = 0;
};

class CCfResourceExpert : public CCfProvider {
  CFX_CORE_CLASS(CCfResourceExpert, 32)
  EOrbBlob fPnPClassNames{this};
  EOrbBlob fPnPClassGUIDs{this};
};
