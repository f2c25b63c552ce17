/*
 * Checks the exact metrics text: one HELP and TYPE header per family, then its samples, with
 * special characters escaped.
 */
#include "common/metrics_text.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(MetricsText, FamiliesHaveHelpAndTypeOnceAndLabelValuesCannotBreakLines) {
    MetricsText out;
    // A raw newline would end the line early; quotes are escaped in label values, where they would
    // close the value.
    out.counter("x_total", "Help with \\ and\nnewline.", 3, {{"reason", "a\"b\\c\nd"}});
    out.counter("x_total", "ignored for the second sample", 4, {{"reason", "plain"}});
    out.gauge("y", "A gauge.", 0);
    EXPECT_EQ(out.text(),
              "# HELP x_total Help with \\\\ and\\nnewline.\n"
              "# TYPE x_total counter\n"
              "x_total{reason=\"a\\\"b\\\\c\\nd\"} 3\n"
              "x_total{reason=\"plain\"} 4\n"
              "# HELP y A gauge.\n"
              "# TYPE y gauge\n"
              "y 0\n");
}

}  // namespace
}  // namespace orvik
