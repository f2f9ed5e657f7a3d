/*
 * Takes one file from an input stream and puts it into the inbox under the name its header
 * proposes. The order is fixed: permission, activity lock, header line, size and name checks, then
 * a temporary file that fills chunk by chunk and gets its final name last. Permission is asked
 * again before each chunk is written and before the rename, so switching it off stops a transfer
 * under way. One buffer serves both header and data.
 */
#include "host/src/file_receiver.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/file_header.h"
#include "host/src/locks.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "platform/temp_file.h"

namespace tarnvex {

namespace {

std::string_view as_text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Status ensure_file_receipt_allowed() {
    if (!sharing_flags().files) return fail("file receipt disabled");
    return {};
}

Status receive_file(const FileHandle& in, const FileHandle& out) {
    TX_TRY(ensure_file_receipt_allowed());
    ActivityLock lock = TX_TRY(acquire_activity_lock(ActivityKind::Receive));
    const std::string home = TX_TRY(home_dir());
    // The first answer may be out of date by the time the lock is held.
    TX_TRY(ensure_file_receipt_allowed());

    // One buffer for the whole run. The header is read in pieces as they come, so whatever
    // arrived behind its line break is the start of the data.
    std::vector<std::byte> buffer(kReceiveBufferSize);
    std::span<std::byte> buf(buffer);
    std::size_t have = 0;
    std::size_t line_end = kHeaderLineLimit;
    while (have < kHeaderLineLimit) {
        // The room is capped at the header limit, so have never passes 2048 and index 2047 is the
        // last place a line break is accepted.
        std::size_t n = TX_TRY(in.read(buf.subspan(have, kHeaderLineLimit - have)));
        if (n == 0) break;
        auto end = std::find(buf.begin() + have, buf.begin() + have + n, std::byte{'\n'});
        have += n;
        if (end != buf.begin() + have) {
            line_end = static_cast<std::size_t>(end - buf.begin());
            break;
        }
    }
    if (line_end == kHeaderLineLimit) return fail("invalid header");
    const Header header = TX_TRY(read_header_json(as_text(buf.first(line_end))));
    if (header.size > kMaxReceivedSize || !received_name_allowed(header.name)) return fail("invalid file");

    const std::string inbox = TX_TRY(ensure_state_dir(join_path(home, kInboxName)));
    const std::string target = join_path(inbox, header.name);
    // Refuses a taken name before the sender is told to go on; persist_no_replace covers a name
    // that appears during the transfer.
    if (auto existing = examine_no_follow(target)) return fail("file exists");
    else if (!is_not_found(existing.error())) return fail(existing.error());

    // From here on every way out but the final rename removes the temporary file.
    TempFile temp = TX_TRY(TempFile::create_in(inbox));
    TX_TRY(out.write_all("ready\n"));

    // With 100 bytes read and the break at index 79, the data begins at 80 and 20 bytes came
    // early. Had only 5 been announced, the loop would take 5 and drop the rest.
    std::size_t early_begin = line_end + 1;
    std::size_t early = have - early_begin;
    std::uint64_t left = header.size;
    while (left > 0) {
        // An announced size of 300000 is handled as chunks of 131072, 131072 and 37856 bytes.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReceiveBufferSize, left));
        std::size_t filled = std::min(early, chunk);
        // Source and target may overlap, which memcpy does not allow.
        if (filled) std::memmove(buf.data(), buf.data() + early_begin, filled);
        early = 0;
        while (filled < chunk) {
            // Never asks for more than the announced size: what follows it stays unread.
            std::size_t n = TX_TRY(in.read(buf.subspan(filled, chunk - filled)));
            if (n == 0) return fail("the input ended before the whole file arrived");
            filled += n;
        }
        TX_TRY(ensure_file_receipt_allowed());
        TX_TRY(temp.file().write_all(buf.first(chunk)));
        left -= chunk;
    }
    TX_TRY(temp.file().sync());
    TX_TRY(ensure_file_receipt_allowed());
    TX_TRY(temp.persist_no_replace(target));
    temp.close();
    TX_TRY(out.write_all("saved\n"));
    release_activity_lock(lock);
    return {};
}

Status receive_files() {
    FileHandle in = TX_TRY(duplicate_std_stream(StdStream::Input));
    FileHandle out = TX_TRY(duplicate_std_stream(StdStream::Output));
    return receive_file(in, out);
}

}  // namespace tarnvex
