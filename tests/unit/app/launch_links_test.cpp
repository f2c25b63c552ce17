// Launch links leave the argument list, and their bytes in the argument memory, before anyone reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/launch_links.hpp"

namespace orvik::app {
namespace {

// argv as the kernel lays it out: the strings one after another in one block.
struct Argv {
    // Fills the block completely before taking an address, because growing the vector can move its
    // bytes and leave earlier pointers dangling.
    explicit Argv(const std::vector<std::string>& args) {
        for (const auto& a : args) block.insert(block.end(), a.begin(), a.end()), block.push_back('\0');
        char* at = block.data();
        // Each step skips the text and its terminator: for "ab" and "c" the block is five bytes
        // and the pointers stand at offsets 0 and 3.
        for (const auto& a : args) pointers.push_back(at), at += a.size() + 1;
        // The closing null pointer is extra and not counted in argc, as in a real argv.
        pointers.push_back(nullptr);
        argc = static_cast<int>(args.size());
    }
    // Reads through argc and the pointers, so it shows the list as take_launch_links left it.
    std::vector<std::string> kept() const { return {pointers.begin(), pointers.begin() + argc}; }
    // Returns the whole block with its terminators, so a search also reaches bytes that no pointer
    // leads to any more.
    std::string memory() const { return {block.begin(), block.end()}; }
    std::vector<char> block;
    std::vector<char*> pointers;
    int argc = 0;
};

TEST(LaunchLinks, TakesEveryLinkOutAndWipesItsBytes) {
    const std::string secret = "orvik-viewer://connect?c=OV1.secret-credential";
    // In the Qt row a link stands between an option and its value, so taking it out must bring the
    // two together again. The look-alike row has a longer scheme and a bare program name without a
    // colon.
    const struct {
        const char* name;
        std::vector<std::string> args, kept, links;
    } cases[] = {
        {"no arguments", {"orvik-viewer"}, {"orvik-viewer"}, {}},
        {"one link", {"orvik-viewer", secret}, {"orvik-viewer"}, {secret}},
        {"scheme in capitals", {"orvik-viewer", "ORVIK-VIEWER:x"}, {"orvik-viewer"}, {"ORVIK-VIEWER:x"}},
        {"links between Qt options",
         {"orvik-viewer", "-platform", secret, "xcb", "orvik-viewer:second"},
         {"orvik-viewer", "-platform", "xcb"},
         {secret, "orvik-viewer:second"}},
        {"look-alikes stay",
         {"orvik-viewer", "orvik-viewerx:y", "orvik-viewer"},
         {"orvik-viewer", "orvik-viewerx:y", "orvik-viewer"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Argv argv(c.args);
        EXPECT_EQ(take_launch_links(argv.argc, argv.pointers.data()), c.links);
        EXPECT_EQ(argv.kept(), c.kept);
        // The shortened list must still end in a null pointer, for code that walks argv without
        // argc.
        EXPECT_EQ(argv.pointers[static_cast<std::size_t>(argv.argc)], nullptr);
        for (const auto& link : c.links) EXPECT_EQ(argv.memory().find(link), std::string::npos);
        // Looking for a fragment catches a partial wipe, which the search for the whole link would
        // miss.
        EXPECT_EQ(argv.memory().find("OV1."), std::string::npos);
    }
}

}  // namespace
}  // namespace orvik::app
