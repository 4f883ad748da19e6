// Boost.URL compiled into the library (header-only build), so no separate
// Boost.URL binary package is needed.
#include <boost/url/src.hpp>
