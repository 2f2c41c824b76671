#pragma once
// The service's start as the load of its configuration decides it (the context
// manager's load thread reports here): ServiceMain tells its host that the
// service serves only once a load begun during the activation has ended well,
// and a load that fails for good ends the service as a failed start does
// (ServiceMain releases the activation and answers E_FAIL; the load has said
// why). A load begun later (a first client of an offline storage) still ends
// the service when it fails for good.
void cfxServiceLoadBegins();
void cfxServiceLoadEnds(bool loaded);
