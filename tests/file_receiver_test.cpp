// `tarnvex-host --receive` as a sender meets it: the header line, "ready", the data, "saved", and
// an inbox that never holds a partial or a temporary file after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include "platform/wide.h"
#else
#include <signal.h>
#endif

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// The header line as a sender writes it; the name is escaped as a JSON string.
std::string header(std::string_view name, std::uint64_t size) {
    // Written by hand so that a test can announce names and sizes that the receiver must refuse.
    std::string line = "{\"name\":\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the control
    // character branch; they go out unchanged.
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            line += "\\u00";
            line += hex[c >> 4];
            line += hex[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    line += "\",\"size\":" + std::to_string(size) + "}\n";
    return line;
}

// Bytes that a text-mode stream would change or cut short.
std::string binary_data(std::size_t n) {
    // The same n gives the same bytes, so a test can call this twice or compare against a saved
    // file.
    std::string data(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : data) {
        // A linear congruential step modulo 2^32. The byte is taken from bits 16 to 23, because
        // the low bits of such a generator repeat after short cycles.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    // Carriage returns, line feeds, a zero, and 0x1a, which a Windows text-mode read takes as the
    // end of the file.
    const char awkward[] = {'\r', '\n', '\x1a', '\0', '\n', '\r'};
    // For n below 6 only the bytes that fit are written, and n = 0 stays empty.
    for (std::size_t i = 0; i < sizeof awkward && i < n; ++i) data[i] = awkward[i];
    return data;
}

// Makes `link` a link to the folder `target`: a junction on Windows, a symbolic link on Linux.
std::string link_folder(const std::string& target, const std::string& link) {
#ifdef _WIN32
    // A junction is an ordinary empty folder that then gets reparse data, so the folder must exist
    // first. An empty return string means success, on both platforms.
    if (!CreateDirectoryW(widen(link).c_str(), nullptr)) return "cannot create the folder";
    // A folder handle needs the backup flag, and the reparse flag opens the entry itself instead
    // of what it points to.
    HANDLE h = CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "cannot open the folder";
    // The mount-point reparse data: the NT path of the target, then its printed form.
    std::wstring substitute = L"\\??\\" + widen(target), print = widen(target);
    // 16 bytes of fixed fields, then both paths in two-byte units, each with a closing zero that
    // the vector already holds. For the target C:\t the paths have 8 and 4 units, so the buffer is
    // 16 + 14 * 2 = 44 bytes.
    std::vector<std::uint8_t> buf(16 + (substitute.size() + print.size() + 2) * 2);
    auto put16 = [&](std::size_t at, std::size_t v) {
        buf[at] = static_cast<std::uint8_t>(v);
        buf[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    // The length leaves out the first 8 bytes, which are the tag, this length and a reserved
    // field: 36 in the example.
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * 2);
    // The printed path starts after the substitute path and its zero, counted from byte 16: (8 +
    // 1) * 2 = 18 in the example. The lengths do not count the zeros.
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, substitute.data(), substitute.size() * 2);
    std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                              &got, nullptr);
    // Read before CloseHandle, which may change the last error.
    DWORD err = GetLastError();
    CloseHandle(h);
    return ok ? std::string() : "FSCTL_SET_REPARSE_POINT failed with " + std::to_string(err);
#else
    std::error_code ec;
    // The error_code form returns the reason as text where the other form would throw.
    std::filesystem::create_directory_symlink(target, link, ec);
    return ec ? ec.message() : std::string();
#endif
}

// A receiver process fed step by step, as the Nearby session feeds it.
class Receiver {
public:
    // All three streams are pipes, so a test can stop between the header, "ready" and the data and
    // look at the state in between.
    explicit Receiver(const std::string& home) {
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"--receive"};
        o.env = test::profile_env(home);
        o.in = Stdio::Pipe;
        o.out = Stdio::Pipe;
        o.err = Stdio::Pipe;
        auto p = spawn_process(o);
        if (!p) {
            // A constructor cannot return the error, so it is recorded here and process_ stays
            // without a process, which the destructor checks.
            ADD_FAILURE() << "cannot start the receiver: " << flatten(p.error());
            return;
        }
        process_ = std::move(*p);
    }
    // Covers a test that leaves through a failed ASSERT before finish(); otherwise its receiver
    // would go on waiting for input.
    ~Receiver() {
        if (process_.valid() && !ended_) {
            (void)process_.kill();
            (void)process_.wait();
        }
    }
    bool send(std::string_view bytes) { return process_.stdin_pipe.write_all(bytes).has_value(); }
    // Exactly n bytes of its output, or fewer when the output ends first.
    std::string read(std::size_t n) {
        std::string got;
        std::byte buf[64];
        while (got.size() < n) {
            // The request is capped at what is still missing, so read(6) takes "ready\n" and
            // leaves a later "saved\n" for finish().
            auto r = process_.stdout_pipe.read(std::span(buf, std::min(sizeof buf, n - got.size())));
            if (!r || *r == 0) break;
            got.append(reinterpret_cast<const char*>(buf), *r);
        }
        return got;
    }
    // Plays a sender that has gone away; finish() then skips the closed pipe.
    void close_output() { process_.stdout_pipe.close(); }
    // Ends its input; what it printed after that, its errors and its exit code.
    Captured finish() {
        // Set first, because from here on finish() ends the process itself and the destructor must
        // leave it alone.
        ended_ = true;
        // The input is closed before the reads: a receiver still waiting for data would not end,
        // and read_all would wait with it.
        process_.stdin_pipe.close();
        Captured c;
        // Both outputs are read to their end before the wait, so the child cannot be stuck on a
        // full pipe. Standard output keeps any "\r", since the sender sees these exact bytes.
        if (process_.stdout_pipe.valid()) c.out = read_all(process_.stdout_pipe).value_or("<read error>");
        c.err = test::strip_cr(read_all(process_.stderr_pipe).value_or("<read error>"));
        auto code = process_.wait_for(60s);
        if (!code || !*code) {
            ADD_FAILURE() << "the receiver did not end";
            (void)process_.kill();
            (void)process_.wait();
        } else {
            c.exit_code = **code;
        }
        return c;
    }

private:
    Process process_;
    bool ended_ = false;
};

class FileReceiver : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        // A receiver that refuses stops reading; writing on must fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
#endif
        // Every test starts with file receipt switched on; those about the permission switch it
        // off themselves.
        allow(true);
    }
    void allow(bool on) {
        auto r = test::run_host(home_.path(), {"files", on ? "on" : "off"});
        // An ASSERT in a helper leaves the helper alone, so the calling test goes on after a
        // failure here.
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Without a name this is the inbox folder itself.
    std::string inbox(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), "tarnvex-inbox");
        return name.empty() ? dir : join_path(dir, name);
    }
    // One run with all of its input at once; output compared byte for byte, errors without "\r".
    Captured receive(std::string_view input) {
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"--receive"};
        o.env = test::profile_env(home_.path());
        auto r = run_captured(o, input, 60s);
        if (!r) {
            ADD_FAILURE() << flatten(r.error());
            return {};
        }
        r->err = test::strip_cr(std::move(r->err));
        return *r;
    }
    // The names of the inbox's entries, temporary files included.
    std::vector<std::string> inbox_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, an inbox that does not exist yet gives an empty list instead of an
        // exception.
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(inbox()), ec)) {
            auto name = e.path().filename().u8string();
            // Copied by iterators because u8string() returns a char8_t string in C++20, which does
            // not convert to std::string.
            names.emplace_back(name.begin(), name.end());
        }
        // Directory order is not specified; sorting makes two lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A refusal must come before "ready", so the output is empty, and the inbox must list the same
    // entries as before, temporary files included.
    void expect_refused(std::string_view input, const std::string& error, const std::string& what) {
        auto before = inbox_entries();
        auto r = receive(input);
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "Error: " + error + "\n") << what;
        EXPECT_EQ(inbox_entries(), before) << what;
    }
    Captured status() {
        auto r = test::run_host(home_.path(), {"status"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    test::TempDir home_;
};

TEST_F(FileReceiver, SavesExactlyTheAnnouncedBytesUnderTheName) {
    // Chunk edges of the 128 KiB buffer, and data that came in the same write as the header.
    const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 300000};
    // The last size takes two full buffers and a rest of 37,856 bytes.
    for (std::size_t size : sizes) {
        std::string name = "file " + std::to_string(size) + ".bin";
        std::string data = binary_data(size);
        // The extra text shows that the receiver stops at the announced size and does not read on
        // to the end of its input.
        auto r = receive(header(name, size) + data + "and what follows is not read");
        ASSERT_EQ(r.exit_code, 0) << size << ": " << r.err;
        EXPECT_EQ(r.out, "ready\nsaved\n") << size;
        EXPECT_EQ(r.err, "");
        auto saved = test::read_text_file(inbox(name));
        ASSERT_TRUE(saved) << name;
        // Compared inside EXPECT_TRUE so that a failure does not print up to 300,000 binary bytes.
        EXPECT_TRUE(*saved == data) << size << ": the saved bytes differ";
    }
    EXPECT_EQ(test::count_temporary_files(inbox()), 0);
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Idle");
}

TEST_F(FileReceiver, NamesFollowTheReceivedNameRule) {
    // Near misses of the reserved names: COM10 has two digits, COM and lpt have none, and in the
    // last COM name a letter follows the superscript one. 240 bytes is the longest name accepted.
    const std::string allowed[] = {"COM10", "CONSOLE.txt", "lpt", "COM", "NULL.txt", "a.b.c", "x y",
                                   "r\xc3\xa9sum\xc3\xa9.pdf", "COM\xc2\xb9x", std::string(240, 'n')};
    for (const std::string& name : allowed) {
        auto r = receive(header(name, 2) + "ok");
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "ready\nsaved\n") << name;
        EXPECT_EQ(test::read_text_file(inbox(name)).value_or("<missing>"), "ok") << name;
    }
    // Device names count in any letter case and with any extension. The name with a zero inside
    // gives its length, 8, because the literal would otherwise end at the zero. The last name has
    // a dotless i, whose capital is a plain I, which would make it CONIN$.
    const std::string refused[] = {
        "CON", "con.txt", "Com1.log", "LPT9", "COM\xc2\xb9", "lpt\xc2\xb3.x", "conin$", "CONOUT$.log", "aux", "Nul.",
        "prn.a.b", "a:b", "x/y", "x\\y", "..", "../escape", "..\\escape", "/abs", "C:\\abs", "end.", "end ", ".hidden",
        "", std::string(241, 'n'), "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", std::string("nul\0byte", 8), "tab\there",
        "del\x7f", "c1\xc2\x85", "stream::$DATA", "CON\xc4\xb1N$"};
    // The header escapes quotes and control characters, so these names pass the JSON parser and
    // are refused by the name rule, as "invalid file" shows.
    for (const std::string& name : refused) expect_refused(header(name, 2) + "no", "invalid file", name);
    EXPECT_EQ(test::count_temporary_files(inbox()), 0);
    // Nothing appeared next to the inbox either.
    EXPECT_FALSE(test::path_exists(join_path(home_.path(), "escape")));
}

TEST_F(FileReceiver, HeaderLineLimits) {
    // 2,048 bytes including the line break is the longest header line.
    std::string line = header("limit.txt", 3);
    // The closing brace and line break, 2 bytes, are cut off, spaces fill the gap and both are put
    // back: (L - 2) + (2048 - L) + 2 = 2048. JSON allows spaces there, so length is the one thing
    // tested.
    std::string full = line.substr(0, line.size() - 2) + std::string(2048 - line.size(), ' ') + "}\n";
    ASSERT_EQ(full.size(), 2048u);
    auto r = receive(full + "abc");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ready\nsaved\n");
    EXPECT_EQ(test::read_text_file(inbox("limit.txt")).value_or(""), "abc");

    // The same line with one more space.
    std::string longer = line.substr(0, line.size() - 2) + std::string(2049 - line.size(), ' ') + "}\n";
    expect_refused(longer + "abc", "invalid header", "2,049-byte line");
    // The JSON is complete here, but without its line break it is still no header.
    expect_refused(line.substr(0, line.size() - 1), "invalid header", "no line break before the end");
    expect_refused("", "invalid header", "no input");
    expect_refused(std::string(5000, 'x'), "invalid header", "no line break at all");
}

TEST_F(FileReceiver, HeadersThatAreNotAHeaderAreRefused) {
    // An unknown key, a negative, fractional or quoted size, a missing size, a repeated key, and
    // text that is no JSON.
    const char* const bad[] = {
        "{\"name\":\"a\",\"size\":1,\"mode\":7}\n",
        "{\"name\":\"a\",\"size\":-1}\n",
        "{\"name\":\"a\",\"size\":1.5}\n",
        "{\"name\":\"a\",\"size\":\"1\"}\n",
        "{\"name\":\"a\"}\n",
        "{\"name\":\"a\",\"name\":\"b\",\"size\":1}\n",
        "not json\n",
    };
    for (const char* line : bad) {
        auto r = receive(std::string(line) + "x");
        EXPECT_EQ(r.exit_code, 1) << line;
        EXPECT_EQ(r.out, "") << line;
        // The rest of the message is the parser's wording, so the test fixes only the prefix.
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        // The parser's own message, not one of the receiver's.
        EXPECT_NE(r.err, "Error: invalid header\n") << line;
        EXPECT_NE(r.err, "Error: invalid file\n") << line;
    }
    // The list form of the two values is a header too.
    auto r = receive("[\"listed.txt\",2]\nhi");
    EXPECT_EQ(r.out, "ready\nsaved\n") << r.err;
    EXPECT_EQ(test::read_text_file(inbox("listed.txt")).value_or(""), "hi");
}

TEST_F(FileReceiver, SizeLimit) {
    // 268435457 is 256 * 1024 * 1024 + 1. The size is judged from the header, so the test need not
    // send that much data.
    expect_refused(header("big", 268435457) + "x", "invalid file", "one byte over 256 MiB");
    // 256 MiB itself is accepted; the data then ends early and nothing is kept.
    auto r = receive(header("big", 268435456) + "only a little");
    EXPECT_EQ(r.exit_code, 1);
    // "ready" shows that the size was accepted; the failure comes later, from the missing data.
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "Error: the input ended before the whole file arrived\n");
    EXPECT_TRUE(inbox_entries().empty());
}

TEST_F(FileReceiver, ShortInputLeavesNothingBehind) {
    // Nothing, a few bytes, exactly one full buffer, and a full buffer with part of a second, all
    // short of the announced 250,000.
    for (std::size_t sent : {0, 10, 131072, 200000}) {
        auto r = receive(header("short.bin", 250000) + binary_data(sent));
        EXPECT_EQ(r.exit_code, 1) << sent;
        EXPECT_EQ(r.out, "ready\n") << sent;
        EXPECT_EQ(r.err, "Error: the input ended before the whole file arrived\n") << sent;
        EXPECT_TRUE(inbox_entries().empty()) << sent;
    }
}

TEST_F(FileReceiver, NeverReplacesAnExistingEntry) {
    test::make_dir(inbox());
    test::write_text_file(inbox("taken.txt"), "the user's own file");
    // A folder holds its name just as a file does.
    test::make_dir(inbox("folder"));
    expect_refused(header("taken.txt", 3) + "new", "file exists", "existing file");
    expect_refused(header("folder", 3) + "new", "file exists", "existing folder");
#ifdef _WIN32
    // The file system ignores letter case.
    expect_refused(header("TAKEN.TXT", 3) + "new", "file exists", "other letter case");
#else
    // A check that follows the link would find nothing there; the link itself must count as an
    // existing entry.
    std::filesystem::create_symlink("/nonexistent/target", inbox("dangling"));
    expect_refused(header("dangling", 3) + "new", "file exists", "dangling link");
#endif
    EXPECT_EQ(test::read_text_file(inbox("taken.txt")).value_or(""), "the user's own file");
}

TEST_F(FileReceiver, PermissionOffRefusesBeforeReadingAnything) {
    allow(false);
    auto r = receive(header("a.txt", 1) + "x");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file receipt disabled\n");
    // Not even the inbox folder is created when receipt is off.
    EXPECT_FALSE(test::path_exists(inbox()));
}

TEST_F(FileReceiver, StatusShowsTheReceiverUntilItEnds) {
    Receiver receiver(home_.path());
    // The header alone: the receiver then waits for 200,000 bytes, which holds it in the middle of
    // a transfer during the checks below.
    ASSERT_TRUE(receiver.send(header("slow.bin", 200000)));
    // Reading "ready" is also the point of synchronisation; before it the status and the temporary
    // file could not be relied on.
    ASSERT_EQ(receiver.read(6), "ready\n");
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Connected");
    // The data collects under a temporary name, and the real name does not appear until the file
    // is complete.
    EXPECT_EQ(test::count_temporary_files(inbox()), 1);
    EXPECT_FALSE(test::path_exists(inbox("slow.bin")));
    std::string data = binary_data(200000);
    ASSERT_TRUE(receiver.send(data));
    auto end = receiver.finish();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    // "ready" was already taken by read(6), so this is all that remains.
    EXPECT_EQ(end.out, "saved\n");
    EXPECT_TRUE(test::read_text_file(inbox("slow.bin")).value_or("") == data);
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Idle");
}

TEST_F(FileReceiver, SwitchingFilesOffMidwayDropsThePartialData) {
    Receiver receiver(home_.path());
    ASSERT_TRUE(receiver.send(header("stopped.bin", 300000) + binary_data(1000)));
    ASSERT_EQ(receiver.read(6), "ready\n");
    // Another process changes the setting while the receiver runs, so the receiver must look at it
    // again after "ready".
    allow(false);
    (void)receiver.send(binary_data(299000));
    // With the 299,000 bytes just sent, the input adds up to the announced 300,000, so the failure
    // cannot come from short input. That send may itself fail if the receiver has stopped reading,
    // so its result is ignored.
    auto end = receiver.finish();
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "Error: file receipt disabled\n");
    EXPECT_TRUE(inbox_entries().empty());
}

TEST_F(FileReceiver, TwoReceiversOfOneNameKeepTheFirstFile) {
    Receiver first(home_.path()), second(home_.path());
    ASSERT_TRUE(first.send(header("same.txt", 5)));
    ASSERT_TRUE(second.send(header("same.txt", 6)));
    // Both must be ready before either gets its data: neither finds the name taken at the start,
    // and the clash is left to the moment of saving.
    ASSERT_EQ(first.read(6), "ready\n");
    ASSERT_EQ(second.read(6), "ready\n");
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Connected");
    ASSERT_TRUE(first.send("first"));
    auto a = first.finish();
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.out, "saved\n");
    // The first receiver has ended but the second is still running, so its end must not reset the
    // status to Idle.
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Connected");
    ASSERT_TRUE(second.send("second"));
    auto b = second.finish();
    EXPECT_EQ(b.exit_code, 1);
    // The second had said "ready" before, so no "saved" follows and its sender learns that the
    // file was not kept.
    EXPECT_EQ(b.out, "");
    EXPECT_TRUE(b.err.starts_with("Error: ")) << b.err;
    EXPECT_EQ(test::read_text_file(inbox("same.txt")).value_or(""), "first");
    // One entry also means that the second receiver removed its temporary file.
    EXPECT_EQ(inbox_entries(), std::vector<std::string>{"same.txt"});
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Idle");
}

TEST_F(FileReceiver, InboxMustBeARealFolder) {
    // The target is a real, usable folder, so the refusal below is due to the link and not to a
    // missing folder.
    test::TempDir elsewhere;
    std::string failed = link_folder(elsewhere.path(), inbox());
    // Wine 8 has no reparse points; the Linux run covers the linked inbox.
    if (!failed.empty() && test::running_under_wine()) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(test::path_exists(inbox()));
    expect_refused(header("a.txt", 1) + "x", "invalid directory", "linked inbox");
    // Nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::u8path(elsewhere.path())));
}

TEST_F(FileReceiver, SenderGoneBeforeReadyLeavesNothingBehind) {
    Receiver receiver(home_.path());
    // Closed before the header is sent, so the receiver's "ready" has nobody to read it.
    receiver.close_output();
    // Header and data are complete and valid, which leaves the lost "ready" as the reason for the
    // failure.
    ASSERT_TRUE(receiver.send(header("unheard.txt", 4) + "data"));
    auto end = receiver.finish();
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_TRUE(end.err.starts_with("Error: ")) << end.err;
    EXPECT_TRUE(inbox_entries().empty());
}

}  // namespace
}  // namespace tarnvex
