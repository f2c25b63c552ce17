// Runs the built orvik-viewer-cli as a process against a private data folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/base64url.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child sees
// the sandbox's variables.
extern char** environ;

namespace orvik {
namespace {

// exit_code stays -1 when the process could not be started, and is -1 too when a signal ended it.
struct ProcessRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A final line feed adds no empty last line: "a\nb\n" gives two lines. A carriage return would
// stay in the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test gets its own data folder and its own folder for the standard streams. Runs within one
// test share the data folder, which is how a later process can read what an earlier one saved.
class CliProcessTest : public ::testing::Test {
protected:
    // Runs the CLI with `args`, `input` on stdin; the environment (XDG_DATA_HOME) is inherited.
    ProcessRun run(const std::vector<std::string>& args, const std::string& input = "") {
        // The streams are files and not pipes, so the child can write any amount without blocking
        // on a parent that only waits for it. Each run overwrites the files of the one before.
        const auto in_path = io_.path() / "stdin";
        const auto out_path = io_.path() / "stdout";
        const auto err_path = io_.path() / "stderr";
        test::write_file(in_path, input);

        // These opens are carried out in the child, onto descriptors 0, 1 and 2; the test's own
        // streams are untouched.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        std::vector<std::string> argv_text{ORVIK_CLI_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of argv_text, so that vector must not change or go
        // away before the spawn. The null pointer added next marks the end of the list.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        ProcessRun result;
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, ORVIK_CLI_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself. ADD_FAILURE is used since the ASSERT macros
        // need a function returning void.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << ORVIK_CLI_PATH;
            return result;
        }
        int status = 0;
        // The output files are read only after the child has ended; earlier they could be
        // incomplete.
        waitpid(pid, &status, 0);
        // A crash gives -1, which no normal exit can, as those lie between 0 and 255. A test
        // expecting exit code 1 therefore does not pass on a crash.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = test::read_file(out_path);
        result.err = test::read_file(err_path);
        return result;
    }

    std::filesystem::path config_file() const { return sandbox_.app_dir() / "viewer-config.json"; }

    test::AppDataSandbox sandbox_;
    test::TempDir io_;
};

TEST_F(CliProcessTest, AppInfo) {
    const ProcessRun r = run({"get_viewer_app_info"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"name\":\"Orvik Viewer\",\"version\":\"0.1.8\"}\n");
    EXPECT_EQ(r.err, "");
}

// The failure is in the row, not in the exit code: a diagnosis that finds a fault is still a
// command that worked, so it exits with 0.
TEST_F(CliProcessTest, DiagnosisOfAHostWithoutSessionIsOneFailedRow) {
    // A full-length id: its text lives on the heap, where a coroutine frame freeing it twice shows.
    const std::string host(64, 'a');
    const ProcessRun r = run({"run_viewer_diagnostics", R"({"hostNodeId":")" + host + R"("})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"name":"Viewer 会话","status":"fail","detail":"该主机当前没有活动连接"}])"
                     "\n");
}

TEST_F(CliProcessTest, RefusedPortIsAnErrorOnStderr) {
    // 1023 is one below the lowest accepted port. ipv4Only is acceptable by itself and sent along
    // to show that a refused call stores none of its values.
    const ProcessRun r = run({"save_viewer_preferences", R"({"defaultPort":1023,"ipv4Only":true})"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "默认端口必须在 1024~65535 之间\n");
    EXPECT_EQ(r.out, "") << "no event for a refused change";
    // The file may or may not exist after a refusal; if it does, ipv4Only must still be false.
    if (std::filesystem::exists(config_file())) {
        EXPECT_EQ((*read_json(test::read_file(config_file())))["ipv4Only"], false);
    }
}

TEST_F(CliProcessTest, SavedPortReachesTheFileAndTheEventComesFirst) {
    const ProcessRun r = run({"save_viewer_preferences", R"({"defaultPort":9000})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], R"({"event":"viewer-preferences-changed","payload":null})");
    auto result = read_json(lines[1]);
    ASSERT_TRUE(result.ok()) << lines[1];
    EXPECT_EQ((*result)["defaultPort"], 9000);
    EXPECT_EQ((*result)["configPath"], config_file().string());

    auto stored = read_json(test::read_file(config_file()));
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    // The file names the value "port", while the command's arguments and answer call it
    // "defaultPort".
    EXPECT_EQ((*stored)["port"], 9000);

    const ProcessRun again = run({"get_viewer_preferences"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // A second process has only the stored file to go by, so an equal line shows that the answer
    // to the save was what really got stored. Being the only line, it also rules out an event.
    EXPECT_EQ(lines_of(again.out), std::vector<std::string>{lines[1]}) << "reading emits no event";
}

TEST_F(CliProcessTest, BadCallsExitWithOneAndTheErrorText) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // whole stderr, or its start when it ends in ": "
    };
    // 70000 does not fit 16 bits and is refused while the arguments are read, with an English
    // message naming the key. 1023 in the test above does fit and fails later, on the port rule.
    const Case cases[] = {
        {{"no_such_command"}, "unknown command `no_such_command`\n"},
        {{"save_viewer_preferences", R"({"defaultPort":70000})"},
         "invalid args `defaultPort` for command `save_viewer_preferences`: expected a 16-bit unsigned "
         "integer, "
         "got 70000\n"},
        {{"remove_recent_connection"},
         "invalid args `hostNodeId` for command `remove_recent_connection`: missing "
         "required key\n"},
        {{"remove_recent_connection", R"({"hostNodeId":"abc"})"}, "未找到该连接记录\n"},
        {{"get_viewer_preferences", "{"}, "invalid arguments: "},
        {{"get_viewer_preferences", "[]"},
         "invalid args for command `get_viewer_preferences`: expected a JSON "
         "object, got an array\n"},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // What follows ": " is detail that this test does not fix, so only the start is compared;
        // rfind(text, 0) == 0 means "starts with".
        if (c.err.ends_with(": ")) {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(CliProcessTest, JsonLinesAnswersEveryRequestInOrder) {
    // Nine lines with content and one blank. They cover a CRLF end, an id that is text, and a last
    // line without a line feed, which must still be answered.
    const std::string input =
        "{\"id\":1,\"cmd\":\"get_viewer_app_info\"}\n"
        "this is not json\n"
        "{\"id\":\"two\",\"cmd\":\"save_viewer_preferences\",\"args\":{\"defaultPort\":9000}}\r\n"
        "\n"
        "{\"id\":3,\"cmd\":\"save_viewer_preferences\",\"args\":{\"defaultPort\":1023}}\n"
        "{\"id\":4,\"cmd\":\"nope\",\"args\":{}}\n"
        "{\"id\":5}\n"
        "[1]\n"
        "{\"id\":6,\"cmd\":\"rename_recent_connection\",\"args\":{\"hostNodeId\":\"x\",\"displayName\":7}}\n"
        "{\"id\":7,\"cmd\":\"get_viewer_preferences\"}";  // no final line feed
    const ProcessRun r = run({}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    // Nine answers, none for the blank line, plus the event of the one successful save make ten.
    // The check has to stop the test when it fails, as the indexes below rely on it.
    ASSERT_EQ(lines.size(), 10u) << r.out;

    auto line = [&lines](std::size_t i) {
        auto j = read_json(lines[i]);
        EXPECT_TRUE(j.ok()) << lines[i];
        return j ? *j : Json();
    };
    EXPECT_EQ(lines[0], R"({"id":1,"ok":true,"result":{"name":"Orvik Viewer","version":"0.1.8"}})");
    // Text that is not JSON has no id to give back, so it is null, as for [1] below. The request
    // with id 5 lacks only its cmd and keeps its id.
    EXPECT_EQ(line(1)["id"], nullptr);
    EXPECT_EQ(line(1)["ok"], false);
    EXPECT_EQ(line(1)["error"].get<std::string>().rfind("invalid request: ", 0), 0u) << lines[1];
    // The event belongs to the save with id "two" and comes before its answer, which shifts the
    // following answers by one line. The refused save with id 3 emits none.
    EXPECT_EQ(lines[2], R"({"event":"viewer-preferences-changed","payload":null})");
    EXPECT_EQ(line(3)["id"], "two");
    EXPECT_EQ(line(3)["ok"], true);
    EXPECT_EQ(line(3)["result"]["defaultPort"], 9000);
    EXPECT_EQ(lines[4], R"({"id":3,"ok":false,"error":"默认端口必须在 1024~65535 之间"})");
    EXPECT_EQ(lines[5], R"({"id":4,"ok":false,"error":"unknown command `nope`"})");
    EXPECT_EQ(lines[6], R"({"id":5,"ok":false,"error":"invalid request: \"cmd\" must be a string"})");
    EXPECT_EQ(lines[7], R"({"id":null,"ok":false,"error":"invalid request: expected a JSON object"})");
    EXPECT_EQ(
        lines[8],
        R"({"id":6,"ok":false,"error":"invalid args `displayName` for command `rename_recent_connection`: )"
        R"(expected a string, got 7"})");
    EXPECT_EQ(line(9)["id"], 7);
    // Still 9000: the later requests see the save made by "two", and the refused 1023 did not
    // disturb it.
    EXPECT_EQ(line(9)["result"]["defaultPort"], 9000);
}

// A code cut short while copying: the error names the fault, never a piece of the credential, and
// neither stderr nor the event log holds one.
TEST_F(CliProcessTest, CutShortPairingCodeLeaksNothingOfTheCredential) {
    const std::string credential = "Zq3Sl4Tb3En9Ci8XpP8Gg2";
    const std::string payload =
        R"({"n":"f2fc6e02db68767092d3f845bdc81e409b1c4e49867c01ba83a5519f57b39106","r":[],"t":")" +
        credential + "\"}";
    // The payload is 108 bytes, which makes exactly 144 base64url characters. Cutting one or two
    // of them leaves whole bytes for only 107 or 106, so the JSON loses its closing brace, or the
    // quote and the brace. Such a cut falls right behind the credential, where an error quoting
    // the text near the fault would show it.
    const std::string code = "OV1." + base64url_encode(payload);
    // The text cut short, and a whole code of a payload cut short (what a truncating sender makes).
    for (const std::string& bad : {code.substr(0, code.size() - 1), code.substr(0, code.size() - 2),
                                   "OV1." + base64url_encode(payload.substr(0, payload.size() - 1)),
                                   "OV1." + base64url_encode(payload.substr(0, payload.size() - 2))}) {
        // Without this, the connect_rejected line of an earlier round would satisfy the log check
        // for a later one.
        std::filesystem::remove_all(sandbox_.app_dir() / "logs");
        const ProcessRun r = run({bad});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_EQ(r.err.rfind("配对码", 0), 0u) << r.err;
        const std::string log = test::read_file(sandbox_.app_dir() / "logs" / "viewer-ui.log");
        EXPECT_NE(log.find("connect_rejected reason=pairing_code_invalid error=配对码"), std::string::npos)
            << log;
        // The window moves one character at a time, giving 20 overlapping pieces of the 22
        // characters, so a leak of three or more in a row is found wherever it starts.
        for (std::size_t i = 0; i + 3 <= credential.size(); ++i) {
            const std::string piece = credential.substr(i, 3);
            EXPECT_EQ(r.err.find(piece), std::string::npos) << bad << ": " << r.err;
            EXPECT_EQ(r.out.find(piece), std::string::npos) << bad << ": " << r.out;
            EXPECT_EQ(log.find(piece), std::string::npos) << bad << ": " << log;
        }
    }
}

// Broken JSON holding a pairing code: the error says where the fault is, never what was read there.
TEST_F(CliProcessTest, BadJsonArgumentsEchoNothingOfTheText) {
    const std::string secret = "OV1.eyJuIjoiZjJmYzZlMDJkYjY4NzY3MDkyZDNmODQ1YmRjODFlNDA5YjFj";
    struct Case {
        std::string json;
        std::string err;
    };
    // The opening {"pairingCode":" takes 16 columns and the code 60, so the unfinished string
    // fails at column 77, the end of the text. In the second case the quote is column 77, the
    // comma 78 and the stray brace 79. The third is refused for its repeated key, and that message
    // carries no position.
    const Case cases[] = {
        {R"({"pairingCode":")" + secret, "invalid arguments: not valid JSON (line 1, column 77)\n"},
        {R"({"pairingCode":")" + secret + R"(",})",
         "invalid arguments: not valid JSON (line 1, column 79)\n"},
        {R"({"pairingCode":")" + secret + R"(","pairingCode":")" + secret + R"("})",
         "invalid arguments: not valid JSON\n"},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run({"connect_viewer", c.json});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The pieces do not overlap here; a leaked run of five or more characters contains at
        // least one whole piece.
        for (std::size_t i = 0; i + 3 <= secret.size(); i += 3)
            EXPECT_EQ(r.err.find(secret.substr(i, 3)), std::string::npos) << r.err;
    }

    // In line mode a broken request is answered on stdout and the process still exits with 0. The
    // id is null although the text shows 1, since nothing is taken from JSON that does not parse.
    // 54 characters before the code and its 60 put the fault at column 115.
    const ProcessRun lines =
        run({}, R"({"id":1,"cmd":"connect_viewer","args":{"pairingCode":")" + secret + "\n");
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_EQ(lines.out,
              R"x({"id":null,"ok":false,"error":"invalid request: not valid JSON (line 1, column 115)"})x"
              "\n");
}

// The answer to quit_app must be written before the process goes, and the request after it gets no
// answer. As a single command it prints the bare result, null.
TEST_F(CliProcessTest, QuitAnswersBeforeTheProcessEnds) {
    const ProcessRun lines =
        run({}, "{\"id\":1,\"cmd\":\"quit_app\"}\n{\"id\":2,\"cmd\":\"get_viewer_app_info\"}\n");
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_EQ(lines_of(lines.out), std::vector<std::string>{R"({"id":1,"ok":true,"result":null})"});

    const ProcessRun single = run({"quit_app"});
    EXPECT_EQ(single.exit_code, 0) << single.err;
    EXPECT_EQ(single.out, "null\n");
}

// "-" takes the target from the first line of stdin, so the credential stays out of the process
// list; it is trimmed and cut out of the text as the main page does. A link whose connect fails
// reports what the link handler shows.
TEST_F(CliProcessTest, TargetFromTheFirstLineOfStdin) {
    const std::string bad_link = "邀请链接格式无效，请向设备方重新索取邀请链接。\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;  // whole stderr, or its start when it ends in ": "
    };
    // The first two cases give the same link on stdin and as an argument and must fail alike; %21
    // decodes to "!", which base64url does not contain. The third shows that the scheme is matched
    // whatever its case, and that a link without the c parameter gets a different message. In the
    // fourth the code is cut out of a sentence, ending at the full-width comma. An empty stdin has
    // its own error.
    const Case cases[] = {
        {{"-"}, "  orvik-viewer://connect?c=OV1.%21%21%21  \n", bad_link},
        {{"orvik-viewer://connect?c=OV1.%21%21%21"}, "", bad_link},
        {{"-"}, "ORVIK-VIEWER://connect?code=x\r\n", "邀请链接格式无效，请从 Orvik 邀请页面重新打开。\n"},
        {{"-"}, "请使用连接码 OV1.abc，谢谢\n", "配对码内容无效: "},
        {{"-"}, "", "no pairing code or invitation link on the first line of stdin\n"},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run(c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        if (c.err.ends_with(": ")) {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err) << c.input;
        }
    }
    const std::string log = test::read_file(sandbox_.app_dir() / "logs" / "viewer-ui.log");
    // The user sees only the general text about the link; the precise cause, a code with invalid
    // encoding, goes to the log.
    EXPECT_NE(log.find("connect_command_failed error=配对码编码无效"), std::string::npos) << log;
}

// No arguments means line mode, where an empty stdin is simply the end of the requests and a
// success. With "-" the same empty stdin is an error, as tested above.
TEST_F(CliProcessTest, JsonLinesWithNoInputEndsQuietly) {
    const ProcessRun r = run({}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace orvik
