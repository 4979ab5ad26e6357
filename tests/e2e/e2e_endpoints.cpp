// The launcher's endpoints with the addresses of the end-to-end tests' local
// release server, compiled into pellmora-launcher-e2e in place of the
// library's own.
#include "manifest/endpoints.cpp"
