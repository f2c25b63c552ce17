// The desktop entry and mimeapps.list written for orvik-viewer:// links.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "app/link_scheme.hpp"
#include "support/temp_dir.hpp"

namespace orvik::app::desktop_entry {
namespace {

namespace fs = std::filesystem;

// Two layers of escaping meet in Exec. Inside the double quotes a backslash goes before ", `, $
// and backslash; then each backslash is doubled, because the value is itself an escaped string. So
// $ becomes two backslashes and $, and one backslash becomes four. A literal % is written %% to
// keep it apart from field codes such as %u, which stands outside the quotes.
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
    // A path with a line break gets no Exec line at all, so callers must handle the empty
    // optional.
    EXPECT_EQ(exec_line("/x/line\nbreak"), std::nullopt);
}

TEST(LinkSchemeEntry, NamesTheSchemeAndTheProgram) {
    const std::string text = entry_text(R"("/opt/v" %u)");
    // The header and keys are searched with their line ends, and the keys also with the break
    // before them, so a match is a whole line and not part of a longer one. The Exec value must
    // appear exactly as passed in, without a second round of quoting.
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/v\" %u\n"), std::string::npos);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/orvik-viewer;\n"), std::string::npos);
}

// An existing line for our scheme is replaced where it stands. Otherwise ours goes after the last
// entry of [Default Applications], before the blank line that ends the group; a file without that
// group gets it at the end, set off by a blank line. Merging a file that already has our line
// changes nothing, so registration can be repeated.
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
        {"ours written with blanks around =",
         "[Default Applications]\nx-scheme-handler/orvik-viewer = old.desktop\n# mine\ntext/html=b.desktop\n",
         "[Default Applications]\n" + ours + "\n# mine\ntext/html=b.desktop\n"},
        {"a look-alike key is the user's",
         "[Default Applications]\nx-scheme-handler/orvik-viewer2=v2.desktop\n",
         "[Default Applications]\nx-scheme-handler/orvik-viewer2=v2.desktop\n" + ours + "\n"},
        {"no final line break", "[Default Applications]\ntext/html=b.desktop",
         "[Default Applications]\ntext/html=b.desktop\n" + ours + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_mimeapps(c.before), c.after);
    }
}

// Dotfile managers keep mimeapps.list as a link into their own folder: the registration writes
// the file the link leads to and the link stays.
TEST(LinkSchemeRegistration, WritesThroughALinkedMimeappsListKeepingTheUsersLines) {
    test::TempDir home;
    const fs::path config = home.path() / "config", dotfiles = home.path() / "dotfiles";
    fs::create_directories(config);
    fs::create_directories(dotfiles);
    const std::string users =
        "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop\n";
    test::write_file(dotfiles / "mimeapps.list", users);
    ::chmod((dotfiles / "mimeapps.list").c_str(), 0600);
    // A relative target is resolved from the folder holding the link, so code that follows it by
    // hand must join it to config and not to the working directory.
    fs::create_symlink("../dotfiles/mimeapps.list", config / "mimeapps.list");
    // Both variables must be set before the call below, so that the entry and the list land in the
    // temporary folder and not in those of the user running the test.
    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    test::ScopedEnv conf("XDG_CONFIG_HOME", config.string());

    ASSERT_TRUE(register_link_scheme("/opt/orvik/orvik-viewer").ok());
    EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
    // The expected text comes from merge_mimeapps, whose rules the table above pins down; this
    // test is about which file receives it.
    EXPECT_EQ(test::read_file(dotfiles / "mimeapps.list"), merge_mimeapps(users));
    // The mode was set to 0600 beforehand, so a rewrite that creates the file anew with default
    // permissions would fail here.
    EXPECT_EQ(fs::status(dotfiles / "mimeapps.list").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace orvik::app::desktop_entry
