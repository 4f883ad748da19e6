// The page tests' shared browser, server and tab fixture, built into this
// binary too.
#include "page/live.cpp"
#include "page/server_link.cpp"
