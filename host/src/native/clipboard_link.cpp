/*
 * Answers the viewer's clipboard requests line by line. The serving loop takes one snapshot of the
 * sharing flags and one status, announces both in the hello, then parses each line, runs the
 * request through answer_within and writes the reply. Each request is held against that snapshot,
 * so the viewer is served only under the permissions it was told about. Failures inside a request
 * become a plain error reply, whereas framing and stream failures end the loop.
 */
#include "host/src/native/clipboard_link.h"

#include <nlohmann/json.hpp>

#include "common/helpers.h"
#include "host/src/locks.h"
#include "host/src/native/clipboard.h"

namespace tarnvex {

namespace {

using json = nlohmann::json;

// Accepts exactly one object whose members are "op" and, at most once, "text", both strings.
class RequestSax : public nlohmann::json_sax<json> {
public:
    // Returning false from a handler stops the parse, so a value of any type but string refuses
    // the whole line.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool start_object(std::size_t) override {
        // Refuses an object nested in the first one, as in a "text" whose value is itself an
        // object.
        if (depth_ != 0 || done_) return false;
        depth_ = 1;
        return true;
    }
    bool end_object() override {
        depth_ = 0;
        done_ = true;
        return true;
    }
    bool key(string_t& k) override {
        // A name is taken only while its value is unset, so a repeated "op" fails here. The two
        // members may come in either order.
        if (k == "op" && !op_) {
            member_ = Member::Op;
            return true;
        }
        if (k == "text" && !text_) {
            member_ = Member::Text;
            return true;
        }
        return false;
    }
    bool string(string_t& s) override {
        // Depth 0 means a bare string outside any object.
        if (depth_ != 1) return false;
        if (member_ == Member::Op)
            op_ = std::move(s);
        else if (member_ == Member::Text)
            text_ = std::move(s);
        else
            return false;
        member_ = Member::None;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<Request> result() {
        // An empty object parses well but has no op, so it is refused here.
        if (!done_ || !op_) return std::nullopt;
        Request r;
        if (*op_ == "ping")
            r.kind = Request::Kind::Ping;
        else if (*op_ == "get")
            r.kind = Request::Kind::Get;
        else if (*op_ == "set")
            r.kind = Request::Kind::Set;
        else
            return std::nullopt;
        // Text must be there for set and absent for ping and get. An empty text still passes, and
        // handle_link_request refuses it later.
        if ((r.kind == Request::Kind::Set) != text_.has_value()) return std::nullopt;
        if (text_) r.text = std::move(*text_);
        return r;
    }

private:
    enum class Member { None, Op, Text };
    int depth_ = 0;
    bool done_ = false;
    Member member_ = Member::None;
    std::optional<std::string> op_;
    std::optional<std::string> text_;
};

const char* bool_word(bool b) { return b ? "true" : "false"; }

// The JSON string of valid UTF-8 text; none when the text is not UTF-8.
std::optional<std::string> json_string(const std::string& text) {
    try {
        // Compact and without ASCII escaping, so é stays two bytes. The strict handler throws on
        // bytes that are not UTF-8, which the catch turns into none.
        return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
    RequestSax sax;
    try {
        // The last argument makes the parse strict: after the object only white space may follow,
        // so the line end is fine and a second object is not.
        if (!json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true))
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return sax.result();
}

std::string reply_line(const LinkReply& reply) {
    switch (reply.kind) {
        case LinkReply::Kind::Pong: return "{\"op\":\"pong\"}\n";
        case LinkReply::Kind::Ok: return "{\"op\":\"ok\"}\n";
        case LinkReply::Kind::Content:
            // Text that cannot be encoded falls through to the error line, so the viewer still
            // gets exactly one reply.
            if (auto s = json_string(reply.text)) return "{\"op\":\"content\",\"text\":" + *s + "}\n";
            break;
        case LinkReply::Kind::Error: break;
    }
    return "{\"op\":\"error\"}\n";
}

std::string hello_line(const SharingFlags& snapshot, ClipboardStatus status) {
    bool available = status == ClipboardStatus::Available;
    std::string line = "{\"op\":\"hello\",\"version\":1,\"release\":\"";
    line += kReleaseVersionText;
    line += "\",\"os\":\"windows\",\"wake\":false,\"files\":";
    line += bool_word(snapshot.files);
    line += ",\"read\":";
    // Reading needs both the copy permission and an available clipboard. With copy on and paste
    // off, read is true and write false.
    line += bool_word(snapshot.copy && available);
    line += ",\"write\":";
    line += bool_word(snapshot.paste && available);
    line += ",\"primary\":false}\n";
    return line;
}

ClipboardStatus send_clipboard_status(const SharingFlags& snapshot) {
    return snapshot.copy || snapshot.paste ? ClipboardStatus::Available : ClipboardStatus::Unavailable;
}

Result<LinkReply> handle_link_request(const Request& request, ClipboardStatus status, const SharingFlags& snapshot) {
    bool available = status == ClipboardStatus::Available;
    switch (request.kind) {
        case Request::Kind::Ping: return LinkReply{LinkReply::Kind::Pong, {}};
        case Request::Kind::Get: {
            // Checked before the clipboard is touched, so a refused get reads nothing.
            if (!snapshot.copy || !available) return fail("unavailable");
            auto text = TX_TRY(read_clipboard_text());
            // Text that is not UTF-8 cannot cross the link either.
            if (!valid_text_payload(text) || !json_string(text)) return fail("empty or oversized clipboard");
            return LinkReply{LinkReply::Kind::Content, std::move(text)};
        }
        case Request::Kind::Set:
            if (!snapshot.paste || !available || !valid_text_payload(request.text)) return fail("unavailable");
            TX_TRY(write_clipboard_text(request.text));
            return LinkReply{LinkReply::Kind::Ok, {}};
    }
    return fail("unavailable");
}

LinkReply run_link_request(const Request& request, const SharingFlags& snapshot, ClipboardStatus status) {
    // The flags are read afresh for each request. Any difference from the snapshot refuses even a
    // ping, because the hello no longer describes what is allowed.
    SharingFlags now = sharing_flags();
    if (now.copy != snapshot.copy || now.paste != snapshot.paste || now.files != snapshot.files)
        return LinkReply{LinkReply::Kind::Error, {}};
    auto reply = handle_link_request(request, status, snapshot);
    if (!reply) return LinkReply{LinkReply::Kind::Error, {}};
    return std::move(*reply);
}

Status serve_agent_records(BufferedReader& reader, const LocalStream& stream, const LinkOptions& options) {
    const SharingFlags snapshot = sharing_flags();
    ClipboardStatus status =
        answer_within<ClipboardStatus>(options.worker_limit, [snapshot] { return send_clipboard_status(snapshot); });
    // Taken before the hello, so a link that cannot get the lock announces nothing. It is held
    // until this function returns.
    auto lock = TX_TRY(acquire_activity_lock(ActivityKind::Link));
    TX_TRY(stream.write_all(hello_line(snapshot, status)));
    std::string line;
    for (;;) {
        line.clear();
        // The limit is one byte above the largest line: 524288 bytes with the line end are
        // accepted, and a line that reaches 524289 is known to be too long.
        std::size_t n = TX_TRY(reader.read_line(line, kMaxLinkLine + 1));
        // Nothing read means the viewer closed between lines, which is a normal end. It must be
        // tested before line.back(), which needs a non-empty line.
        if (n == 0) return {};
        if (line.size() > kMaxLinkLine || line.back() != '\n') {
            TX_TRY(stream.write_all(reply_line(LinkReply{})));
            return fail("invalid record size or incomplete record");
        }
        // Starts as an error, so a complete line that is no valid request gets that reply and the
        // link stays open.
        LinkReply reply;
        if (auto request = parse_request(line)) {
            // The job owns its request and has copies of the flags and status, so it refers to
            // none of this loop's variables.
            reply = answer_within<LinkReply>(options.worker_limit, [request = std::move(*request), snapshot, status] {
                return run_link_request(request, snapshot, status);
            });
        }
        TX_TRY(stream.write_all(reply_line(reply)));
    }
}

}  // namespace tarnvex
