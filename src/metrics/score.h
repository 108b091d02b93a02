// The term score shared by Kld and Qkld, free of Python so that the kernels can inline it.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vorbeck {

// The native per-term operation of a metric object: self is the object, read only.
using TermScoreFn = double (*)(const void* self, std::ptrdiff_t term, double tf, double p_c, double p_b);

// The parameters of a native Kld or Qkld score, as the assignment's fast path reads them.
struct ScoreParams {
    double mu_smoothing;
    double l_smoothing;
    const double* weights;  // Qkld: the term weights; Kld: nullptr
    int64_t nweights;       // Qkld: their number; Kld: 0
    double b_smoothing;     // Qkld: added to every weight; Kld: 0.0
};

// Smoothed divergence contribution of one term. A zero centroid probability contributes
// nothing and costs no logarithm (a NaN p_c does not take this exit).
inline double skld(double tf, double p_c, double p_b, double l_smoothing, double mu_smoothing) {
    if (p_c == 0.0) return 0.0;
    const double p_d = (1 - mu_smoothing) * tf + mu_smoothing * p_b;
    const double l_p_b = l_smoothing * p_b;
    return p_c * std::log(p_d / l_p_b) + p_d * std::log(p_c / l_p_b);
}

}  // namespace vorbeck
