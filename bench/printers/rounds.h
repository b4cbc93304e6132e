// What the printer benchmarks share: figures of several rounds summed up as
// their median and spread, for benchmarks that alternate their two sides so
// that a passing load on the machine falls on both.
//
//   bench::Figures ours, theirs;
//   for (int r = 0; r < 5; r++) for (int side : bench::Order(r)) ... (side ? theirs : ours).Add(x);
//   fmt::print("{}", ours.Text("{:.0f} MB/s"));   // "812 MB/s (790-840)"
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// One figure measured over rounds.
class Figures {
 public:
  void Add(double v) { values_.push_back(v); }
  bool Empty() const { return values_.empty(); }
  double Median() const {
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Min() const { return *std::min_element(values_.begin(), values_.end()); }
  double Max() const { return *std::max_element(values_.begin(), values_.end()); }
  // The median in format, then the spread (lowest to highest) in parentheses.
  std::string Text(fmt::format_string<double> format) const {
    return fmt::format(format, Median()) + " (" + fmt::format(format, Min()) + " to " + fmt::format(format, Max()) +
           ")";
  }

 private:
  std::vector<double> values_;
};

// Which side goes first in round r: ours (0) and the anchor (1) take turns.
inline std::array<int, 2> Order(int round) { return round % 2 == 0 ? std::array{0, 1} : std::array{1, 0}; }

}  // namespace bench
