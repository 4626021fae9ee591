/*
 * Tests LoadConfig, SaveConfig and getEnvInt against a private temporary folder. Each test writes
 * or removes launcher.json and sets environment variables. It then checks the fields of the
 * returned Config and the lines captured by test::LogCapture. The fixture clears the launcher's
 * variables before and after every test. It also points XDG_CONFIG_HOME inside the temporary
 * folder, so the password key that SaveConfig creates is private to the test and a later
 * LoadConfig finds the same key. Changing XDG_CONFIG_HOME between save and load acts as a second
 * user whose key folder differs.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "json_util.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

// The variables SetUp and TearDown unset, so a value left in the shell or by an earlier test
// cannot change the expected defaults.
const char* kEnvVars[] = {"DS_PATH",       "GAME_PATH",     "LOBBY_URL", "LOBBY_REST_URL",
                          "API_PORT",      "DS_TCP_PORT",   "DS_UDP_PORT", "GAME_TCP_PORT",
                          "GAME_UDP_PORT", "LOG_LEVEL",     "DS_FSLTX"};

// Each test starts from an empty environment for the launcher's variables and a private key folder.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kEnvVars) ::unsetenv(v);
        ::setenv("XDG_CONFIG_HOME", (dir_.Path() / "xdg").c_str(), 1);
        // Only a path is set here; no file exists until write is called, so LoadConfig sees a
        // missing file by default.
        file_ = dir_.Path() / "launcher.json";
    }
    void TearDown() override {
        // Variables a test set must not leak into the next test, whose defaults assume an empty
        // environment.
        for (const char* v : kEnvVars) ::unsetenv(v);
    }
    void write(const std::string& content) {
        // Opening an ofstream for output truncates, so each call replaces the whole file; binary
        // mode stores the bytes exactly as given.
        std::ofstream(file_, std::ios::binary) << content;
    }
    std::string read() {
        std::ifstream in(file_, std::ios::binary);
        // Returns the whole file, or an empty string if it cannot be opened.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    test::TempDir dir_;
    std::filesystem::path file_;
};

// With no file and no variables every field takes its default and nothing is logged, so a missing
// file is silent, unlike the unparsable file tested below.
TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironmentAndNoLogLine) {
    test::LogCapture logs;
    Config c = LoadConfig(file_);
    EXPECT_EQ(c.DSPath, "tests/simulators/ds_sim.py");
    EXPECT_EQ(c.GamePath, "tests/simulators/game_sim.py");
    EXPECT_EQ(c.LobbyURL, "wss://lobby.tarnwick.net/ws");
    EXPECT_EQ(c.LobbyRESTURL, "https://lobby.tarnwick.net/api");
    EXPECT_EQ(c.APIPort, 8090);
    EXPECT_EQ(c.DSTCP, 19860);
    EXPECT_EQ(c.DSUDP, 19861);
    EXPECT_EQ(c.GameTCP, 19862);
    EXPECT_EQ(c.GameUDP, 19863);
    EXPECT_EQ(c.LogLevel, "info");
    EXPECT_EQ(c.DSFsltx, "fsgame.ltx");
    EXPECT_TRUE(c.Username.empty() && c.Password.empty() && c.RoomID.empty());
    EXPECT_TRUE(logs.Lines().empty());
}

// Sources and their precedence, one row per rule.
TEST_F(ConfigTest, SourcesAndPrecedence) {
    // file is written only when non-empty; env pairs are set just for one case; check receives the
    // loaded Config and runs its own EXPECTs.
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        std::vector<std::pair<const char*, const char*>> env;
        std::function<void(const Config&)> check;
    };
    const Case cases[] = {
        {"environment beats file path", R"({"ds_path":"file/ds.exe"})", {{"DS_PATH", "env/ds.exe"}},
         [](const Config& c) { EXPECT_EQ(c.DSPath, "env/ds.exe"); }},
        {"file path used without environment", R"({"game_path":"file/game.exe"})", {},
         [](const Config& c) { EXPECT_EQ(c.GamePath, "file/game.exe"); }},
        {"empty file path gives the default", R"({"ds_path":""})", {},
         [](const Config& c) { EXPECT_EQ(c.DSPath, "tests/simulators/ds_sim.py"); }},
        {"file never sets the port", R"({"APIPort":1234,"LobbyURL":"ws://x/ws","LogLevel":"debug"})", {},
         [](const Config& c) {
             // SaveConfig writes APIPort, LobbyURL and LogLevel keys, yet loading ignores them:
             // all three keep their defaults.
             EXPECT_EQ(c.APIPort, 8090);
             EXPECT_EQ(c.LobbyURL, "wss://lobby.tarnwick.net/ws");
             EXPECT_EQ(c.LogLevel, "info");
         }},
        {"empty environment counts as unset", "", {{"LOBBY_URL", ""}, {"DS_PATH", ""}},
         [](const Config& c) {
             // An empty variable does not override: both the default URL and the default path come
             // back.
             EXPECT_EQ(c.LobbyURL, "wss://lobby.tarnwick.net/ws");
             EXPECT_EQ(c.DSPath, "tests/simulators/ds_sim.py");
         }},
        {"key in another letter case", R"({"DS_PATH":"upper/ds.exe","Room_ID":"r9"})", {},
         [](const Config& c) {
             // Key lookup ignores letter case, so DS_PATH fills DSPath and Room_ID fills RoomID;
             // the underscore must still match.
             EXPECT_EQ(c.DSPath, "upper/ds.exe");
             EXPECT_EQ(c.RoomID, "r9");
         }},
        {"null leaves the field empty", R"({"username":null,"room_id":"r1"})", {},
         [](const Config& c) {
             // A JSON null is treated like an absent member.
             EXPECT_EQ(c.Username, "");
             EXPECT_EQ(c.RoomID, "r1");
         }},
        {"mistyped member skipped, others kept", R"({"username":5,"room_id":"r2"})", {},
         [](const Config& c) {
             // A number where a string is expected is dropped without discarding the rest of the
             // object.
             EXPECT_EQ(c.Username, "");
             EXPECT_EQ(c.RoomID, "r2");
         }},
        {"not JSON sets nothing", R"({"room_id":"r3",)", {},
         [](const Config& c) { EXPECT_EQ(c.RoomID, ""); }},
        {"plain password from an older file", R"({"username":"u","password":"pw"})", {},
         [](const Config& c) { EXPECT_EQ(c.Password, "pw"); }},
    };
    // Each case first removes the file so the previous case's file cannot leak in. SCOPED_TRACE
    // tags any failure inside check with the case name.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::filesystem::remove(file_);
        if (!tc.file.empty()) write(tc.file);
        for (auto [k, v] : tc.env) ::setenv(k, v, 1);
        tc.check(LoadConfig(file_));
        for (auto [k, v] : tc.env) ::unsetenv(k);
    }
}

// Only an optional sign followed by decimal digits that fill the whole value and fit int64 is
// accepted; anything else yields the fallback 7. For example, " 9100" gives 7, INT64_MAX + 1 gives
// 7, while the most negative value is accepted.
TEST_F(ConfigTest, GetEnvIntIsStrict) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"9100", 9100},  {"+9100", 9100}, {"-5", -5},     {" 9100", 7},       {"9100x", 7},
        {"", 7},         {"+", 7},        {"1e3", 7},     {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 7},       {"-9223372036854775808", INT64_MIN}, {"0x10", 7},
    };
    for (auto [value, want] : cases) {
        ::setenv("API_PORT", value, 1);
        EXPECT_EQ(getEnvInt("API_PORT", 7), want) << value;
    }
    ::unsetenv("API_PORT");
    // An unset variable also yields the fallback.
    EXPECT_EQ(getEnvInt("API_PORT", 7), 7);
}

TEST_F(ConfigTest, ParseErrorLogsOneLineAndLoadLogsTheFileName) {
    {
        test::LogCapture logs;
        write("{not json");
        LoadConfig(file_);
        auto lines = logs.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind(prefix, 0) == 0 is the starts-with test: the line begins with the tag, the file
        // name and "parse error".
        EXPECT_EQ(lines[0].rfind("[config] " + file_.string() + " parse error: ", 0), 0u) << lines[0];
    }
    {
        test::LogCapture logs;
        // Well-formed JSON whose APIPort and DSTCP have the wrong types still yields exactly one
        // parse-error line.
        write(R"({"APIPort":"x","DSTCP":1.5})");
        LoadConfig(file_);
        EXPECT_EQ(logs.Lines().size(), 1u);
        EXPECT_TRUE(logs.HasPrefix("[config] " + file_.string() + " parse error: "));
    }
    {
        test::LogCapture logs;
        // An empty object parses, and the load is reported with the file name.
        write("{}");
        LoadConfig(file_);
        EXPECT_TRUE(logs.Has("[config] loaded persistent config from " + file_.string()));
    }
}

TEST_F(ConfigTest, SavedFileHasTheExactLayoutAndProtectsThePassword) {
    Config c = LoadConfig(file_);
    c.Username = "ann";
    c.Password = "s3cret<&>";
    c.RoomID = "room<1>";
    // A value means success; the failure case below reads error().text.
    ASSERT_TRUE(SaveConfig(c, file_).has_value());
    std::string text = read();
    // The saved text uses two-space indentation and starts with ds_path, then game_path.
    EXPECT_EQ(text.rfind("{\n  \"ds_path\": \"tests/simulators/ds_sim.py\",\n  \"game_path\": ", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    // The plain password field is written empty and the secret goes into password_protected.
    EXPECT_NE(text.find("\n  \"password\": \"\",\n  \"password_protected\": \""), std::string::npos);
    EXPECT_NE(text.find("\"room_id\": \"room\\u003c1\\u003e\""), std::string::npos);
    EXPECT_NE(text.find("\"APIPort\": 8090,"), std::string::npos);
    EXPECT_NE(text.find("\n  \"DSFsltx\": \"fsgame.ltx\"\n}"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    // ordered_json keeps members in file order, so comparing key lists checks the exact order, not
    // just the set.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    const std::vector<std::string> want = {"ds_path", "game_path", "username", "password", "password_protected",
                                           "room_id", "LobbyURL", "LobbyRESTURL", "APIPort", "DSTCP",
                                           "DSUDP", "GameTCP", "GameUDP", "LogLevel", "DSFsltx"};
    EXPECT_EQ(keys, want);

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits: the config file must be 0644, the key folder
    // 0700 and the key file 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir_.Path() / "xdg" / "tarnwick-mp-launcher").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_.Path() / "xdg" / "tarnwick-mp-launcher" / "password.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Config back = LoadConfig(file_);
    EXPECT_EQ(back.Password, "s3cret<&>");
    EXPECT_EQ(back.RoomID, "room<1>");
}

// The save uses one key folder and the load uses another. The username survives but the password
// comes back empty. Exactly one log line reports it, and no line contains the plaintext.
TEST_F(ConfigTest, PasswordFromAnotherUserCountsAsNoneAndIsReportedWithoutSecrets) {
    Config c = LoadConfig(file_);
    c.Username = "ann";
    c.Password = "topsecret";
    ASSERT_TRUE(SaveConfig(c, file_).has_value());
    // Another user: another key folder.
    ::setenv("XDG_CONFIG_HOME", (dir_.Path() / "other").c_str(), 1);
    test::LogCapture logs;
    Config back = LoadConfig(file_);
    EXPECT_EQ(back.Username, "ann");
    EXPECT_EQ(back.Password, "");
    int reports = 0;
    for (const auto& l : logs.Lines()) {
        EXPECT_EQ(l.find("topsecret"), std::string::npos);
        if (l.find("cannot be unprotected") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, 1);
}

// A plain password from an older file is moved into password_protected on save and blanked.
// Reloading still recovers "legacy" through the key.
TEST_F(ConfigTest, PlainPasswordIsProtectedOnTheNextSave) {
    write(R"({"username":"u","password":"legacy"})");
    Config c = LoadConfig(file_);
    ASSERT_TRUE(SaveConfig(c, file_).has_value());
    auto doc = json::parse(read());
    EXPECT_EQ(doc["password"], "");
    EXPECT_NE(doc["password_protected"], "");
    EXPECT_EQ(LoadConfig(file_).Password, "legacy");
}

// A folder at the file's path makes the save fail. The error must carry text, and no file named
// file_ plus ".tmp" may remain afterward.
TEST_F(ConfigTest, SaveFailureIsReturnedAndNothingIsHalfWritten) {
    std::filesystem::create_directory(file_);  // a folder in the file's place cannot be replaced
    Config c = LoadConfig(file_);
    auto r = SaveConfig(c, file_);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
}

}  // namespace
}  // namespace launcher
