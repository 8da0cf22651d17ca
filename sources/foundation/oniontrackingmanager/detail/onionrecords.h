// What the onion tracking manager's sources share: the record families and
// the small readers of keys and records.
#pragma once

#include <string>
#include <string_view>

#include "foundation/annotationrecords/annotationrecords.h"

namespace Onion::detail {

constexpr const char* kSeriesFamily = "multiTracking::";
constexpr const char* kOlderFamily = "onion_series::";

// The stored bytes of a series record.
std::string EncodeSeries(const Annotation::OnionPointSeries& series);
// A decimal int at the start of text after white space and a sign;
// characters after it are ignored. False without digits or out of range.
bool ParseLeadingInt(std::string_view text, int& value);
// What follows the last ':' of a key (the whole key without one).
std::string LastKeyPiece(std::string_view key);

}  // namespace Onion::detail
