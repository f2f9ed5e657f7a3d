/*
 * Runs the two relay commands that work from a device profile. drosk_cli loads the profile and
 * drives one coroutine on a single-threaded io_context until it ends, then returns the Status that
 * the coroutine left behind. The monitor sends a first report without figures, then repeats with
 * samples from MonitorSampler, which keeps the previous counters to turn totals into rates. The
 * download asks for an offer, checks its version and size before creating a file, and gives the
 * file its final name after the checksum has matched.
 */
#include "host/src/drosk.h"

#include <openssl/evp.h>

#include <cmath>
#include <csignal>
#include <limits>

#include "common/helpers.h"
#include "drosk/link/src/link.h"
#include "host/src/console.h"
#include "host/src/metrics_sampler.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/temp_file.h"

namespace tarnvex {

namespace {

// Splits at both kinds of slash and drops empty pieces: "/home//me/" gives "/", "home", "me", and
// "C:\Users" gives "C:", "Users". The leading "/" is a component of its own, so the root mount is
// not empty and a relative path does not match it.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    std::string piece;
    bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
    if (rooted) out.push_back("/");
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!piece.empty()) out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

bool same_component(const std::string& a, const std::string& b) {
#ifdef _WIN32
    // Drive letters are the same in either case.
    if (a.size() == 2 && b.size() == 2 && a[1] == ':' && b[1] == ':')
        return std::toupper(static_cast<unsigned char>(a[0])) == std::toupper(static_cast<unsigned char>(b[0]));
#endif
    return a == b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left above b, because a + b could already have wrapped by the time
    // it was tested.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

}  // namespace

std::optional<DiskInfo> disk_for_path(const std::vector<DiskInfo>& disks, std::string_view path) {
    auto target = path_components(path);
    std::optional<DiskInfo> best;
    std::size_t best_len = 0;
    for (const auto& d : disks) {
        auto mount = path_components(d.mount);
        // An empty mount would be a prefix of every path, and one longer than the path would be
        // read past the end of target.
        if (mount.empty() || mount.size() > target.size()) continue;
        bool prefix = true;
        // Whole components are compared, so "/home" matches "/home/me" but not "/homes/me". For
        // "/home/me" the mounts "/" and "/home" both match, and the second wins with two
        // components against one.
        for (std::size_t i = 0; i < mount.size() && prefix; ++i) prefix = same_component(mount[i], target[i]);
        if (prefix && (!best || mount.size() >= best_len)) {
            best = d;
            best_len = mount.size();
        }
    }
    return best;
}

std::uint64_t byte_rate(std::uint64_t bytes, double seconds) {
    // Keeps a zero or tiny interval from dividing by zero or inflating the rate.
    if (seconds < 0.001) seconds = 0.001;
    double rate = std::floor(static_cast<double>(bytes) / seconds);
    // Written as a negation so that a NaN also ends up as 0.
    if (!(rate > 0)) return 0;
    // As a double this constant is 2^64. Converting a value that large to 64 bits is undefined, so
    // it is caught before the cast.
    if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

// Takes the starting readings, so that the first sample has something to subtract from.
MonitorSampler::MonitorSampler(std::string home) : home_(std::move(home)) {
    if (auto t = read_cpu_times()) cpu_ = *t;
    for (const auto& n : read_net_counters()) net_[n.name] = {n.received, n.sent};
    last_net_ = std::chrono::steady_clock::now();
}

// Rates cover the time since the previous call, or since construction for the first one. Calls
// made after a long gap therefore give the average over that gap. Readings that fail leave their
// fields at the defaults.
DroskMetrics MonitorSampler::sample(std::optional<std::uint8_t> gpu) {
    DroskMetrics m;
    auto now_cpu = read_cpu_times();
    auto memory = read_memory();
    auto disks = list_disks();
    auto counters = read_net_counters();
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - last_net_).count();
    if (seconds < 0.001) seconds = 0.001;
    last_net_ = now;
    std::uint64_t rx = 0, tx = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> next;
    for (const auto& c : counters) {
        auto prev = net_.find(c.name);
        // An interface seen for the first time adds nothing yet; its totals are stored and count
        // from the next sample on.
        if (prev != net_.end()) {
            // A counter that went backwards counts nothing.
            if (c.received >= prev->second.first) rx = saturating_add(rx, c.received - prev->second.first);
            if (c.sent >= prev->second.second) tx = saturating_add(tx, c.sent - prev->second.second);
        }
        next[c.name] = {c.received, c.sent};
    }
    // Replacing the map drops interfaces that have gone. One that returns later starts afresh, not
    // with a jump from its old totals.
    net_ = std::move(next);
    m.gpu = gpu;
    if (now_cpu) {
        // If a CPU reading fails, cpu_ stays as it was and the next load covers the longer span.
        // With no earlier reading the load is 0.
        double load = cpu_ ? cpu_load_percent(*cpu_, *now_cpu) : 0.0;
        cpu_ = *now_cpu;
        long rounded = std::lround(load);
        m.cpu = static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 100 ? 100 : rounded);
    }
    if (memory) {
        // The min keeps the unsigned subtraction from wrapping if available is above total; used
        // is then 0.
        m.memory_used = memory->total - std::min(memory->available, memory->total);
        m.memory_total = memory->total;
    }
    if (auto disk = disk_for_path(disks, home_)) {
        m.free = disk->available;
        m.total = disk->total;
    }
    m.rx = byte_rate(rx, seconds);
    m.tx = byte_rate(tx, seconds);
    return m;
}

// Runs until a request fails, and then returns that error; there is no retry. The profile is held
// by reference across suspensions, so the caller must keep it alive until the coroutine ends.
asio::awaitable<Status> run_drosk_monitor(const Profile& profile, MonitorTiming timing) {
    auto home = home_dir();
    if (!home) co_return std::unexpected(std::move(home).error());
    MonitorSampler sampler(*home);
    HelperLoadState helper_load;
    GpuEncodeCounter gpu_counter;
    print_out("Reporting device health to " + profile.address + ". No desktop sharing. Ctrl+C stops.\n");
    Action report{Action::Kind::Report, std::nullopt};
    // This first report carries no metrics and shows early whether the relay accepts the profile.
    // The pause after it gives the sampler an interval to measure.
    auto sent = co_await drosk_request(profile, report, kDroskConnectLimit, kDroskReplyLimit);
    if (!sent) co_return sent;
    co_await pause(timing.first_pause);
    for (;;) {
        // The old figures are dropped before the setting is asked for again, so with metrics off
        // the report still goes out, but without them.
        report.metrics.reset();
        if (metrics_enabled()) {
            // The GPU figure is the video-encode load of a running stream's encoder child.
            HostMetrics helper;
            sample_helper_load(helper_load, gpu_counter, helper);
            report.metrics = sampler.sample(helper.gpu_encode);
        }
        sent = co_await drosk_request(profile, report, kDroskConnectLimit, kDroskReplyLimit);
        if (!sent) co_return sent;
        co_await pause(timing.interval);
    }
}

namespace {

asio::awaitable<Result<std::string>> download_inner(const Profile& profile, std::string dir, DownloadLimits limits) {
    auto link = co_await drosk_connect_timeout(Action{Action::Kind::Update, std::nullopt}, profile,
                                               std::string(kReleaseVersionText), limits.connect);
    if (!link) co_return std::unexpected(std::move(link).error());
    auto reply = co_await with_timeout(read_control_message(*link, parse_drosk_reply), limits.reply);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // A refusal carries its own text for the user; any reply other than that or an offer is an
    // invalid update.
    if (auto* refused = std::get_if<DroskReply::Refused>(&reply->value)) co_return fail(refused->text);
    auto* offer = std::get_if<InstallerOffer>(&reply->value);
    if (!offer) co_return fail("Invalid update");
    // The version text becomes part of the file name below, so it is parsed first. An equal or
    // older version is turned down before any data is read.
    auto version = parse_version(offer->version);
    if (!version)
        co_return std::unexpected(with_context(make_error("not three numbers joined by dots: " + offer->version),
                                               "Bad installer version"));
    if (!(*version > kReleaseVersion)) co_return fail("No newer installer available");
    if (offer->bytes == 0 || offer->bytes > kMaxInstallerBytes) co_return fail("Invalid installer size");

    // Created in the target directory, so the final step is a rename there and not a copy from
    // elsewhere.
    auto temp = TempFile::create_in(dir);
    if (!temp) co_return std::unexpected(std::move(temp).error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) co_return fail("SHA-256 is not available");
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t remaining = offer->bytes;
    while (remaining > 0) {
        // Reading stops exactly at the offered size. For 70000 bytes the first read asks for 65536
        // and, if it is filled, the next for 4464. As n is at most want, the subtraction below
        // cannot wrap.
        std::size_t want = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
        auto [ec, n] = co_await link->async_read_some(asio::buffer(buffer.data(), want), use_nothrow);
        if (ec) {
            // The stream ended before the offered number of bytes arrived; other errors are passed
            // on as they are.
            if (is_end_of_stream(ec)) co_return fail("Partial installer");
            co_return std::unexpected(asio_error(ec));
        }
        // The same n bytes go into the hash and the file, so the digest covers what was written.
        EVP_DigestUpdate(sha.get(), buffer.data(), n);
        auto written = temp->file().write_all(std::as_bytes(std::span(buffer.data(), n)));
        if (!written) co_return std::unexpected(std::move(written).error());
        remaining -= n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    if (to_hex(digest, len) != offer->sha256) co_return fail("Download checksum mismatch");
    // Synced before the rename, so that the final name does not appear ahead of the data. Version
    // 1.4.0 is saved as tarnvex-host-v1.4.0.iso, and a file already there under that name is not
    // replaced.
    auto synced = temp->file().sync();
    if (!synced) co_return std::unexpected(std::move(synced).error());
    std::string name = "tarnvex-host-v" + offer->version + ".iso";
    auto moved = temp->persist_no_replace(join_path(dir, name));
    if (!moved) co_return std::unexpected(std::move(moved).error());
    temp->close();
    print_out("Saved " + name + ". SHA-256 " + offer->sha256 +
              ". Verify the publisher before installation. No files were executed.\n");
    co_return name;
}

}  // namespace

// The outer limit covers connecting, the reply and the transfer together. The transfer has no
// limit of its own, so this is what ends a stalled one.
asio::awaitable<Result<std::string>> drosk_download(const Profile& profile, std::string dir, DownloadLimits limits) {
    co_return co_await with_timeout(download_inner(profile, std::move(dir), limits), limits.whole);
}

Status drosk_cli(std::string_view word, const std::string& profile_path) {
    auto profile = TX_TRY(load_drosk_profile(profile_path, Role::Helper));
    asio::io_context io(1);
    // Starts as success and is changed by a failure, or by the monitor's own result when that ends
    // first.
    Status result;
    bool monitor = word == "monitor";
    // The lambda captures by reference and the coroutine uses those captures while it runs, so it
    // must be a named local that lives until io.run() returns. Calling a temporary lambda would
    // leave them dangling.
    auto command = [&]() -> asio::awaitable<void> {
        try {
            if (monitor) {
                using namespace asio::experimental::awaitable_operators;
                asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
                // Whichever side finishes first cancels the other. Index 0 is the monitor, index 1
                // the signal.
                auto outcome = co_await (run_drosk_monitor(profile, MonitorTiming{}) ||
                                         interrupt.async_wait(asio::use_awaitable));
                // Ctrl+C ends the monitor with success and nothing more printed.
                if (outcome.index() == 0) result = std::get<0>(std::move(outcome));
            } else {
                // Saves into the current directory. The download prints its own success line, so
                // just the error is kept here.
                auto saved = co_await drosk_download(profile, ".", DownloadLimits{});
                if (!saved) result = std::unexpected(std::move(saved).error());
            }
        } catch (const std::exception& e) {
            result = fail(std::string("relay command failed: ") + e.what());
        }
    };
    asio::co_spawn(io, command(), asio::detached);
    try {
        io.run();
    } catch (const std::exception& e) {
        return fail(std::string("relay command failed: ") + e.what());
    }
    return result;
}

}  // namespace tarnvex
