// The web update through Debian's curl against an HTTPS server on 127.0.0.1 that the test starts,
// with a certificate made for the test.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>

#include "common/helpers.h"
#include "common/json_strict.h"
#include "host/src/web_update.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the folder, the certificate and the key as arguments. Port 0 lets the system choose a free
// port, and the script prints it as its only line. The flush matters: output to a pipe is
// buffered, and SetUp would wait for the port forever.
constexpr const char* kServer = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

// Restores in reverse order, so if a name was set twice its oldest value is written last and wins.
// The names are kept as bare pointers and must outlive the object, as string literals do.
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, get_env(name));
        set_env(name, value);
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class SystemCurl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::path_exists("/usr/bin/curl") || !test::path_exists("/usr/bin/python3"))
            GTEST_SKIP() << "needs Debian's curl and python3";
        root_ = join_path(home_.path(), "www");
        fs::create_directories(fs::u8path(join_path(root_, "updates")));
        fs::create_directories(fs::u8path(join_path(root_, "releases")));
        std::string cert = home_.file("cert.pem"), key = home_.file("key.pem");
        SpawnOptions gen;
        gen.program = "/usr/bin/openssl";
        gen.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"};
        auto made = run_captured(gen, "", 30s);
        ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : flatten(made.error()));

        SpawnOptions srv;
        srv.program = "/usr/bin/python3";
        srv.args = {"-c", kServer, root_, cert, key};
        srv.in = Stdio::Null;
        srv.out = Stdio::Pipe;
        auto started = spawn_process(srv);
        ASSERT_TRUE(started) << flatten(started.error());
        server_ = std::move(*started);
        std::string port;
        std::byte buf[32];
        // A pipe may deliver the number in several pieces, so reading goes on until the newline.
        // An end of output before that means the script has died.
        while (port.find('\n') == std::string::npos) {
            auto n = server_.stdout_pipe.read(buf);
            ASSERT_TRUE(n && *n > 0) << "the test server did not start";
            port.append(reinterpret_cast<const char*>(buf), *n);
        }
        port.pop_back();

        // Points the home and state folders into the temporary directory, so the test leaves the
        // real Downloads alone.
        env_.set("USERPROFILE", home_.path());
        env_.set("LOCALAPPDATA", home_.path());
        // The certificate is self-signed and so acts as its own authority. curl reads this
        // variable even with -q, which only turns off the configuration file.
        env_.set("CURL_CA_BUNDLE", cert);
        for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env_.set(proxy, std::nullopt);
        env_.set("no_proxy", "*");
        key_ = EVP_EC_gen("P-256");
        std::vector<std::uint8_t> point(65);
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
        // No curl program given: the system's own.
        source_ = {"https://127.0.0.1:" + port, std::nullopt, point};
    }
    // GoogleTest also calls this after a skip or a failed assertion in SetUp. The server may then
    // not be running and key_ may be null, which EVP_PKEY_free accepts.
    void TearDown() override {
        if (server_.valid()) {
            (void)server_.kill();
            (void)server_.wait();
        }
        EVP_PKEY_free(key_);
    }
    std::string sign(std::string_view data) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // A P-256 signature in DER takes at most 72 bytes, so 80 is enough. len goes in as the
        // capacity and comes back as the real length, which varies from one signature to the next.
        std::vector<unsigned char> sig(80);
        std::size_t len = sig.size();
        EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key_, nullptr);
        EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(md);
        return to_hex(sig.data(), len);
    }

    // Members are destroyed in reverse order, so the environment is restored before the directory
    // it points to goes away.
    test::TempDir home_;
    EnvScope env_;
    Process server_;
    EVP_PKEY* key_ = nullptr;
    UpdateSource source_;
    std::string root_;
};

TEST_F(SystemCurl, FetchesOverHttpsOnly) {
    const std::string file = "Quenmark-Helper-Windows-x64-0.19.0.zip";
    // More than one read piece of 32768 bytes, so the digest and the file are put together from
    // several reads.
    const std::string zip(100000, 'q');
    test::write_text_file(join_path(join_path(root_, "releases"), file), zip);
    std::string payload = "{\"channel\":\"quenmark-preview-v1\",\"assets\":[{\"target\":\"Helper-Windows-x64\","
                          "\"version\":\"0.19.0\",\"file\":\"" + file + "\",\"size\":" + std::to_string(zip.size()) +
                          ",\"sha256\":\"" + sha256_hex(zip).value() + "\"}]}";
    test::write_text_file(join_path(join_path(root_, "updates"), "preview.json"),
                          "{\"payload\":" + json::quote(payload) + ",\"signature\":\"" + sign(payload) + "\"}");

    auto check = web_update(std::nullopt, source_);
    ASSERT_TRUE(check) << flatten(check.error());
    EXPECT_EQ(*check, "Update available: 0.19.0");
    auto got = web_update("0.19.0", source_);
    ASSERT_TRUE(got) << flatten(got.error());
    EXPECT_EQ(test::read_text_file(join_path(join_path(home_.path(), "Downloads"), file)), zip);

    // Plain HTTP is refused by curl itself, and so is a missing file.
    UpdateSource plain = source_;
    plain.base = "http" + source_.base.substr(5);
    auto refused = web_update(std::nullopt, plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not reach " + plain.base + ". Check the connection and try again.");
    // The server now answers 404, which --fail turns into a non-zero exit code. The caller sees
    // the same message as for a refused protocol.
    fs::remove(fs::u8path(join_path(join_path(root_, "updates"), "preview.json")));
    auto missing = web_update(std::nullopt, source_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not reach " + source_.base + ". Check the connection and try again.");
}

}  // namespace
}  // namespace tarnvex
