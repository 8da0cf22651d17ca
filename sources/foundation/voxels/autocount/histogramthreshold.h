// Picks a threshold from an intensity histogram: generalized histogram
// thresholding (Barron 2020) with fixed hyper-parameters, in double precision.
#pragma once

#include <vector>

// Element-wise max(v, smallest normal float).
std::vector<double> ClipToFloatMin(const std::vector<double>& values);
// Entry k = sum of values[0..k], for k = 0 .. N - 2.
std::vector<double> CumulativeSum(const std::vector<double>& values);
// Entry k = sum of values[k + 1 .. N - 1], for k = 0 .. N - 2.
std::vector<double> ReverseCumulativeSum(const std::vector<double>& values);

// The bin index k (0 .. N - 2) after which the histogram splits; the smallest
// on ties. Fewer than two bins have no split: 0.
int FindHistogramThreshold(const std::vector<double>& counts);
