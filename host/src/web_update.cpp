/*
 * Asks a release server for a signed feed and, when a version is named, saves that release as a
 * ZIP in Downloads. web_update drives it all under the update lock. Both transfers go through
 * fetch, which runs curl as a child process, caps and hashes its output, and keeps the bytes in
 * memory or writes them to a file. The feed passes through read_envelope, valid_signature and
 * read_feed in that order, so its content is parsed only once the signature holds. A release is
 * written under a temporary name owned by PartialDownload and gets its real name only after size
 * and digest match.
 */
#include "host/src/web_update.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include "common/helpers.h"
#include "common/json_strict.h"
#include "host/src/startup.h"
#include "host/src/state_dir.h"
#include "host/src/upgrade.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnvex {

// ctx_ is a void pointer, so each OpenSSL call casts it back to EVP_MD_CTX.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A failure leaves ctx_ null and final_hex reports it.
    if (ctx_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = nullptr;
    }
}

// EVP_MD_CTX_free accepts null, so this also holds after a failed constructor or update has
// cleared ctx_.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    // After a failure ctx_ stays null and later pieces are skipped. Callers can feed pieces
    // without checking each one, because final_hex returns the error.
    if (ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = nullptr;
    }
}

Result<std::string> Sha256::final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1 || len != 32)
        return fail("SHA-256 failed");
    return to_hex(md, len);
}

namespace {

constexpr std::string_view kFeedPath = "updates/preview.json";
// Caps the feed, and also decides the time limit in fetch: a limit up to this value gets 20
// seconds, a larger one 300.
constexpr std::uint64_t kFeedLimit = 65536;
// 300 MiB: 300 * 1024 * 1024 = 314572800.
constexpr std::uint64_t kMaxRelease = 314572800;
// 144 hexadecimal digits are 72 bytes, the longest DER form of a P-256 signature: 2 header bytes
// plus two integers of up to 35 bytes each.
constexpr std::size_t kMaxSignatureText = 144;
constexpr std::string_view kChannel = "quenmark-preview-v1";
// Selects the asset in the feed and is also part of the file name that the asset must have.
constexpr std::string_view kTarget = "Helper-Windows-x64";
constexpr std::size_t kReadPiece = 32768;

// The release server of the preview channel, and the public half of the key its feed is signed
// with.
constexpr std::string_view kUpdateBase = "https://updates.quenmark.app";
constexpr std::uint8_t kFeedKey[65] = {
    0x04, 0x0b, 0xba, 0x3b, 0x9a, 0x5c, 0x69, 0x89, 0xb7, 0xaa, 0x00, 0xf1, 0xcb, 0xe6, 0xa1, 0x3f, 0x3b,
    0xc3, 0xf2, 0x24, 0xb3, 0xd9, 0x40, 0xc7, 0x7a, 0x0a, 0xee, 0xd4, 0x3c, 0x49, 0x87, 0x13, 0x60, 0xdb,
    0xd8, 0x9a, 0xce, 0x03, 0x4a, 0x0e, 0x18, 0xef, 0x4d, 0x49, 0x5c, 0x6b, 0x6c, 0x9a, 0x63, 0x95, 0xd8,
    0x22, 0x52, 0xf8, 0x50, 0xd2, 0x78, 0x61, 0x9f, 0xfd, 0x5f, 0x1c, 0x7c, 0xc4, 0x3f};

// Gives a full path, so no search through PATH decides which curl runs.
Result<std::string> system_curl() {
#ifdef _WIN32
    auto root = get_env("SystemRoot");
    if (!root) return fail("Missing SystemRoot");
    std::string path = *root;
    // Adds the separator only where it is absent: C:\Windows becomes C:\Windows\System32\curl.exe,
    // and a root that ends in a slash gets no second one.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + "System32\\curl.exe";
#else
    return std::string("/usr/bin/curl");
#endif
}

// count and digest cover the whole output in both modes, so a download to a file can be verified
// without reading it back.
struct Fetched {
    std::string bytes;  // kept only when no file was given
    std::uint64_t count = 0;
    std::string digest;
};

// Runs curl for base/path and reads at most `limit` bytes of its output, into `into` when given.
Result<Fetched> fetch(const UpdateSource& source, std::string_view path, std::uint64_t limit,
                      const FileHandle* into) {
    SpawnOptions o;
    o.program = source.curl ? *source.curl : TX_TRY(system_curl());
    // -q has to come first, since curl skips its configuration file only then. "=https" leaves
    // HTTPS as the one permitted protocol, and --fail turns an HTTP error status into a non-zero
    // exit code instead of passing the error page on as data.
    o.args = {"-q",  "--proto",   "=https", "--fail", "--silent", "--connect-timeout", "8", "--max-time",
              limit <= kFeedLimit ? "20" : "300", source.base + "/" + std::string(path)};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Inherit;
    o.no_window = true;
    auto started = spawn_process(o);
    if (!started) return fail(with_context(std::move(started.error()), "Could not start system curl"));
    Process child = std::move(*started);
    // Ends the child on an error in mid-transfer. The kill comes before the wait, which could
    // otherwise block on a curl that is still sending. Their own results are dropped so that the
    // first error is the one reported.
    auto stop = [&](Error e) -> Result<Fetched> {
        (void)child.kill();
        (void)child.wait();
        return fail(std::move(e));
    };
    Fetched out;
    Sha256 hash;
    std::vector<std::byte> buf(kReadPiece);
    for (;;) {
        auto n = child.stdout_pipe.read(buf);
        if (!n) return stop(std::move(n.error()));
        if (*n == 0) break;
        // count never exceeds limit, so the subtraction can't wrap. With a limit of 65536 and
        // 65000 bytes read, a piece of 600 is refused because only 536 remain. The test stands
        // before the hash and the write, so no byte beyond the limit reaches the file.
        if (*n > limit - out.count) return stop(make_error("Update exceeds expected size"));
        out.count += *n;
        std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
        hash.update(piece);
        if (into) {
            auto written = into->write_all(piece);
            if (!written) return stop(std::move(written.error()));
        } else {
            out.bytes.append(piece);
        }
    }
    child.stdout_pipe.close();
    // The end of the output alone doesn't mean success, since a broken transfer ends the pipe too.
    // Only exit code 0 makes the collected bytes count.
    int code = TX_TRY(child.wait());
    if (code != 0) return fail("Could not reach " + source.base + ". Check the connection and try again.");
    out.digest = TX_TRY(hash.final_hex());
    return out;
}

// Checks a DER-encoded ECDSA signature with SHA-256 over the exact payload bytes. An unusable key,
// a malformed signature and a library failure all give false, just like a mismatch.
bool valid_signature(const std::vector<std::uint8_t>& key, std::string_view payload,
                     const std::vector<std::uint8_t>& signature) {
    // An uncompressed P-256 point is the byte 4 followed by two coordinates of 32 bytes: 1 + 32 +
    // 32 = 65.
    if (key.size() != 65 || key[0] != 4) return false;
    // The OSSL_PARAM constructors take non-const pointers, hence the copy of the key and the local
    // array for the group name. Both must live until EVP_PKEY_fromdata has run.
    std::vector<unsigned char> point(key.begin(), key.end());
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
              EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    EVP_MD_CTX* md = ok ? EVP_MD_CTX_new() : nullptr;
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so only a comparison with 1 means valid. If the key could not be built, md is null and ok
    // becomes false here.
    ok = md && EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
         EVP_DigestVerify(md, signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    // A failed check leaves entries in the thread's OpenSSL error queue, where later code could
    // take them for its own.
    ERR_clear_error();
    return ok;
}

// The payload is JSON carried inside a JSON string. The signature covers the text after
// unescaping, so the formatting of the outer document doesn't matter.
struct Envelope {
    std::string payload;
    std::string signature;
};

// Each kind of malformed input gives nullopt, which web_update reports with a single message.
std::optional<Envelope> read_envelope(std::string_view bytes) {
    static constexpr std::string_view names[] = {"payload", "signature"};
    auto value = json::parse(bytes);
    if (!value || !value->object()) return std::nullopt;
    auto fields = json::Fields::read(*value, names, json::UnknownKeys::Skip, json::ListForm::Refused);
    if (!fields) return std::nullopt;
    Envelope e;
    for (std::size_t i = 0; i < 2; ++i) {
        // The index follows the order of names: 0 is the payload, 1 the signature.
        auto v = fields->required(i);
        if (!v) return std::nullopt;
        auto text = json::to_string(**v, names[i]);
        if (!text) return std::nullopt;
        (i == 0 ? e.payload : e.signature) = std::move(*text);
    }
    return e;
}

struct Asset {
    std::string target, version, file;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Feed {
    std::string channel;
    std::vector<Asset> assets;
};

// Checks presence and type only; web_update judges the values. The numbers passed to required are
// positions in names, so the two must change together.
Result<Asset> read_asset(const json::Value& v) {
    static constexpr std::string_view names[] = {"target", "version", "file", "size", "sha256"};
    if (!v.object()) return fail("invalid type: " + json::describe(v) + ", expected struct Asset");
    auto fields = TX_TRY(json::Fields::read(v, names, json::UnknownKeys::Skip, json::ListForm::Refused));
    Asset a;
    a.target = TX_TRY(json::to_string(*TX_TRY(fields.required(0)), names[0]));
    a.version = TX_TRY(json::to_string(*TX_TRY(fields.required(1)), names[1]));
    a.file = TX_TRY(json::to_string(*TX_TRY(fields.required(2)), names[2]));
    a.size = TX_TRY(json::to_int<std::uint64_t>(*TX_TRY(fields.required(3)), names[3]));
    a.sha256 = TX_TRY(json::to_string(*TX_TRY(fields.required(4)), names[4]));
    return a;
}

Result<Feed> read_feed(std::string_view payload) {
    static constexpr std::string_view names[] = {"channel", "assets"};
    auto value = TX_TRY(json::parse(payload));
    if (!value.object()) return fail("invalid type: " + json::describe(value) + ", expected struct Feed");
    auto fields = TX_TRY(json::Fields::read(value, names, json::UnknownKeys::Skip, json::ListForm::Refused));
    Feed feed;
    feed.channel = TX_TRY(json::to_string(*TX_TRY(fields.required(0)), names[0]));
    const json::Value* assets = TX_TRY(fields.required(1));
    if (!assets->array()) return fail("invalid type: " + json::describe(*assets) + ", expected a sequence");
    // One malformed asset fails the whole feed, even if it is meant for another target.
    for (const json::Value& a : *assets->array()) feed.assets.push_back(TX_TRY(read_asset(a)));
    return feed;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A file created for the download, deleted again unless it was moved to its name.
class PartialDownload {
public:
    explicit PartialDownload(std::string path) : path_(std::move(path)) {}
    // Empties the source, so only one of the two objects deletes the file.
    PartialDownload(PartialDownload&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PartialDownload& operator=(PartialDownload&&) = delete;
    ~PartialDownload() {
        if (!path_.empty()) (void)delete_file(path_);
    }
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// create_new makes the open fail on an existing name, so no other file is ever written to. A name
// clash leads to a new name, up to nine tries (attempt 0 to 8); other errors return at once.
Result<std::pair<PartialDownload, FileHandle>> create_download(const std::string& dir) {
    for (int attempt = 0;; ++attempt) {
        std::string path = join_path(dir, TX_TRY(temp_file_name()));
        auto opened = open_file(path, {.read = false, .write = true, .create_new = true});
        if (opened) return std::pair{PartialDownload(std::move(path)), std::move(*opened)};
        if (!is_already_exists(opened.error()) || attempt >= 8) return fail(opened.error());
    }
}

}  // namespace

UpdateSource default_update_source() {
    return {std::string(kUpdateBase), std::nullopt, std::vector<std::uint8_t>(std::begin(kFeedKey), std::end(kFeedKey))};
}

Result<std::string> web_update(const std::optional<std::string>& version, const UpdateSource& source) {
    auto state = TX_TRY(open_state_dir());
    // Held until the function returns, so the feed request, the download and the rename all happen
    // under one lock.
    auto lock = TX_TRY(lock_update(state));

    auto feed_bytes = TX_TRY(fetch(source, kFeedPath, kFeedLimit, nullptr));
    auto envelope = read_envelope(feed_bytes.bytes);
    if (!envelope) return fail("Invalid update file");
    const std::string& sig_text = envelope->signature;
    // Length, evenness and ASCII are settled before decoding. An empty text passes here and is
    // refused by valid_signature.
    if (sig_text.size() > kMaxSignatureText || sig_text.size() % 2 != 0 ||
        std::any_of(sig_text.begin(), sig_text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
        return fail("Invalid signature");
    auto signature = decode_hex(sig_text);
    if (!signature) return fail("invalid digit found in string");
    // Nothing of the payload is looked at before its signature holds.
    if (!valid_signature(source.public_key, envelope->payload, *signature))
        return fail("Update signature failed verification");

    auto feed = TX_TRY(read_feed(envelope->payload));
    if (feed.channel != kChannel) return fail("Unexpected update channel");
    auto asset = std::find_if(feed.assets.begin(), feed.assets.end(), [](const Asset& a) { return a.target == kTarget; });
    if (asset == feed.assets.end()) return fail("No release for this platform");
    auto offered = parse_version(asset->version);
    if (!offered) return fail("Invalid version");
    // Looks for a second asset with the same target after the first one. Two would leave the
    // choice to their order, so the feed is refused.
    if (std::any_of(asset + 1, feed.assets.end(), [](const Asset& a) { return a.target == kTarget; }))
        return fail("Invalid update details");
    // The name is rebuilt from the parsed version, for example
    // Quenmark-Helper-Windows-x64-0.19.0.zip, and must match exactly. It later serves as both the
    // URL path and the name in Downloads, so the feed can't bring in a path of its own.
    std::string expected_file = "Quenmark-" + std::string(kTarget) + "-" + fmt_version(*offered) + ".zip";
    if (asset->file != expected_file || asset->size < 1 || asset->size > kMaxRelease || asset->sha256.size() != 64 ||
        !std::all_of(asset->sha256.begin(), asset->sha256.end(), is_hex_digit))
        return fail("Invalid update details");

    // Comes before the look at the requested version, so a download request also succeeds with
    // this message when the feed offers nothing newer.
    if (!(*offered > kReleaseVersion)) return "Helper " + std::string(kReleaseVersionText) + " is up to date.";
    if (!version) return "Update available: " + asset->version;
    // Compares text, not parsed versions. The feed is fetched anew on each call, so it may offer
    // something else than an earlier check did.
    if (*version != asset->version) return fail("Release changed. Check for updates again.");

    std::string downloads = join_path(TX_TRY(home_dir()), "Downloads");
    TX_TRY(create_directories(downloads));
    // The pair destroys its second member first, so on an early return the file handle goes before
    // partial deletes the file.
    auto [partial, file] = TX_TRY(create_download(downloads));
    // The announced size is the limit, so a longer file stops inside fetch and the count check
    // below catches a shorter one.
    auto got = TX_TRY(fetch(source, "releases/" + asset->file, asset->size, &file));
    if (got.count != asset->size || got.digest != asset->sha256) return fail("Download failed verification");
    // The content is flushed before the file gets its final name, so that name shouldn't appear
    // with data still unwritten. The handle is closed before the rename because Windows can refuse
    // to rename an open file.
    TX_TRY(file.sync());
    file.close();
    auto saved = rename_no_replace(partial.path(), join_path(downloads, asset->file));
    if (!saved)
        return fail(with_context(std::move(saved.error()),
                                 "Could not save the update. Check for a file of the same name in Downloads."));
    // Only after the rename has worked; on each earlier return the destructor removes the
    // temporary file.
    partial.keep();
    return "Verified " + asset->file + " in Downloads. Extract the ZIP to update Helper.";
}

Result<std::string> sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.final_hex();
}

}  // namespace tarnvex
