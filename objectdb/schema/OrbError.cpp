/*
 * Keeps code and message pointer in globals before throwing, so they outlast the throw.
 */
#include "objectdb/schema/OrbError.h"

int32_t gLastError = 0;
const char* gLastMessage = nullptr;

void OrbFailure(int32_t code, const char* message) {
  gLastError = code;
  gLastMessage = message;
  throw code;
}

void OrbFailOSErr(int32_t code) {
  if (code != 0) OrbFailure(code, nullptr);
}
