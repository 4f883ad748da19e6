// The local HTTP server of the session tests, built into this binary too.
#include "session/test_server.cpp"
