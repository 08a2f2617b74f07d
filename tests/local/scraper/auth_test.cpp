/*
 * Checks how OAuth tokens are kept on disk and how a client obtains them. SaveTokens and
 * LoadTokens are driven directly on files in a temporary folder, read_verifier on string streams,
 * and AuthenticateClient as a whole through a fixture that joins a fake marketplace, a folder and
 * two streams standing for the console. That flow has a fixed order: load the token file and, if
 * it holds no token, fetch a request token, prompt, read the verifier, exchange it and save. The
 * tests judge it by the returned value, the printed text, the recorded requests and the file left
 * behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "scraper/auth.hpp"
#include "support/fake_marketplace.hpp"
#include "support/temp_dir.hpp"

namespace nd::scraper {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
// with non-empty text also proves that the file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TokenFile, SavedCompactlyOwnerOnlyAndLoadedBack) {
  test::TempDir dir;
  mode_t old = ::umask(0);  // the mode must come from the creation itself
  // The result is kept and asserted after the mask is back: umask belongs to the whole process,
  // and a failing ASSERT leaves the test at once.
  auto saved = SaveTokens(dir.path() / kTokenFileName, "tok\"en", "se/cret");
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message();

  // Spelled out here while the save used the constant, which pins the name on disk.
  auto path = dir.path() / "discogs_token.json";
  EXPECT_EQ(readFile(path), R"({"token":"tok\"en","secret":"se/cret"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadTokens(dir.path() / kTokenFileName);
  // The outer result says whether loading failed, the inner optional whether there was a token.
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Token, "tok\"en");
  EXPECT_EQ((*loaded)->Secret, "se/cret");
}

TEST(TokenFile, MissingFileIsNoTokenAndNoError) {
  test::TempDir dir;
  auto loaded = LoadTokens(dir.path() / kTokenFileName);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST(TokenFile, ContentIsTakenAsItIs) {
  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is written before the
  // load. An unknown key is skipped, and a null token and an absent secret both read as empty
  // strings; the file still counts as holding a token.
  std::ofstream(dir.path() / "discogs_token.json") << R"({"extra": 1, "token": null})";
  auto loaded = LoadTokens(dir.path() / kTokenFileName);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token, "");
  EXPECT_EQ((*loaded)->Secret, "");

  std::ofstream(dir.path() / "discogs_token.json") << R"({"token": 5})";
  auto wrongType = LoadTokens(dir.path() / kTokenFileName);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message(),
            "failed to unmarshal tokens: json: cannot decode number into field token of type string");
}

// Nothing to lose in them, so they count as no token and the console flow
// runs again.
TEST(TokenFile, UnreadableOrEmptyFileIsNoToken) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"empty", [](const auto& p) { std::ofstream{p}; }},
      {"blank", [](const auto& p) { std::ofstream(p) << " \n\t"; }},
  };
  for (const Case& c : cases) {
    // A new folder per case, as the directory made by the first would block the file the next one
    // creates at the same path.
    test::TempDir dir;
    c.make(dir.path() / kTokenFileName);
    auto loaded = LoadTokens(dir.path() / kTokenFileName);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_FALSE(*loaded) << c.name;
  }
}

// A failed write leaves the old file, not a truncated one; a link in the
// file's place is replaced, and nothing is written where it points.
TEST(TokenFile, SavedByReplacingTheFile) {
  test::TempDir dir;
  test::TempDir elsewhere;
  const auto path = dir.path() / kTokenFileName;
  // The link dangles: a write that followed it would create stolen.json in the other folder, which
  // the check on that folder would show.
  std::filesystem::create_symlink(elsewhere.path() / "stolen.json", path);
  ASSERT_TRUE(SaveTokens(path, "t", "s"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(path), R"({"token":"t","secret":"s"})");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "stolen.json"));
  // Besides the token file nothing may remain, so a temporary file left by the save would fail the
  // comparison.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kTokenFileName});
}

// A kill mid-write leaves a temporary file beside the token file; the
// next read, at start, removes it.
TEST(TokenFile, ReadRemovesWhatAKilledWriteLeft) {
  test::TempDir dir;
  const auto path = dir.path() / kTokenFileName;
  ASSERT_TRUE(SaveTokens(path, "t", "s"));
  // For process 4242 the name is discogs_token.json.tmp-4242-9. The cleanup has to take it
  // although the id in it is that of the running process.
  const std::string left = std::string(kTokenFileName) + ".tmp-" + std::to_string(::getpid()) + "-9";
  std::ofstream(dir.path() / left) << "{\"tok";
  auto loaded = LoadTokens(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token, "t");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / left));
}

TEST(VerifierInput, TrimsTheLineAndNeedsANewline) {
  struct Case {
    const char* input;
    std::optional<std::string> verifier;
  };
  // Reading ends at the first newline and trimming touches just the ends: the third input drops
  // the tab and space in front and the tab and carriage return behind, keeps the inner space, and
  // ignores the next line. A bare newline gives an empty verifier, while text without a newline is
  // an error.
  const Case cases[] = {
      {"abc123\n", "abc123"},
      {"  abc123 \r\n", "abc123"},
      {"\t abc 123\t\r\nnext line", "abc 123"},
      {"\n", ""},
      {"abc123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = read_verifier(in);
    if (c.verifier) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, *c.verifier);
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), "EOF");
    }
  }
}

// The console flow against the fake marketplace, which checks every
// signature with an independent OAuth implementation.
class ConsoleAuthorisation : public ::testing::Test {
 protected:
  test::FakeMarketplace market;
  test::TempDir dir;
  httpclient::Client client{std::chrono::seconds(30)};
  std::istringstream in;
  std::ostringstream out;

  // An empty api means the fake's own address; another value sends the API calls elsewhere while
  // the website address stays. str() swaps the text and rewinds but does not clear the stream's
  // state flags, so a second read in one test needs the first to have ended without hitting end of
  // input. The console holds pointers to the two members, which outlive the call.
  Result<Authorization> authenticate(const std::string& typed, const std::string& api = "") {
    in.str(typed);
    AuthSettings settings{"fake-consumer-key", "fake-consumer-secret", api.empty() ? market.url() : api,
                          market.url() + "/", dir.path() / kTokenFileName, Console{&in, &out}};
    return AuthenticateClient(settings, client);
  }
  std::filesystem::path tokenFile() const { return dir.path() / "discogs_token.json"; }
};

TEST_F(ConsoleAuthorisation, ExchangesTheVerifierAndSavesTheAccessToken) {
  auto auth = authenticate("  fake-verifier \r\n");
  ASSERT_TRUE(auth) << auth.error().message();

  EXPECT_EQ(auth->token.Token, "fake-access-token");
  EXPECT_EQ(auth->token.TokenSecret, "fake-access-secret");
  EXPECT_EQ(auth->config.RequestTokenURL, market.url() + "/oauth/request_token");
  // The website address was given with a trailing slash, and joining must not double it.
  EXPECT_EQ(auth->config.AuthorizeURL, market.url() + "/oauth/authorize");
  EXPECT_EQ(auth->config.AccessTokenURL, market.url() + "/oauth/access_token");
  EXPECT_EQ(out.str(), "Please visit this URL to authorize: " + market.url() +
                           "/oauth/authorize?oauth_token=fake-request-token\nEnter the verifier code: ");

  auto requests = market.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0].as_object();
  EXPECT_EQ(test::text(first, "route"), "request_token");
  EXPECT_EQ(test::text(first, "oauth_ok"), "true") << test::text(first, "oauth_error");
  EXPECT_EQ(test::text(first, "oauth_callback"), "");  // present, empty
  const auto& second = requests[1].as_object();
  EXPECT_EQ(test::text(second, "route"), "access_token");
  EXPECT_EQ(test::text(second, "oauth_ok"), "true") << test::text(second, "oauth_error");
  EXPECT_EQ(test::text(second, "oauth_verifier"), "fake-verifier");  // trimmed

  EXPECT_EQ(readFile(tokenFile()), R"({"token":"fake-access-token","secret":"fake-access-secret"})");
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An empty file (left by a disk that filled mid-write) and a link to a
// file that does not exist hold no token: the console flow runs and the
// token lands in the working folder.
TEST_F(ConsoleAuthorisation, EmptyOrDanglingTokenFileRunsTheConsoleFlowAgain) {
  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"empty", [](const auto& p) { std::ofstream{p}; }},
      {"dangling link", [&](const auto& p) { std::filesystem::create_symlink(elsewhere.path() / "stolen.json", p); }},
  };
  for (const Case& c : cases) {
    // remove takes away the link itself, not its target, and does not mind that the first pass
    // finds no file.
    std::filesystem::remove(tokenFile());
    // Cleared so that the prompt found below was printed in this pass.
    out.str("");
    c.make(tokenFile());
    auto auth = authenticate("fake-verifier\n");
    ASSERT_TRUE(auth) << c.name << ": " << auth.error().message();
    EXPECT_EQ(auth->token.Token, "fake-access-token") << c.name;
    EXPECT_NE(out.str().find("Enter the verifier code: "), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::is_symlink(tokenFile())) << c.name;
    EXPECT_EQ(readFile(tokenFile()), R"({"token":"fake-access-token","secret":"fake-access-secret"})") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "stolen.json"));
}

TEST_F(ConsoleAuthorisation, TokenFilePresentSendsNothingAndPrintsNothing) {
  ASSERT_TRUE(SaveTokens(tokenFile(), "stored-token", "stored-secret"));
  // With no input, reading a verifier would end in an EOF error, so success shows that the stored
  // token was used.
  auto auth = authenticate("");
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(auth->token.Token, "stored-token");
  EXPECT_EQ(auth->token.TokenSecret, "stored-secret");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(market.requests().empty());
}

TEST_F(ConsoleAuthorisation, BrokenTokenFileFailsWithoutTheConsoleFlow) {
  std::ofstream(tokenFile()) << "not json";
  // A good verifier is on offer, so the failure has to come from the file.
  auto auth = authenticate("fake-verifier\n");
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().message().starts_with("failed to load tokens: failed to unmarshal tokens: "))
      << auth.error().message();
  EXPECT_GT(auth.error().message().size(), std::string("failed to load tokens: failed to unmarshal tokens: ").size());
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(market.requests().empty());
}

TEST_F(ConsoleAuthorisation, InputClosedBeforeANewlineFails) {
  auto auth = authenticate("fake-verifier");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "failed to read verifier: EOF");
  // The request token was fetched before the prompt, so just the exchange is checked for absence.
  EXPECT_TRUE(market.requests_of("access_token").empty());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(ConsoleAuthorisation, RejectedVerifierSavesNothing) {
  auto auth = authenticate("wrong-code\n");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "failed to get access token: token endpoint returned status 401");
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(ConsoleAuthorisation, RefusedOrUnconfirmedRequestTokenStopsBeforeThePrompt) {
  boost::json::object refused{{"request_token_status", 401}};
  market.configure(refused);
  auto auth = authenticate("fake-verifier\n");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "failed to get request token: token endpoint returned status 401");

  // This setting must undo the 401 above, or the second attempt would fail with the first message
  // again.
  boost::json::object unconfirmed{{"callback_confirmed", false}};
  market.configure(unconfirmed);
  auth = authenticate("fake-verifier\n");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "failed to get request token: oauth_callback_confirmed was not true");
  // The stream is not cleared between the attempts, so this covers both.
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(ConsoleAuthorisation, UnreachableMarketplaceFailsTheRequestToken) {
  // Nothing listens on port 1 of the loopback address.
  auto auth = authenticate("fake-verifier\n", "http://127.0.0.1:1");
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().message().starts_with(
      "failed to get request token: Post \"http://127.0.0.1:1/oauth/request_token\": "))
      << auth.error().message();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace nd::scraper
