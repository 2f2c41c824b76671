// A service library that lacks ServiceCleanup: cfxd must refuse it.
#include <cstdint>

extern "C" {
int32_t ServiceInit(int32_t) { return 0; }
int32_t ServiceMain(int32_t) { return 0; }
int32_t ServiceStop(int32_t) { return 0; }
}
