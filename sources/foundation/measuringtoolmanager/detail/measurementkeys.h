// The record keys of the measurements and the family reads shared by the
// manager's source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

namespace Measurements {

constexpr const char* kDistanceFamily = "distanceMeasurements::";
constexpr const char* kAngleFamily = "angleMeasurements::";
constexpr const char* kLabelFamily = "measurementsLabelPos::";
// Families of older projects, in project coordinates.
constexpr const char* kOlderDistanceFamily = "measurements::";
constexpr const char* kOlderAngleFamily = "angles::";
constexpr const char* kMeasurementCounter = "numberOfMeasurements";
constexpr const char* kAngleCounter = "numberOfAngles";

// The numbers (each above 0) that end key after prefixLength characters:
// "<n>", or "<n>::<i>" with twoNumbers (second 0 otherwise).
bool ParseNumberedKey(std::string_view key, size_t prefixLength, bool twoNumbers, int32_t& first,
                      int32_t& second);

// "distanceMeasurements::<measurement>::<anchor>".
std::string AnchorKey(int measurement, int anchor);

template <typename Record>
struct Numbered {
  int32_t first = 0;
  int32_t second = 0;  // 0 for one-number keys
  Record record{};
};

// The records of "<current experiment>::<family><n>" (or "<n>::<i>" with
// twoNumbers) ordered by number; keys without such numbers (above 0) and
// values too short for a record are skipped with a log line.
template <typename Record>
std::vector<Numbered<Record>> ReadNumbered(const ProjectIO::DBAccessor& db, const std::string& family,
                                           bool twoNumbers);

// The serialiser's bytes of a record.
template <typename Record>
std::string RecordBytes(const Record& record);

}  // namespace Measurements
