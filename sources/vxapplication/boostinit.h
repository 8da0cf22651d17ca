// BoostInit: makes the system's locale (the user's language settings, as
// Boost.Locale generates it for the empty name) the process's global C++
// locale, except for numbers: they keep the classic form, so that every
// number the program writes to files, logs and peers reads "1.5" whatever
// the user's language. Paths are UTF-8 bytes throughout and need no
// conversion facet.
//
// Call at start-up, before other threads format text (std::locale::global
// is not synchronised with streams that are in use).
#pragma once

void BoostInit();
