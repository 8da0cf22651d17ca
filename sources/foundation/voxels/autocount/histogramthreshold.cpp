/*
 * Scores each way of cutting a histogram into a lower and an upper part and returns the last bin
 * of the best lower part. Running sums of the counts, of count times bin and of count times bin
 * squared are built once from both ends, so a split costs constant time. The sum helpers return
 * one entry fewer than they get, and entry k describes the same split in each array.
 */
#include "foundation/voxels/autocount/histogramthreshold.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kFloatMin = 1.1754943508222875e-38;
constexpr double kFloatMax = 3.4028234663852886e38;
constexpr double kTauSquared = 484.0;

double Clip(double v) { return std::max(v, kFloatMin); }
}  // namespace

std::vector<double> ClipToFloatMin(const std::vector<double>& values) {
  std::vector<double> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), Clip);
  return out;
}

// {1, 2, 3} gives {1, 3}: the last bin is left out because no split follows it.
std::vector<double> CumulativeSum(const std::vector<double>& values) {
  if (values.size() < 2) return {};
  std::vector<double> out(values.size() - 1);
  double sum = 0.0;
  for (size_t k = 0; k + 1 < values.size(); ++k) out[k] = sum += values[k];
  return out;
}

// {1, 2, 3} gives {5, 3}, the weight above each split. The loop stops at k = 1, so the unsigned
// index never wraps.
std::vector<double> ReverseCumulativeSum(const std::vector<double>& values) {
  if (values.size() < 2) return {};
  std::vector<double> out(values.size() - 1);
  double sum = 0.0;
  for (size_t k = values.size() - 1; k >= 1; --k) out[k - 1] = sum += values[k];
  return out;
}

int FindHistogramThreshold(const std::vector<double>& counts) {
  const size_t n = counts.size();
  if (n < 2) return 0;
  std::vector<double> nx(n), nxx(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    nx[i] = counts[i] * x;
    nxx[i] = counts[i] * x * x;
    total += counts[i];
  }
  // Clipping keeps an empty side from causing a division by zero or the logarithm of zero below.
  const std::vector<double> w0s = ClipToFloatMin(CumulativeSum(counts));
  const std::vector<double> w1s = ClipToFloatMin(ReverseCumulativeSum(counts));
  const std::vector<double> m0s = CumulativeSum(nx), m1s = ReverseCumulativeSum(nx);
  const std::vector<double> q0s = CumulativeSum(nxx), q1s = ReverseCumulativeSum(nxx);
  const double nu = kFloatMax + total;
  const double c = kFloatMin + total;

  int best = 0;
  double bestScore = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k + 1 < n; ++k) {
    const double w0 = w0s[k], w1 = w1s[k];
    const double p0 = w0 / (w0 + w1), p1 = w1 / (w0 + w1);
    const double mu0 = m0s[k] / w0, mu1 = m1s[k] / w1;
    // Sum of squared distances from the side's mean, without revisiting bins: one count each in
    // bins 0 and 2 gives w = 2, mean 1, q = 4 and d = 4 - 2 * 1 * 1 = 2.
    const double d0 = q0s[k] - w0 * mu0 * mu0, d1 = q1s[k] - w1 * mu1 * mu1;
    const double s0 = Clip((p0 * nu * kTauSquared + d0) / (p0 * nu + w0));
    const double s1 = Clip((p1 * nu * kTauSquared + d1) / (p1 * nu + w1));
    const double f0 = std::log(w0) * (2.0 * w0 + c) - (w0 * std::log(s0) + d0 / s0);
    const double f1 = std::log(w1) * (2.0 * w1 + c) - (w1 * std::log(s1) + d1 / s1);
    const double score = f0 + f1;
    // The strict comparison keeps the smallest k on ties; an all-zero histogram scores the same
    // everywhere and yields 0.
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(k);
    }
  }
  return best;
}
