/*
 * Runs the client end of a line-based exchange with a child process. start_input_helper spawns the
 * child, wraps its pipes and waits for a first Ready; after that forward_input_event sends one
 * JSON line per command and waits for one line back. The pipe calls block, so they run through
 * run_blocking while coroutines await them. The helper and its running exchanges share one
 * HelperPipes, whose lock makes the exchanges take turns. decode_input_batch stands apart and
 * turns raw bytes into checked events.
 */
#include "host/src/input_helper.h"

#include <type_traits>

#include "common/blocking_task.h"
#include "host/src/state_dir.h"

namespace tarnvex {

namespace {

// The caller must hold pipes.io.
Result<Reply> read_reply_blocking(HelperPipes& pipes, std::size_t max_reply) {
    std::string line;
    std::size_t n = TX_TRY(pipes.reader->read_line(line, max_reply));
    // The count is tested first, because back() on an empty string is undefined.
    if (n == 0 || line.back() != '\n') return fail("Incomplete desktop control reply");
    auto reply = read_reply_json(line);
    if (!reply) return std::unexpected(invalid_control_reply(reply.error()));
    return std::move(*reply);
}

}  // namespace

// Drops the parser's details on purpose: every malformed reply gives the same message.
Error invalid_control_reply(const Error&) { return make_error("Invalid desktop control reply"); }

asio::awaitable<Result<Reply>> read_helper_reply(std::shared_ptr<HelperPipes> pipes, std::size_t max_reply) {
    // Awaited operations are named: GCC 12 may destroy temporaries of a co_await twice.
    auto read = run_blocking<Reply>([pipes, max_reply]() -> Result<Reply> {
        std::lock_guard lock(pipes->io);
        return read_reply_blocking(*pipes, max_reply);
    });
    co_return co_await std::move(read);
}

asio::awaitable<Result<Reply>> send_helper_event(std::shared_ptr<HelperPipes> pipes, InputCommand command,
                                                 std::size_t max_reply) {
    std::string line;
    line.reserve(128);
    append_input_command_json(line, command);
    line += '\n';
    auto exchange = run_blocking<Reply>([pipes, line = std::move(line), max_reply]() -> Result<Reply> {
        // Held across the write and the read, so each command gets its own reply. An exchange that
        // outlived its time limit still consumes its late answer, and the next command waits here
        // meanwhile.
        std::lock_guard lock(pipes->io);
        TX_TRY(pipes->stdin_pipe.write_all(line));
        return read_reply_blocking(*pipes, max_reply);
    });
    co_return co_await std::move(exchange);
}

asio::awaitable<Result<Reply>> forward_input_event(InputHelper& helper, InputCommand command,
                                                   std::chrono::milliseconds limit) {
    // The task gets its own share of the pipes, so they outlast the helper if it is dropped during
    // a blocked call.
    auto exchange = send_helper_event(helper.pipes, std::move(command), helper.max_reply);
    auto limited = with_timeout(std::move(exchange), limit);
    co_return co_await std::move(limited);
}

asio::awaitable<Result<InputHelper>> start_input_helper(InputHelperOptions options) {
    if (!input_allowed()) co_return std::unexpected(make_error("Input disabled"));
    SpawnOptions command;
    if (options.command) {
        command = std::move(*options.command);
    } else {
        auto built = helper_command("--input");
        if (!built) co_return std::unexpected(built.error());
        command = std::move(*built);
    }
    // Set after either branch, because helper_command connects standard input to the null device.
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    auto spawned = spawn_process(command);
    if (!spawned) co_return std::unexpected(spawned.error());
    InputHelper helper;
    // Owned from here on, so each early return below kills and reaps the child.
    helper.child = KilledOnDrop(std::move(*spawned));
    helper.max_reply = options.max_reply;
    Process& child = helper.child.process();
    if (!child.stdin_pipe.valid()) co_return std::unexpected(make_error("Missing helper input"));
    if (!child.stdout_pipe.valid()) co_return std::unexpected(make_error("Missing helper output"));
    auto pipes = std::make_shared<HelperPipes>();
    pipes->stdin_pipe = std::move(child.stdin_pipe);
    pipes->stdout_pipe = std::move(child.stdout_pipe);
    // The reader keeps this raw pointer; it stays valid because the pipes object lives on the heap
    // and is shared, not moved.
    const FileHandle* out = &pipes->stdout_pipe;
    pipes->reader = std::make_unique<BufferedReader>(
        [out](std::span<std::byte> buffer) { return out->read(buffer); }, kHelperReadBuffer);
    helper.pipes = pipes;
    auto read = read_helper_reply(pipes, options.max_reply);
    auto limited = with_timeout(std::move(read), options.lease);
    auto first = co_await std::move(limited);
    if (!first) co_return std::unexpected(first.error());
    if (!std::holds_alternative<Reply::Ready>(*first))
        co_return std::unexpected(condition_failed("the first reply is Ready", reply_debug_text(*first),
                                                   reply_debug_text(Reply::Ready{})));
    co_return std::move(helper);
}

Result<std::vector<Event>> decode_input_batch(std::span<const std::uint8_t> bytes) {
    // read_input_batch makes the same size check before it allocates; this one covers callers with
    // bytes from elsewhere.
    if (bytes.size() < kMinInputBatch || bytes.size() > kMaxInputBatch)
        return fail(condition_failed("the batch is 2 to 8,192 bytes long"));
    auto events = TX_TRY(read_event_list_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    if (events.size() > kMaxBatchEvents)
        return fail(condition_failed("the batch holds at most 64 events", events.size(), kMaxBatchEvents));
    // One refused event rejects the whole batch, so no part of it is returned. Buttons 0 to 4
    // pass.
    for (const Event& e : events) {
        if (auto* b = std::get_if<Event::Button>(&e); b && b->button >= 5)
            return fail(condition_failed("the button number is below 5", int(b->button), 5));
        if (std::holds_alternative<Event::Relative>(e)) return fail("Relative input unavailable");
    }
    return events;
}

}  // namespace tarnvex
