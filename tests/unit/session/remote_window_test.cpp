// The remote window's page address and the literals it hands to scripts.

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "session/remote_window.hpp"

namespace orvik::session {
namespace {

TEST(RemoteWindowAddress, FormEncodesAndQuotes) {
    const std::string id = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
    EXPECT_EQ(remote_page_address(id, true), "remote.html?hostNodeId=" + id + "&promptRecent=1");
    EXPECT_EQ(remote_page_address(id, false), "remote.html?hostNodeId=" + id + "&promptRecent=0");
    EXPECT_EQ(form_encode("a b*-._~/é"), "a+b*-._%7E%2F%C3%A9");
    EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace orvik::session
