// The cdp tests' fake DevTools peer, built into this binary too.
#include "../cdp/fake_peer.cpp"
