// The web update against a stand-in curl that serves a private folder, with a feed signed by a key
// made for the test.
#include "host/src/web_update.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>

#include "common/helpers.h"
#include "common/json_strict.h"
#include "host/src/locks.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

// The version in the name must agree with the version in the asset, or web_update refuses the
// feed.
constexpr const char* kZip = "Quenmark-Helper-Windows-x64-0.19.0.zip";

// Reads the old value before each change and puts the values back last to first, so a test that
// sets a variable again still ends with the value from before the fixture.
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

// A P-256 key pair made for one test.
class TestKey {
public:
    TestKey() : key_(EVP_EC_gen("P-256")) {}
    ~TestKey() { EVP_PKEY_free(key_); }
    // The buffer has the size of an uncompressed point. If the export fails, len stays 0 and the
    // key comes out empty, which the size assertion in SetUp catches.
    std::vector<std::uint8_t> public_point() const {
        std::vector<std::uint8_t> out(65);
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
        out.resize(len);
        return out;
    }
    // The DER signature in hexadecimal.
    std::string sign(std::string_view data) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Room for the longest DER signature of 72 bytes; the call sets len to the bytes really
        // used, and only those are turned into hexadecimal.
        std::vector<unsigned char> sig(80);
        std::size_t len = sig.size();
        EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key_, nullptr);
        EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(md);
        return to_hex(sig.data(), len);
    }

private:
    EVP_PKEY* key_;
};

// Puts the JSON together without checking the values, so a test can offer a wrong name, size or
// digest on purpose.
std::string asset(std::string_view version, std::string_view file, std::uint64_t size, std::string_view sha,
                  std::string_view target = "Helper-Windows-x64") {
    return "{\"target\":" + json::quote(target) + ",\"version\":" + json::quote(version) +
           ",\"file\":" + json::quote(file) + ",\"size\":" + std::to_string(size) + ",\"sha256\":" + json::quote(sha) +
           "}";
}

// The assets are finished JSON texts and are joined unquoted, which lets a test edit one before it
// goes into the feed.
std::string feed(const std::vector<std::string>& assets, std::string_view channel = "quenmark-preview-v1") {
    std::string out = "{\"channel\":" + json::quote(channel) + ",\"assets\":[";
    for (std::size_t i = 0; i < assets.size(); ++i) out += (i ? "," : "") + assets[i];
    return out + "]}";
}

// Quotes the payload once more as a JSON string. The signature must be made over the unquoted
// payload, since that is what the reader gets back after unescaping.
std::string envelope(std::string_view payload, std::string_view signature) {
    return "{\"payload\":" + json::quote(payload) + ",\"signature\":" + json::quote(signature) + "}";
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Each test has its own home folder, server folder and key pair. A test publishes files, calls
// web_update with source_, and then looks at the message, the Downloads folder and the recorded
// curl arguments.
class WebUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = join_path(home_.path(), "server");
        fs::create_directories(fs::u8path(join_path(root_, "updates")));
        fs::create_directories(fs::u8path(join_path(root_, "releases")));
        downloads_ = join_path(home_.path(), "Downloads");
        record_ = join_path(home_.path(), "curl-record");
        env_.set("USERPROFILE", home_.path());
        env_.set("LOCALAPPDATA", home_.path());
        env_.set("FAKE_CURL_ROOT", root_);
        env_.set("FAKE_CURL_RECORD", record_);
        env_.set("FAKE_CURL_ENDLESS", std::nullopt);
        env_.set("FAKE_CURL_EXIT", std::nullopt);
        source_ = {"https://updates.test", test::test_program_path("tx-fake-curl"), key_.public_point()};
        ASSERT_EQ(source_.public_key.size(), 65u);
    }
    // Publishes a release file and a signed feed that offers it.
    std::string publish_release(std::string_view content, std::string_view version = "0.19.0") {
        std::string file = "Quenmark-Helper-Windows-x64-" + std::string(version) + ".zip";
        test::write_text_file(join_path(join_path(root_, "releases"), file), content);
        std::string sha = sha256_hex(content).value();
        publish(feed({asset(version, file, content.size(), sha)}));
        return sha;
    }
    // Signs with the key that source_ holds, so whatever is refused afterwards is refused for its
    // content. publish_raw stores the bytes untouched, for documents with a wrong signature or
    // shape.
    void publish(const std::string& payload) { publish_raw(envelope(payload, key_.sign(payload))); }
    void publish_raw(std::string_view bytes) {
        test::write_text_file(join_path(join_path(root_, "updates"), "preview.json"), bytes);
    }
    // The argument lists of the curl runs so far.
    std::vector<std::vector<std::string>> curl_runs() {
        // The record holds one argument per line and an empty line after each run. The list starts
        // with one open run, and each empty line opens the next: "a", "b", "" gives {a, b} and an
        // open empty one.
        std::vector<std::vector<std::string>> runs(1);
        std::string text = test::read_text_file(record_).value_or("");
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = test::strip_cr(text.substr(start, nl - start));
            if (line.empty()) runs.emplace_back();
            else runs.back().push_back(line);
        }
        // Drops the run left open after the last empty line. With no record file the text is
        // empty, and this leaves no runs at all.
        runs.pop_back();
        return runs;
    }
    std::vector<std::string> download_entries() {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code form gives an empty range when Downloads doesn't exist instead of
        // throwing, so a missing folder and an empty one look the same here.
        for (auto& e : fs::directory_iterator(fs::u8path(downloads_), ec)) names.push_back(e.path().filename().string());
        return names;
    }
    // A success comes back in a marked form, so an unexpected one shows its message in the failed
    // comparison instead of passing for an error text.
    std::string error_of(const std::optional<std::string>& version) {
        auto r = web_update(version, source_);
        if (r) return "<ok: " + *r + ">";
        return r.error().message;
    }

    test::TempDir home_;
    EnvScope env_;
    TestKey key_;
    UpdateSource source_;
    std::string root_, downloads_, record_;
};

// The full argument list in its exact order, because -q works only as the first argument.
std::vector<std::string> curl_args(const std::string& time, const std::string& url) {
    return {"-q", "--proto", "=https", "--fail", "--silent", "--connect-timeout", "8", "--max-time", time, url};
}

TEST_F(WebUpdate, ChecksThenDownloadsTheVerifiedRelease) {
    // Above 65536 bytes, so the release gets the long time limit, and above 32768, so it takes
    // more than one read.
    std::string zip(70000, 'z');
    publish_release(zip);
    auto check = web_update(std::nullopt, source_);
    ASSERT_TRUE(check) << flatten(check.error());
    EXPECT_EQ(*check, "Update available: 0.19.0");
    // The folder is created only for a download, so a mere check must leave no trace.
    EXPECT_FALSE(test::path_exists(downloads_));

    auto got = web_update("0.19.0", source_);
    ASSERT_TRUE(got) << flatten(got.error());
    EXPECT_EQ(*got, std::string("Verified ") + kZip + " in Downloads. Extract the ZIP to update Helper.");
    EXPECT_EQ(test::read_text_file(join_path(downloads_, kZip)), zip);
    // One entry means the temporary file was renamed and not copied or left beside the release.
    EXPECT_EQ(download_entries(), std::vector<std::string>{kZip});

    auto runs = curl_runs();
    // One run for the check and two for the download, which fetches the feed again before the
    // release.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], curl_args("20", "https://updates.test/updates/preview.json"));
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], curl_args("300", std::string("https://updates.test/releases/") + kZip));

    // A second download never replaces the first.
    test::write_text_file(join_path(downloads_, kZip), "the user's own file");
    auto again = web_update("0.19.0", source_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Could not save the update. Check for a file of the same name in Downloads.");
    // The single cause is the error of the rename, kept beneath the message for the user.
    EXPECT_EQ(again.error().causes.size(), 1u);
    EXPECT_EQ(test::read_text_file(join_path(downloads_, kZip)), "the user's own file");
    // The failed rename leaves the temporary file to PartialDownload, which deletes it.
    EXPECT_EQ(download_entries(), std::vector<std::string>{kZip});
}

TEST_F(WebUpdate, SmallReleaseHasTheShortTimeLimit) {
    // Exactly the feed limit. The time limit depends on the announced size and not on the kind of
    // file, and 65536 still counts as small.
    publish_release(std::string(65536, 's'));
    auto got = web_update("0.19.0", source_);
    ASSERT_TRUE(got) << flatten(got.error());
    auto runs = curl_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], curl_args("20", std::string("https://updates.test/releases/") + kZip));
}

TEST_F(WebUpdate, NotNewerIsUpToDateForBothCommands) {
    // The same version, an older one, and one that separates number order from text order: as text
    // "0.9.99" is greater than "0.18.2", but as numbers 9 is less than 18.
    for (const char* offered : {"0.18.2", "0.18.1", "0.9.99"}) {
        publish_release("zip", offered);
        // A check, a request for some other version, and a request for the offered one. All three
        // end the same way, because the comparison with the running version comes first.
        for (std::optional<std::string> version : {std::optional<std::string>(), std::optional<std::string>("9.9.9"),
                                                   std::optional<std::string>(offered)}) {
            auto r = web_update(version, source_);
            ASSERT_TRUE(r) << flatten(r.error());
            EXPECT_EQ(*r, "Helper 0.18.2 is up to date.") << offered;
        }
    }
    EXPECT_FALSE(test::path_exists(downloads_));
}

TEST_F(WebUpdate, ReleaseChangedDownloadsNothing) {
    publish_release("zip");
    // The request must equal the offered text to the character, so a trailing space or a leading
    // zero is refused even though the feed does offer 0.19.0.
    for (const char* asked : {"0.19.1", "0.19.0 ", "00.19.0"})
        EXPECT_EQ(error_of(std::string(asked)), "Release changed. Check for updates again.") << asked;
    // Three requests, one feed fetch each: the release itself was never asked for.
    EXPECT_EQ(curl_runs().size(), 3u);
    EXPECT_FALSE(test::path_exists(downloads_));
}

TEST_F(WebUpdate, FeedChecks) {
    const std::string sha(64, 'a');
    const std::string good_asset = asset("0.19.0", kZip, 10, sha);
    const std::string good = feed({good_asset});
    TestKey other;
    struct Case {
        const char* what;
        std::string document;
        std::string error;
    };
    std::string changed = good;
    // The replaced text "size":10 is nine characters long. The document stays valid JSON with a
    // plausible size, so only the signature can give the change away.
    changed.replace(changed.find("\"size\":10"), 9, "\"size\":11");
    std::string sig = key_.sign(good);
    // The signature texts are built to reach one check each. 146 characters are even but above
    // 144, and 71 are odd. The two bytes of the non-ASCII letter replace two digits and keep the
    // length even. "+a" is ASCII of the right length and fails only in decoding.
    const std::vector<Case> cases = {
        {"payload changed after signing", envelope(changed, sig), "Update signature failed verification"},
        {"signed by another key", envelope(good, other.sign(good)), "Update signature failed verification"},
        {"signature over another text", envelope(good, key_.sign(good + " ")), "Update signature failed verification"},
        {"146 characters", envelope(good, sig + std::string(146 - sig.size(), '0')), "Invalid signature"},
        {"71 characters", envelope(good, sig.substr(0, 71)), "Invalid signature"},
        {"not ASCII", envelope(good, "\xc3\xa9" + sig.substr(2)), "Invalid signature"},
        {"not hexadecimal", envelope(good, "+a" + sig.substr(2)), "invalid digit found in string"},
        {"empty signature", envelope(good, ""), "Update signature failed verification"},
        {"not JSON", "<html>", "Invalid update file"},
        {"payload not a string", "{\"payload\":{},\"signature\":\"00\"}", "Invalid update file"},
        {"no signature", "{\"payload\":\"{}\"}", "Invalid update file"},
        {"key given twice", "{\"payload\":\"{}\",\"signature\":\"00\",\"signature\":\"00\"}", "Invalid update file"},
        {"a list", "[\"{}\",\"00\"]", "Invalid update file"},
    };
    for (const Case& c : cases) {
        publish_raw(c.document);
        EXPECT_EQ(error_of(std::nullopt), c.error) << c.what;
    }
    // These payloads are published with a valid signature, so each error comes from the checks
    // that follow it.
    struct Signed {
        const char* what;
        std::string payload;
        std::string error;
    };
    // The sizes sit just outside the permitted range of 1 to 314572800, and the short digest has
    // 63 digits instead of 64.
    const std::vector<Signed> signed_cases = {
        {"channel", feed({good_asset}, "quenmark-stable-v1"), "Unexpected update channel"},
        {"no asset", feed({}), "No release for this platform"},
        {"other platform", feed({asset("0.19.0", kZip, 10, sha, "Helper-Linux-x64")}), "No release for this platform"},
        {"version", feed({asset("0.19", kZip, 10, sha)}), "Invalid version"},
        {"two assets", feed({good_asset, good_asset}), "Invalid update details"},
        {"lower-case product", feed({asset("0.19.0", "quenmark-Helper-Windows-x64-0.19.0.zip", 10, sha)}),
         "Invalid update details"},
        {"size 0", feed({asset("0.19.0", kZip, 0, sha)}), "Invalid update details"},
        {"size over 300 MiB", feed({asset("0.19.0", kZip, 314572801, sha)}), "Invalid update details"},
        {"short digest", feed({asset("0.19.0", kZip, 10, sha.substr(1))}), "Invalid update details"},
        {"digest not hexadecimal", feed({asset("0.19.0", kZip, 10, "g" + sha.substr(1))}), "Invalid update details"},
    };
    for (const Signed& c : signed_cases) {
        publish(c.payload);
        EXPECT_EQ(error_of(std::nullopt), c.error) << c.what;
    }
    // The largest size is accepted; unknown keys are ignored.
    std::string largest = asset("0.19.0", kZip, 314572800, upper(sha));
    // Position 1 is just behind the opening brace, so the unknown key becomes the first one, with
    // a list as its value.
    largest.insert(1, "\"notes\":[1,2],");
    // The asset for the other platform has a file name that would be refused for this one. It is
    // skipped because only the asset with the matching target has its values checked.
    publish(feed({asset("0.19.0", "x", 1, sha, "Helper-Linux-x64"), largest}));
    EXPECT_EQ(error_of(std::nullopt), "<ok: Update available: 0.19.0>");
    // A feed that is no Feed fails with the reader's own words.
    publish("{\"channel\":\"quenmark-preview-v1\"}");
    std::string missing = error_of(std::nullopt);
    EXPECT_NE(missing.find("assets"), std::string::npos) << missing;
}

TEST_F(WebUpdate, DownloadMustMatchSizeAndDigest) {
    std::string zip = "release bytes";
    std::string file = join_path(join_path(root_, "releases"), kZip);
    // Only the release file is written here; each case publishes its own feed for it.
    test::write_text_file(file, zip);
    std::string sha = sha256_hex(zip).value();
    struct Case {
        const char* what;
        std::uint64_t size;
        std::string sha;
        std::string error;
    };
    // The content is 13 bytes. Announced as 14, the transfer ends normally and the count differs;
    // announced as 12, fetch stops it for going over the limit. The upper-case digest passes the
    // feed check but not the comparison, since the computed one is in lower case.
    const Case cases[] = {
        {"upper-case digest", zip.size(), upper(sha), "Download failed verification"},
        {"other digest", zip.size(), sha256_hex("other").value(), "Download failed verification"},
        {"size too large", zip.size() + 1, sha, "Download failed verification"},
        {"size too small", zip.size() - 1, sha, "Update exceeds expected size"},
    };
    for (const Case& c : cases) {
        publish(feed({asset("0.19.0", kZip, c.size, c.sha)}));
        // The check succeeds in each case because it looks only at the feed and never fetches the
        // release.
        EXPECT_EQ(error_of(std::nullopt), "<ok: Update available: 0.19.0>") << c.what;
        EXPECT_EQ(error_of("0.19.0"), c.error) << c.what;
        // Nothing is left behind, not even the partial file.
        EXPECT_TRUE(download_entries().empty()) << c.what;
    }
    // The server's refusal.
    fs::remove(fs::u8path(file));
    publish(feed({asset("0.19.0", kZip, zip.size(), sha)}));
    EXPECT_EQ(error_of("0.19.0"), "Could not reach https://updates.test. Check the connection and try again.");
    EXPECT_TRUE(download_entries().empty());
}

TEST_F(WebUpdate, FeedSizeLimit) {
    std::string payload = feed({asset("0.19.0", kZip, 10, std::string(64, 'a'))});
    std::string doc = envelope(payload, key_.sign(payload));
    // White space after the value keeps it valid JSON.
    publish_raw(doc + std::string(65536 - doc.size(), ' '));
    EXPECT_EQ(error_of(std::nullopt), "<ok: Update available: 0.19.0>");
    publish_raw(doc + std::string(65537 - doc.size(), ' '));
    EXPECT_EQ(error_of(std::nullopt), "Update exceeds expected size");
    // A server that never stops sending: curl is stopped.
    env_.set("FAKE_CURL_ENDLESS", "1");
    EXPECT_EQ(error_of(std::nullopt), "Update exceeds expected size");
}

TEST_F(WebUpdate, CurlFailures) {
    EXPECT_EQ(error_of(std::nullopt), "Could not reach https://updates.test. Check the connection and try again.");
    publish_release("zip");
    // The feed is there this time, and the exit code alone makes the call fail.
    env_.set("FAKE_CURL_EXIT", "28");
    EXPECT_EQ(error_of(std::nullopt), "Could not reach https://updates.test. Check the connection and try again.");
    // The program can't be started at all, which has a message of its own with the system's error
    // as its cause.
    source_.curl = join_path(home_.path(), "no-such-curl");
    auto r = web_update(std::nullopt, source_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not start system curl");
    EXPECT_EQ(r.error().causes.size(), 1u);
}

TEST_F(WebUpdate, WaitsForNoOtherUpdate) {
    publish_release("zip");
    auto state = open_state_dir().value();
    // Takes the lock that web_update needs and holds it to the end of the test. The call must fail
    // at once instead of waiting for it.
    auto held = try_lock_exclusive_holder(state, "upgrade.lock");
    ASSERT_TRUE(held) << flatten(held.error());
    EXPECT_EQ(error_of(std::nullopt), "Another Helper update is running. Wait for it to finish and try again.");
    // The lock comes before the first request, so a refused call causes no network traffic.
    EXPECT_TRUE(curl_runs().empty());
}

// Compares with fixed digests instead of values computed by the same code, which the other tests
// use for their feeds. The inputs go in as one piece; the larger downloads above cover hashing in
// several.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tarnvex
