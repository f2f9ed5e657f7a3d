/*
 * Passes one file to a child process in a fixed sequence. start_file_receipt checks the header,
 * launches the child, sends it the header line and waits for its "ready". Each write_file_chunk
 * then lowers left, the count of bytes still owed. finish_file_receipt insists that left is 0,
 * ends the child's input and accepts the file only after both "saved" and exit code 0.
 */
#include "common/nearby_receiver.h"

#include <array>
#include <string>

#include "common/file_header.h"

namespace tarnvex {

FileReceipt::FileReceipt() : left(0) {}
FileReceipt::FileReceipt(FileReceipt&&) noexcept = default;
FileReceipt& FileReceipt::operator=(FileReceipt&&) noexcept = default;
FileReceipt::~FileReceipt() {
    // Pipes first, so the receiver sees its input end before the handle goes.
    stdin_pipe.close();
    stdout_pipe.close();
}

namespace {

// Makes the child's bytes readable in an error message: the bytes 'o', 'k', 0x1b, '\n' come out as
// ok\x1b\n in plain characters. The loop variable is unsigned, since a negative char would index
// outside hex.
std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Both lines in use, "ready\n" and "saved\n", are six bytes long; an expected text of another
// length could not match. A child that ends early gives the end-of-file error instead of a
// mismatch.
asio::awaitable<Status> expect_child_line(AsyncPipe& out, std::string_view expected) {
    std::array<std::uint8_t, 6> got{};
    auto read = co_await out.read_exactly(got);
    if (!read) co_return std::unexpected(std::move(read).error());
    std::string_view seen(reinterpret_cast<const char*>(got.data()), got.size());
    if (seen != expected)
        co_return std::unexpected(
            condition_failed("the receiver sent the expected line", printable(seen), printable(expected)));
    co_return Status{};
}

asio::awaitable<Result<FileReceipt>> start_file_receipt(const HelperLauncher& launcher,
                                                        std::span<const std::uint8_t> header) {
    // The length and size checks come before the launch, so a refused header starts no process.
    if (header.size() >= kMaxFileHeaderRecord)
        co_return std::unexpected(
            condition_failed("the header record is shorter than 2,048 bytes", header.size(), kMaxFileHeaderRecord));
    auto parsed = read_header_json(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    if (parsed->size > kMaxSentFileSize)
        co_return std::unexpected(
            condition_failed("the size is at most 268,435,456 bytes", parsed->size, kMaxSentFileSize));

    auto command = helper_command(launcher, "--receive");
    if (!command) co_return std::unexpected(std::move(command).error());
    command->options.in = Stdio::Pipe;
    // A dropped receipt must not kill the child, which needs to live on to clean up after its
    // short input.
    command->kill_on_drop = false;
    auto child = start_helper(*command);
    if (!child) co_return std::unexpected(std::move(child).error());

    auto ex = co_await asio::this_coro::executor;
    FileReceipt receipt;
    receipt.stdin_pipe = AsyncPipe(ex, std::move(child->process().stdin_pipe));
    receipt.stdout_pipe = AsyncPipe(ex, std::move(child->process().stdout_pipe));
    // Moved last, because the two lines above still take the pipe handles out of child.
    receipt.child = std::move(*child);

    // The line as this side understood it, never the viewer's own bytes.
    std::string line = write_header_json(*parsed);
    line += '\n';
    auto wrote = co_await receipt.stdin_pipe.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    // No file data is sent until the child has accepted the header.
    auto ready = co_await expect_child_line(receipt.stdout_pipe, "ready\n");
    if (!ready) co_return std::unexpected(std::move(ready).error());
    // left stays 0 until the child is ready.
    receipt.left = parsed->size;
    co_return std::move(receipt);
}

asio::awaitable<Status> write_file_chunk(FileReceipt& receipt, std::span<const std::uint8_t> bytes) {
    // Checked before writing, so the subtraction below cannot wrap around.
    if (bytes.empty() || bytes.size() > receipt.left)
        co_return std::unexpected(condition_failed("the chunk is not empty and not longer than what is left to send"));
    auto wrote = co_await receipt.stdin_pipe.write_all(bytes);
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    // Lowered only after a complete write. A failed chunk leaves left above 0, so
    // finish_file_receipt will refuse the receipt.
    receipt.left -= bytes.size();
    co_return Status{};
}

asio::awaitable<Status> finish_file_receipt(FileReceipt& receipt) {
    // With the receipt in a local, every return below closes its pipes.
    FileReceipt r = std::move(receipt);
    if (r.left != 0) co_return std::unexpected(condition_failed("nothing is left to send", r.left, 0));
    // Closing comes before the wait for "saved", since it tells the child that the data is
    // complete.
    r.stdin_pipe.close();
    auto saved = co_await expect_child_line(r.stdout_pipe, "saved\n");
    if (!saved) co_return std::unexpected(std::move(saved).error());
    auto code = co_await r.child.wait();
    if (!code) co_return std::unexpected(std::move(code).error());
    if (*code != 0) co_return std::unexpected(condition_failed("the receiver exited with success"));
    co_return Status{};
}

}  // namespace tarnvex
