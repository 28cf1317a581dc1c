// Remote installer scripts served by a local https server whose certificate
// comes from a certificate authority made for this test: which scripts run,
// and why the others do not.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "core/setup/installer.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/setup/setup_fixture.hpp"
#include "tests/setup/tls_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;

// Writes its own path and arguments to $KORVANE_TEST_MARKER.
const std::string GOOD_SCRIPT =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$KORVANE_TEST_MARKER\"\necho \"installed ok\"\n";

// Runs installs from three local servers and judges each by its command result, the log and a
// marker file that the good script writes. SetUp registers the routes and then starts the servers;
// install() carries one action through run_install_action in a scratch folder of its own and
// returns an Outcome. The servers, the flaky route's counter and the logger belong to one test, so
// installs within a test share them, while the certificates serve the whole suite. A refused
// script is recognised by the missing marker, and its reason is then read from stderr.
class RemoteInstallers : public ::testing::Test {
 protected:
  // Made once for the suite, because SetUp reads certificate paths from it for each test; it must
  // exist before the first SetUp and is released after the last test.
  static void SetUpTestSuite() { certificates_ = std::make_unique<Certificates>(); }
  static void TearDownTestSuite() { certificates_.reset(); }

  void SetUp() override {
    https_ = std::make_unique<LocalServer<httplib::SSLServer>>(certificates_->server_cert.c_str(),
                                                               certificates_->server_key.c_str());
    stranger_ = std::make_unique<LocalServer<httplib::SSLServer>>(certificates_->stranger_cert.c_str(),
                                                                  certificates_->stranger_key.c_str());
    plain_ = std::make_unique<LocalServer<httplib::Server>>();
    // The same good script is served by the trusted, the stranger and the plain server, so a
    // refusal from the latter two can only come from the certificate or the scheme, not from the
    // content.
    auto serve_good = [](const httplib::Request&, httplib::Response& response) {
      response.set_content(GOOD_SCRIPT, "text/x-shellscript");
    };
    for (auto* server : {&https_->server(), &stranger_->server()}) server->Get("/good.sh", serve_good);
    plain_->server().Get("/good.sh", serve_good);
    auto& s = https_->server();
    s.Get("/empty.sh", [](const httplib::Request&, httplib::Response& response) { response.set_content("", "text/plain"); });
    s.Get("/missing.sh", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    s.Get("/interrupted.sh", [](const httplib::Request&, httplib::Response& response) {
      // A body of 4096 bytes is promised but 22 are sent: the first call has offset 0 and writes,
      // the next has offset 22 and returns false, which breaks the transfer off.
      response.set_content_provider(4096, "text/x-shellscript", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection breaks after the first piece
        sink.write("#!/bin/sh\necho partial\n", 22);
        return true;
      });
    });
    s.Get("/flaky.sh", [this](const httplib::Request&, httplib::Response& response) {
      // The old value is compared, so the first request since the last reset gets 503 and later
      // ones get the script. One attempt fails; an install with retries passes on its second
      // request.
      if (flaky_calls_++ == 0) {
        response.status = 503;
        return;
      }
      response.set_content(GOOD_SCRIPT, "text/x-shellscript");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& response) {
      // The target is built when a request arrives, through the captured fixture, and by then the
      // servers have been started.
      response.set_redirect(https_->url("https", "/good.sh"));
    });
    s.Get("/to-plain-http", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain_->url("http", "/good.sh"));
    });
    // Started after the last route is registered, so no request can arrive while the handlers are
    // still being added.
    https_->start();
    stranger_->start();
    plain_->start();
  }

  // What one install left behind. With the good script the marker holds two lines, the path the
  // script was run from and then "--no-modify-path"; it stays empty when ran is false.
  struct Outcome {
    CommandResult result;
    bool ran = false;
    std::vector<std::string> marker;
  };

  // Retries default to 0, so a transient answer is final unless the caller asks for more. The
  // scratch folder is new for each call, which keeps a marker from an earlier install from
  // counting as a run.
  Outcome install(const std::string& url, const std::string& pinned = "", int retries = 0) {
    files::TemporaryDirectory scratch;
    const fs::path marker = scratch.path() / "ran";
    // Both variables have to stay in place until run_blocking returns: the script inherits the
    // marker path, and the fetch needs the test's authority to accept the https server.
    ScopedVariable marker_variable("KORVANE_TEST_MARKER", marker.string());
    ScopedVariable trust("SSL_CERT_FILE", certificates_->ca.string());
    InstallAction action;
    action.component = "OpenCode";
    action.remote = RemoteScript{url, "bash", {"--no-modify-path"}, pinned, std::chrono::seconds(15), retries};
    SetupCommandRunner runner(log_.shared(), {}, true);
    Outcome outcome;
    outcome.result = async::run_blocking(run_install_action(runner, action, "Linux"));
    // Read before scratch goes out of scope and takes the marker with it. A file that does not
    // exist means the script never wrote it, which is how ran becomes false.
    const auto written = files::read_text_if_exists(marker);
    outcome.ran = written.has_value();
    // Trimming first keeps the script's final newline from adding an empty entry, so the tests can
    // count on exactly two.
    if (written) outcome.marker = text::split(text::trim(*written), '\n');
    return outcome;
  }

  static std::unique_ptr<Certificates> certificates_;
  std::unique_ptr<LocalServer<httplib::SSLServer>> https_, stranger_;
  std::unique_ptr<LocalServer<httplib::Server>> plain_;
  // Atomic because the route handler changes it on a server thread while the test thread resets
  // it.
  std::atomic<int> flaky_calls_{0};
  RecordingLogger log_;
};

std::unique_ptr<Certificates> RemoteInstallers::certificates_;

TEST_F(RemoteInstallers, AGoodScriptRunsAsAFileWithItsArgumentsAndItsDigestLogged) {
  files::TemporaryDirectory scratch;
  files::write_text(scratch.path() / "good.sh", GOOD_SCRIPT);
  // The expected digest comes from the system's sha256sum over the same bytes, so it does not
  // depend on the hashing under test. The tool prints the digest first and the file name after it.
  const CommandResult sum = async::run_blocking(tools::run_command({"sha256sum", (scratch.path() / "good.sh").string()}));
  const std::string digest = text::split_whitespace(sum.stdout_text).at(0);
  const std::string url = https_->url("https", "/good.sh");

  const Outcome unpinned = install(url);
  EXPECT_EQ(unpinned.result.returncode, 0) << unpinned.result.stderr_text;
  ASSERT_TRUE(unpinned.ran);
  // Fatal on a mismatch, because the following lines index both entries.
  ASSERT_EQ(unpinned.marker.size(), 2u);
  EXPECT_EQ(unpinned.marker[1], "--no-modify-path");
  // Run from a file of its own, deleted once it has run.
  EXPECT_TRUE(text::ends_with(unpinned.marker[0], "install.sh")) << unpinned.marker[0];
  // The folder around the script must be gone too, not just the file.
  EXPECT_FALSE(fs::exists(fs::path(unpinned.marker[0]).parent_path()));
  // This install had no pin, so the digest is logged even when there is nothing to compare it
  // with.
  EXPECT_TRUE(log_.contains("INFO", "installer script " + url + " sha256=" + digest));
  EXPECT_TRUE(log_.contains("INFO", "stdout: installed ok"));

  // A pinned digest that matches (in any case) lets it run too.
  std::string upper = digest;
  // The digits stay as they are and a to f become capitals. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install(url, upper).ran);
  // Redirects are followed, from https to https.
  EXPECT_TRUE(install(https_->url("https", "/redirect")).ran);
  // A transient answer is tried again when the action allows retries.
  EXPECT_TRUE(install(https_->url("https", "/flaky.sh"), "", 3).ran);
}

TEST_F(RemoteInstallers, ScriptsThatFailTheirFetchOrCheckAreNotRunAndSayWhy) {
  const std::string good = https_->url("https", "/good.sh");
  // It has the length and alphabet of a real SHA-256 in hex, so the refusal comes from the
  // comparison and not from a malformed pin.
  const std::string wrong_digest(64, 'a');
  struct Case {
    std::string title, url, pinned;
    std::vector<std::string> reason;  // the parts the reason holds
  };
  // Reasons are matched in parts because some of the text in between is not fixed here: the first
  // case has the actual digest between its two parts, and the transfer and certificate errors
  // carry further wording.
  const std::vector<Case> cases = {
      {"pinned digest differs", good, wrong_digest,
       {"check failed: the installer script from " + good + " has SHA-256 ", ", not the pinned " + wrong_digest}},
      {"empty script", https_->url("https", "/empty.sh"), "",
       {"check failed: the installer script from " + https_->url("https", "/empty.sh") + " is empty"}},
      {"interrupted transfer", https_->url("https", "/interrupted.sh"), "", {"fetch failed: ", "transfer closed"}},
      {"HTTP error", https_->url("https", "/missing.sh"), "", {"fetch failed: the server answered HTTP 404"}},
      {"a transient error without retries", https_->url("https", "/flaky.sh"), "",
       {"fetch failed: the server answered HTTP 503"}},
      {"a certificate nobody vouches for", stranger_->url("https", "/good.sh"), "", {"fetch failed: ", "certificate"}},
      {"a redirect to plain http", https_->url("https", "/to-plain-http"), "",
       {"fetch failed: " + https_->url("https", "/to-plain-http") + " did not lead to an https address"}},
      {"a plain http address", plain_->url("http", "/good.sh"), "",
       {"fetch failed: the installer script address " + plain_->url("http", "/good.sh") + " is not an https address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Puts the flaky route back to its first answer, so its case gets the 503 wherever it stands
    // in the table.
    flaky_calls_ = 0;
    const Outcome outcome = install(c.url, c.pinned);
    EXPECT_FALSE(outcome.ran);
    // A script that was not run is reported as an ordinary failed command with code 1, not as an
    // exception.
    EXPECT_EQ(outcome.result.returncode, 1);
    for (const auto& part : c.reason) {
      EXPECT_NE(outcome.result.stderr_text.find(part), std::string::npos) << outcome.result.stderr_text;
    }
    // The log must repeat the reason given in stderr word for word, so both tell the same story.
    EXPECT_TRUE(log_.contains("ERROR", "installer script not run: " + outcome.result.stderr_text));
  }
}

}  // namespace
}  // namespace korvane::setup
