#pragma once
// The named links benches run over: where people use the viewer, as figures for orvik-linkemu.

#include <string>
#include <vector>

namespace orvik::bench {

struct LinkProfile {
    std::string name;
    std::string figures;  // orvik-linkemu's form, both directions alike
    std::string where;    // what it stands for
};

// lan, home, far, mobile, bad.
const std::vector<LinkProfile>& link_profiles();

}  // namespace orvik::bench
