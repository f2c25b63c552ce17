// The desktop entry and mimeapps.list written for orvik-viewer:// links.
#include <gtest/gtest.h>

#include "app/link_scheme.hpp"

namespace orvik::app::desktop_entry {
namespace {

TEST(LinkSchemeExec, QuotesThePathByTheDesktopEntryRules) {
    const struct {
        std::string path, exec;
    } cases[] = {
        {"/opt/orvik/orvik-viewer", R"("/opt/orvik/orvik-viewer" %u)"},
        {"/home/a b/orvik-viewer", R"("/home/a b/orvik-viewer" %u)"},
        {"/x/100%/v", R"("/x/100%%/v" %u)"},
        {"/x/$HOME/`id`/v", R"("/x/\\$HOME/\\`id\\`/v" %u)"},
        {"/x/say\"hi\"/v", R"("/x/say\\"hi\\"/v" %u)"},
        {"/x/back\\slash/v", R"("/x/back\\\\slash/v" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exec_line(c.path), c.exec);
    }
    EXPECT_EQ(exec_line("/x/line\nbreak"), std::nullopt);
}

TEST(LinkSchemeEntry, NamesTheSchemeAndTheProgram) {
    const std::string text = entry_text(R"("/opt/v" %u)");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/v\" %u\n"), std::string::npos);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/orvik-viewer;\n"), std::string::npos);
}

TEST(LinkSchemeMimeapps, SetsOurDefaultAndKeepsEverythingElse) {
    const std::string ours = "x-scheme-handler/orvik-viewer=orvik-viewer.desktop";
    const struct {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"empty file", "", "[Default Applications]\n" + ours + "\n"},
        {"other groups only", "[Added Associations]\ntext/plain=a.desktop\n",
         "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\n" + ours + "\n"},
        {"defaults without ours",
         "[Default Applications]\ntext/html=b.desktop\n\n[Added Associations]\nx=y\n",
         "[Default Applications]\ntext/html=b.desktop\n" + ours + "\n\n[Added Associations]\nx=y\n"},
        {"another handler replaced",
         "[Default Applications]\nx-scheme-handler/orvik-viewer=old.desktop\ntext/html=b.desktop\n",
         "[Default Applications]\n" + ours + "\ntext/html=b.desktop\n"},
        {"already ours", "[Default Applications]\n" + ours + "\n", "[Default Applications]\n" + ours + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_mimeapps(c.before), c.after);
    }
}

}  // namespace
}  // namespace orvik::app::desktop_entry
