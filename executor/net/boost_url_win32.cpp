// Boost.URL's compiled part, built into the Windows program from the
// library's own sources (the native build links Debian's libboost_url).
#include <boost/url/src.hpp>
