// A library that loads but exports none of the creation entry points.
extern "C" __attribute__((visibility("default"))) int cfxSomethingElse() { return 0; }
