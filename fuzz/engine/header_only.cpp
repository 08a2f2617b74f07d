// The compiled parts of the header-only libraries, once for the fuzz build.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
