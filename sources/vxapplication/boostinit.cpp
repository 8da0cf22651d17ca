/*
 * Installs the system's locale globally; if that fails, a warning is logged and the previous
 * locale stays in force.
 */
#include "vxapplication/boostinit.h"

#include <boost/locale/generator.hpp>

#include <exception>
#include <locale>

#include "qxframework/qxassert.h"

void BoostInit() {
  try {
    boost::locale::generator generator;
    const std::locale system = generator("");
    // Numeric facets come from the classic locale, all others from the system's.
    std::locale::global(std::locale(system, std::locale::classic(), std::locale::numeric));
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "The system locale could not be installed: %s", error.what());
  }
}
