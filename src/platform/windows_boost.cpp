// Boost.JSON and Boost.URL compiled into the Windows programs (the build machine's Boost
// libraries are not for Windows): their whole implementation, once.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
