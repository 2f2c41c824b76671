// A plug-in library that exports every creation entry point the component
// check looks for.
extern "C" {
__attribute__((visibility("default"))) int cfxCreateObjectExpert() { return 0; }
__attribute__((visibility("default"))) int cfxCreateResourceExpert() { return 0; }
__attribute__((visibility("default"))) int cfGetProvider() { return 0; }
}
