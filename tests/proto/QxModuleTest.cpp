// The module facts read from an identification text.
#include "qxproto/QxModule.h"

#include <gtest/gtest.h>

#include <string>

TEST(QxModule, OnlyAQx7140cIdentifiesAsWithoutCounters) {
    struct Case {
        std::string identification;
        bool counters;
    };
    // The whole QX-7140C, in capitals, has to match; QX-7140 is not enough. Text that is empty or
    // unknown counts as a module with counters, so its counters are not hidden.
    for (const Case& c : {Case{"QX-7140C v.1.01", false}, Case{"QX-7140C", false},
                          Case{"QX-7145C v.1.02", true}, Case{"QX-7146C v.1.03", true}, Case{"QX-7140", true},
                          Case{"qx-7140C v.1.01", true}, Case{"???", true}, Case{"", true}}) {
        EXPECT_EQ(qxproto::IdentificationHasCounters(c.identification), c.counters) << c.identification;
    }
}
