// The DevTools fake peer of the client's tests, built into this binary too.
#include "cdp/fake_peer.cpp"
